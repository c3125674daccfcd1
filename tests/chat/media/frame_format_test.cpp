/*
 * Pins down the byte layout of encoded media frames and the limits shared by the encoder, the
 * validator and the decoder. As these tests read it, a frame is one kind byte, an 8-byte sequence,
 * 8 bytes of milliseconds, a 2-byte label length, the label, a 4-byte payload length and the
 * payload. Every number is little-endian, so the fixed part is 23 bytes.
 */
#include "media/frame_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat {
namespace {

// Byte i of the payload is i*7 truncated to 8 bits, so a round trip that reorders or drops bytes
// shows up.
MediaFrame make_frame(std::string label, std::size_t payload_len = 0, std::uint64_t seq = 0,
                      MediaTimestamp ts = {}, MediaKind kind = MediaKind::Microphone) {
  MediaFrame f;
  f.label = std::move(label);
  f.payload.resize(payload_len);
  for (std::size_t i = 0; i < payload_len; ++i) f.payload[i] = static_cast<std::uint8_t>(i * 7);
  f.sequence = seq;
  f.timestamp = ts;
  f.kind = kind;
  return f;
}

// Fails the test when encoding is refused but still returns an empty vector, so the caller's later
// checks can run.
std::vector<std::uint8_t> encode(const MediaFrame& f) {
  auto bytes = encode_media_frame(f);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(MediaFrameFormat, SmallFrameHasExactLayout) {
  const auto bytes = encode(make_frame("abc"));
  // With label "abc" and defaults, bytes 0 to 16 (kind, sequence, time) are zero. The label length
  // 3 sits at byte 17, the label at 19 to 21, and a zero payload length at 22 to 25, for 26 bytes
  // in all.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0, 0, 0,
                                              0, 0, 0, 0, 3, 0, 'a', 'b', 'c', 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
}

TEST(MediaFrameFormat, FieldsAreLittleEndian) {
  auto f = make_frame("u", 2, 0x0102030405060708ull, {0, 0}, MediaKind::ScreenSharing);
  f.timestamp = media_timestamp_from_millis(0x1122334455667788ull);
  const auto b = encode(f);
  ASSERT_EQ(b.size(), 23u + 1 + 2);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 0x08);
  EXPECT_EQ(b[8], 0x01);
  EXPECT_EQ(b[9], 0x88);
  EXPECT_EQ(b[16], 0x11);
  EXPECT_EQ(b[17], 1);
  EXPECT_EQ(b[18], 0);
  EXPECT_EQ(b[20], 2);  // payload length
  EXPECT_EQ(b[23], 0);
}

TEST(MediaFrameFormat, TimestampKeepsWholeMilliseconds) {
  // Only whole milliseconds reach the wire: 1 s plus 500000 ns becomes 1000 ms, and decoding gives
  // back 1 s and 0 ns.
  auto f = make_frame("me", 0, 0, {1, 500'000});  // 1.0005 s
  const auto b = encode(f);
  EXPECT_EQ(b[9], 0xe8);  // 1000 = 0x03e8
  EXPECT_EQ(b[10], 0x03);
  auto back = decode_media_frame(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->timestamp, (MediaTimestamp{1, 0}));

  back = decode_media_frame(encode(make_frame("me", 0, 0, {7, 123'456'789})));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->timestamp, (MediaTimestamp{7, 123'000'000}));
}

TEST(MediaFrameFormat, RoundTripKeepsEveryField) {
  for (auto kind : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenSharing}) {
    const auto f = make_frame("ünï-😀", 1000, 0xffffffffffffffffull, {42, 17'000'000}, kind);
    auto back = decode_media_frame(encode(f));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
}

struct LimitCase {
  const char* name;
  std::size_t label_len;
  std::size_t payload_len;
  MediaTimestamp ts;
  bool valid;
};

TEST(MediaFrameFormat, LimitsHoldInBothDirections) {
  // The label must be 1 to 256 bytes. The largest time, 18446744073709551 s plus 615999999 ns, is
  // 18446744073709551615 ms, the largest 64-bit value, so one more millisecond cannot be written.
  const LimitCase cases[] = {
      {"label 1", 1, 0, {}, true},
      {"label 256", 256, 0, {}, true},
      {"label 257", 257, 0, {}, false},
      {"empty label", 0, 0, {}, false},
      {"payload at limit", 5, kMaxMediaPayloadBytes, {}, true},
      {"payload over limit", 5, kMaxMediaPayloadBytes + 1, {}, false},
      {"largest time stamp", 5, 0, {18446744073709551ull, 615'999'999}, true},
      {"time stamp overflows", 5, 0, {18446744073709551ull, 616'000'000}, false},
      {"seconds overflow", 5, 0, {~0ull, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = make_frame(std::string(c.label_len, 'x'), c.payload_len, 3, c.ts);
    EXPECT_EQ(validate_media_frame(f), c.valid);
    const auto enc = encode_media_frame(f);
    EXPECT_EQ(enc.has_value(), c.valid);
    // The decoder refuses the same label and payload sizes in the unchecked layout (a time
    // stamp beyond 64-bit milliseconds has no wire form at all).
    if (media_timestamp_millis(c.ts)) {
      const auto raw = write_media_frame(f);
      EXPECT_EQ(decode_media_frame(raw).has_value(), c.valid);
    }
  }
}

TEST(MediaFrameFormat, LargestFrameSizeIsTheReceiversLimit) {
  const auto f = make_frame(std::string(256, 'l'), kMaxMediaPayloadBytes);
  const auto b = encode(f);
  // A 256-byte label plus the 23 fixed bytes leaves 2'097'152 bytes for the payload.
  EXPECT_EQ(b.size(), kMaxEncodedMediaFrameBytes);
  EXPECT_EQ(b.size(), 2'097'431u);
  EXPECT_TRUE(decode_media_frame(b));
}

TEST(MediaFrameFormat, DecodeRefusesMalformedInput) {
  // The good frame is 30 bytes: label at 19 to 21, payload length at 22 to 25, payload at 26 to
  // 29. Setting byte 25 to 0x80 pushes the length above 2^31. Erasing the label while zeroing its
  // length keeps the rest consistent, so the empty label is the only fault.
  const auto good = encode(make_frame("abc", 4));
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"kind 3", with([](Bytes& b) { b[0] = 3; })},
      {"kind 255", with([](Bytes& b) { b[0] = 255; })},
      {"shorter than header", Bytes(good.begin(), good.begin() + 18)},
      {"label cut", Bytes(good.begin(), good.begin() + 21)},
      {"payload length cut", Bytes(good.begin(), good.begin() + 24)},
      {"one byte missing", Bytes(good.begin(), good.end() - 1)},
      {"one byte extra", with([](Bytes& b) { b.push_back(0); })},
      {"label not UTF-8", with([](Bytes& b) { b[19] = 0xff; })},
      {"label overlong UTF-8", with([](Bytes& b) { b[19] = 0xc0, b[20] = 0x80; })},
      {"label surrogate", with([](Bytes& b) { b[19] = 0xed, b[20] = 0xa0, b[21] = 0x80; })},
      {"label length 0", with([](Bytes& b) {
         b[17] = 0;
         b.erase(b.begin() + 19, b.begin() + 22);
       })},
      {"payload length too big", with([](Bytes& b) { b[25] = 0x80; })},
  };
  EXPECT_TRUE(decode_media_frame(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_media_frame(c.bytes));
  }
}

}  // namespace
}  // namespace chat
