// PNG encoding of rendered frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace offscreen {

// Encodes premultiplied, native-endian ARGB32 pixels (the layout of a Cairo image surface) as an
// 8-bit RGBA PNG with straight alpha. `stride` is the byte length of one row.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::size_t stride);

}  // namespace offscreen
