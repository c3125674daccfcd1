/*
 * These tests feed sniff_content hand-built image headers and check the kind and size it reports.
 * When the magic bytes match but the header is cut short, malformed or has a zero side, the kind
 * stays and the size is 0 by 0. A max_side of 0 applies no limit, and a side beyond a nonzero
 * limit zeroes both sides. The helpers write integers in big- or little-endian order to lay out
 * each format, and the second test sniffs every prefix of each header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norra_blobstore/blobstore.hpp"

namespace {

using norra::blobstore::ContentInfo;
using norra::blobstore::ContentKind;
using norra::blobstore::sniff_content;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Appends v as 4 bytes, most significant first.
void be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Appends the low 16 bits of v, least significant byte first. le24 and le32 build on it.
void le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le24(Bytes& b, std::uint32_t v) {
  le16(b, v);
  b.push_back(static_cast<std::uint8_t>(v >> 16));
}
void le32(Bytes& b, std::uint32_t v) {
  le16(b, v);
  le16(b, v >> 16);
}

// Builds the signature, then an IHDR chunk header of length 13 with big-endian width and height,
// without any CRC.
Bytes png(std::uint32_t w, std::uint32_t h) {
  Bytes b = bytes("\x89PNG\r\n\x1a\n");
  be32(b, 13);
  b.insert(b.end(), {'I', 'H', 'D', 'R'});
  be32(b, w);
  be32(b, h);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  return b;
}

// The logical screen width and height are 16-bit little-endian values right after the 6-byte
// version tag.
Bytes gif(std::uint32_t w, std::uint32_t h) {
  Bytes b = bytes("GIF89a");
  le16(b, w);
  le16(b, h);
  b.insert(b.end(), {0, 0, 0});
  return b;
}

// Builds a BMP file header followed by an info header whose size field picks the layout. A size of
// 12 means 16-bit sides, and any other value gets signed 32-bit sides. The result is padded to 40
// or 54 bytes.
Bytes bmp(std::uint32_t header, std::int32_t w, std::int32_t h) {
  Bytes b = bytes("BM");
  le32(b, 1000);
  le32(b, 0);
  le32(b, 54);
  le32(b, header);
  if (header == 12) {
    le16(b, static_cast<std::uint32_t>(w));
    le16(b, static_cast<std::uint32_t>(h));
    b.resize(40, 0);
  } else {
    le32(b, static_cast<std::uint32_t>(w));
    le32(b, static_cast<std::uint32_t>(h));
    b.resize(54, 0);
  }
  return b;
}

// The RIFF size counts "WEBP", the chunk tag and its length field (12 bytes) plus the body. Zero
// padding up to 40 bytes lets short bodies pass length checks without changing that field.
Bytes riff(std::string_view chunk, const Bytes& body) {
  Bytes b = bytes("RIFF");
  le32(b, static_cast<std::uint32_t>(body.size() + 12));
  b.insert(b.end(), {'W', 'E', 'B', 'P'});
  b.insert(b.end(), chunk.begin(), chunk.end());
  le32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  b.resize(std::max<std::size_t>(b.size(), 40), 0);
  return b;
}

Bytes webp_lossy(std::uint32_t w, std::uint32_t h) {
  Bytes body = {0x30, 0x01, 0x00, 0x9d, 0x01, 0x2a};
  le16(body, w | 0x4000);  // the two top bits are a scale, not part of the size
  le16(body, h);
  return riff("VP8 ", body);
}

Bytes webp_lossless(std::uint32_t w, std::uint32_t h) {
  Bytes body = {0x2f};
  // Width and height minus one are packed as two 14-bit fields after the signature byte, so 16384
  // is the largest side this form can state.
  le32(body, (w - 1) | ((h - 1) << 14));
  return riff("VP8L", body);
}

Bytes webp_extended(std::uint32_t w, std::uint32_t h) {
  Bytes body = {0x10, 0, 0, 0};
  // The canvas sides are stored minus one in 24 bits: 5000 is written as 4999.
  le24(body, w - 1);
  le24(body, h - 1);
  return riff("VP8X", body);
}

// SOI, an APP0 segment, optionally fill bytes and a restart marker, then the frame header.
Bytes jpeg(std::uint8_t frame_marker, std::uint32_t w, std::uint32_t h, bool scan_first = false) {
  Bytes b = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10};
  for (char c : std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14))
    b.push_back(static_cast<std::uint8_t>(c));
  b.insert(b.end(), {0xff, 0xff, 0xd0});  // fill byte, then a marker without a length
  // A start-of-scan before any frame header must stop the search, so the later frame is never
  // read.
  if (scan_first) b.insert(b.end(), {0xff, 0xda, 0x00, 0x02});
  // Frame segment: the marker, length 17, precision, then height before width, each big-endian.
  b.insert(b.end(), {0xff, frame_marker, 0x00, 0x11, 0x08});
  b.push_back(static_cast<std::uint8_t>(h >> 8));
  b.push_back(static_cast<std::uint8_t>(h));
  b.push_back(static_cast<std::uint8_t>(w >> 8));
  b.push_back(static_cast<std::uint8_t>(w));
  b.resize(b.size() + 10, 0);
  return b;
}

// One row of the table: a label, the input bytes, the side limit and the expected result.
struct SniffCase {
  const char* what;
  Bytes input;
  std::uint32_t max_side;
  ContentInfo expected;
};

TEST(Sniff, ReadsDimensionsFromHeaders) {
  const std::vector<SniffCase> cases = {
      {"png", png(640, 360), 0, {ContentKind::Png, 640, 360}},
      {"png without IHDR first",
       [] {
         auto b = png(5, 5);
         // Index 12 is the first byte of the first chunk's type, after the 8-byte signature and
         // 4-byte length, so the chunk is no longer IHDR.
         b[12] = 'X';
         return b;
       }(),
       0,
       {ContentKind::Png, 0, 0}},
      {"png cut short",
       [] {
         auto b = png(5, 5);
         // The width occupies bytes 16 to 19 and the height 20 to 23, so a cut at 20 keeps the
         // width but loses the height.
         b.resize(20);
         return b;
       }(),
       0,
       {ContentKind::Png, 0, 0}},
      {"png of zero width", png(0, 10), 0, {ContentKind::Png, 0, 0}},
      {"gif", gif(3, 5), 0, {ContentKind::Gif, 3, 5}},
      {"bmp bottom-up", bmp(40, 7, 9), 0, {ContentKind::Bmp, 7, 9}},
      {"bmp top-down", bmp(124, 7, -9), 0, {ContentKind::Bmp, 7, 9}},
      {"bmp core header", bmp(12, 4, 6), 0, {ContentKind::Bmp, 4, 6}},
      {"bmp unknown header", bmp(41, 4, 6), 0, {ContentKind::Bmp, 0, 0}},
      {"bmp most negative height", bmp(40, 4, INT32_MIN), 0, {ContentKind::Bmp, 0, 0}},
      {"webp lossy", webp_lossy(800, 600), 0, {ContentKind::Webp, 800, 600}},
      {"webp lossless", webp_lossless(1, 16384), 0, {ContentKind::Webp, 1, 16384}},
      {"webp extended", webp_extended(5000, 3), 0, {ContentKind::Webp, 5000, 3}},
      {"jpeg baseline", jpeg(0xc0, 1920, 1080), 0, {ContentKind::Jpeg, 1920, 1080}},
      {"jpeg progressive", jpeg(0xc2, 31, 17), 0, {ContentKind::Jpeg, 31, 17}},
      {"jpeg scan before frame", jpeg(0xc0, 31, 17, true), 0, {ContentKind::Jpeg, 0, 0}},
      {"jpeg huffman table is no frame", jpeg(0xc4, 31, 17), 0, {ContentKind::Jpeg, 0, 0}},
      {"jpeg cut short",
       [] {
         auto b = jpeg(0xc0, 31, 17);
         // The APP0 segment and fill bytes end at 23, leaving only the frame marker and length,
         // without precision or sides.
         b.resize(27);
         return b;
       }(),
       0,
       {ContentKind::Jpeg, 0, 0}},
      {"at the side limit", png(16384, 2), 16384, {ContentKind::Png, 16384, 2}},
      {"over the side limit", png(2, 16385), 16384, {ContentKind::Png, 0, 0}},
      {"text", bytes("hello, world"), 0, {ContentKind::Unknown, 0, 0}},
      {"empty", {}, 0, {ContentKind::Unknown, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_content(c.input, c.max_side), c.expected) << c.what;
  }
}

// A prefix may still name a format without a size, but any width it reports must be the true one.
TEST(Sniff, NeverReadsPastTheInput) {
  // Every prefix of every header is safe to sniff (the sanitizers watch the reads).
  for (const Bytes& full : {png(9, 9), gif(9, 9), bmp(40, 9, 9), webp_lossy(9, 9),
                            webp_lossless(9, 9), webp_extended(9, 9), jpeg(0xc0, 9, 9)}) {
    for (std::size_t n = 0; n <= full.size(); ++n) {
      Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      auto info = sniff_content(prefix);
      if (info.width != 0) {
        EXPECT_EQ(info.width, 9u);
      }
    }
  }
}

}  // namespace
