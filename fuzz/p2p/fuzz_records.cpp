// Random bytes into the media stream reader, cut into pieces as the network would, with every
// record decoded as a media frame; decoded frames must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/frame_format.hpp"
#include "quic_transport/record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size.
  size_t piece = 1 + data[0];
  chat::RecordReader reader(chat::kMaxEncodedMediaFrameBytes);
  for (size_t pos = 1; pos < size; pos += piece) {
    size_t n = pos + piece <= size ? piece : size - pos;
    auto status = reader.feed({data + pos, n}, [](std::span<const uint8_t> record) {
      auto frame = chat::decode_media_frame(record);
      if (frame) {
        auto bytes = chat::encode_media_frame(*frame);
        if (!bytes || !std::equal(bytes->begin(), bytes->end(), record.begin(), record.end()))
          std::abort();
      }
      return true;
    });
    if (status != chat::RecordReader::Status::Ok) break;
  }
  return 0;
}
