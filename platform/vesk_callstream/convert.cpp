/*
 * Converts between packed RGBA and planar I420 by calling libyuv with the plane pointers and
 * strides each layout needs.
 */
#include "vesk_callstream/convert.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

namespace vesk_callstream {

// libyuv names formats by word order: its "ABGR" is R, G, B, A in memory.

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420) {
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  std::uint8_t* y = i420.data();
  // Planes follow each other in the buffer. For 4x2 pixels, Y takes 8 bytes, U starts at 8 and
  // holds 2, and V starts at 10 and holds 2, for 12 bytes in all.
  std::uint8_t* u = y + std::size_t{width} * height;
  std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
  libyuv::ABGRToI420(rgba.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
}

void i420_to_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* u, const std::uint8_t* v,
                  int uv_stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> rgba) {
  libyuv::I420ToABGR(y, y_stride, u, uv_stride, v, uv_stride, rgba.data(),
                     static_cast<int>(width) * 4, static_cast<int>(width),
                     static_cast<int>(height));
}

}  // namespace vesk_callstream
