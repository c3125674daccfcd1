// Camera and screen units arrive from other call members: the decoder wrapper must refuse or
// decode whatever it is given without reading or writing out of bounds. The input is split at
// each "\xff\xfe\xfd" marker into access units fed to one decoder in turn, so that a damaged
// unit can follow a good keyframe.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vesk_callstream/decoder.hpp"
#include "vesk_callstream/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMarker = "\xff\xfe\xfd";
  vesk_callstream::decoder::H264Decoder decoder;
  vesk_callstream::session::VideoStreamReceiver receiver;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(kMarker, start);
    if (end == std::string_view::npos) end = all.size();
    const std::span<const std::uint8_t> unit(data + start, end - start);
    if (auto picture = decoder.decode(unit)) {
      if (picture->rgba.size() != std::size_t{picture->width} * picture->height * 4) std::abort();
    }
    for (const auto& picture : receiver.push(unit)) {
      if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) std::abort();
    }
    start = end + kMarker.size();
  }
  return 0;
}
