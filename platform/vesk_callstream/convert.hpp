// RGBA <-> I420 (BT.601, limited range) through libyuv.
#pragma once

#include <cstdint>
#include <span>

namespace vesk_callstream {

// `rgba` holds width * height * 4 bytes; `i420` width * height * 3 / 2 (Y, then U, then V, each
// plane packed). Width and height must be even.
void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420);

// Planes with their strides, into packed RGBA of width * height * 4 bytes.
void i420_to_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  int uv_stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> rgba);

}  // namespace vesk_callstream
