// An RGBA picture, 8 bits per channel, rows packed without padding.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk_callstream {

struct Picture {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace vesk_callstream
