// Media frames arrive from other call members over the network: decoding must refuse anything
// malformed without crashing, and whatever it accepts must encode back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/frame_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto frame = chat::decode_media_frame(bytes);
  if (!frame) return 0;
  const auto again = chat::encode_media_frame(*frame);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
    std::abort();
  }
  return 0;
}
