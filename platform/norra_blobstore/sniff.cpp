// Image dimensions from file headers. Only the fixed header fields are read; nothing is decoded.
#include <cstring>

#include "norra_blobstore/blobstore.hpp"

namespace norra::blobstore {
namespace {

using Span = std::span<const std::uint8_t>;

std::uint32_t be16(Span b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t le16(Span b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t be32(Span b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le24(Span b, std::size_t at) {
  return le16(b, at) | (std::uint32_t{b[at + 2]} << 16);
}
std::uint32_t le32(Span b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

bool starts_with(Span b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

struct Dims {
  std::uint32_t width = 0, height = 0;
};

Dims png_dims(Span b) {
  // Signature, then the IHDR chunk must come first: length, "IHDR", width, height.
  if (b.size() < 24 || !starts_with(b, "IHDR", 12)) return {};
  return {be32(b, 16), be32(b, 20)};
}

Dims gif_dims(Span b) {
  if (b.size() < 10) return {};
  return {le16(b, 6), le16(b, 8)};
}

Dims bmp_dims(Span b) {
  if (b.size() < 26) return {};
  std::uint32_t header = le32(b, 14);
  if (header == 12) return {le16(b, 18), le16(b, 20)};  // OS/2 core header: 16-bit sizes
  if (header != 40 && header != 52 && header != 56 && header != 64 && header != 108 &&
      header != 124)
    return {};
  auto width = static_cast<std::int32_t>(le32(b, 18));
  auto height = static_cast<std::int32_t>(le32(b, 22));  // negative: rows stored top-down
  if (width <= 0 || height == INT32_MIN) return {};
  return {static_cast<std::uint32_t>(width),
          static_cast<std::uint32_t>(height < 0 ? -height : height)};
}

Dims webp_dims(Span b) {
  if (b.size() < 30) return {};
  if (starts_with(b, "VP8 ", 12)) {
    // Lossy: a 3-byte frame tag, the start code 9d 01 2a, then 14-bit width and height.
    if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a) return {};
    return {le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (starts_with(b, "VP8L", 12)) {
    // Lossless: signature 0x2f, then width - 1 and height - 1 in 14 bits each.
    if (b[20] != 0x2f) return {};
    std::uint32_t bits = le32(b, 21);
    return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (starts_with(b, "VP8X", 12)) {
    // Extended: canvas width - 1 and height - 1 in 24 bits each.
    return {le24(b, 24) + 1, le24(b, 27) + 1};
  }
  return {};
}

bool is_jpeg_frame_marker(std::uint8_t m) {
  // SOF0-SOF15 except DHT (c4), JPG (c8) and DAC (cc).
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

Dims jpeg_dims(Span b) {
  std::size_t at = 2;  // after SOI
  while (at < b.size()) {
    if (b[at] != 0xff) return {};
    while (at < b.size() && b[at] == 0xff) ++at;  // fill bytes
    if (at >= b.size()) return {};
    std::uint8_t marker = b[at++];
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return {};  // end of image or scan before any frame
    if (at + 2 > b.size()) return {};
    std::uint32_t length = be16(b, at);
    if (length < 2) return {};
    if (is_jpeg_frame_marker(marker)) {
      if (length < 7 || at + 7 > b.size()) return {};
      return {be16(b, at + 5), be16(b, at + 3)};  // precision, height, width
    }
    at += length;
  }
  return {};
}

}  // namespace

ContentInfo sniff_content(Span bytes, std::uint32_t max_side) {
  ContentInfo info;
  Dims dims;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
    info.kind = ContentKind::Png;
    dims = png_dims(bytes);
  } else if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    info.kind = ContentKind::Jpeg;
    dims = jpeg_dims(bytes);
  } else if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
    info.kind = ContentKind::Gif;
    dims = gif_dims(bytes);
  } else if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
    info.kind = ContentKind::Webp;
    dims = webp_dims(bytes);
  } else if (starts_with(bytes, "BM")) {
    info.kind = ContentKind::Bmp;
    dims = bmp_dims(bytes);
  } else {
    return info;
  }
  bool measurable = dims.width != 0 && dims.height != 0 &&
                    (max_side == 0 || (dims.width <= max_side && dims.height <= max_side));
  if (measurable) {
    info.width = dims.width;
    info.height = dims.height;
  }
  return info;
}

}  // namespace norra::blobstore
