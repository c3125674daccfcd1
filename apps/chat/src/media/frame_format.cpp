/*
 * Converts MediaFrame values to and from the little-endian wire layout. encode_media_frame
 * validates and then write_media_frame serialises. decode_media_frame checks every length against
 * the buffer before reading it, rebuilds the frame and runs the same validation, so both
 * directions keep one set of limits. Time stamps travel as whole milliseconds, so nanoseconds
 * below a millisecond are dropped on the way.
 */
#include "media/frame_format.hpp"

#include <cstring>
#include <string_view>

namespace chat {
namespace {

constexpr std::size_t kHeaderBeforeLabel = 19;  // kind + sequence + time stamp + label length

// Low byte first: the value 0x0102 written with 2 bytes gives 02 01.
void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Mirror of put_le; callers pass at most 8 bytes, so every shift stays below 64.
std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // E0 starts at A0 to refuse overlong three-byte forms, ED stops at 9F to refuse surrogates, F0
    // starts at 90 to refuse overlong four-byte forms, and F4 stops at 8F to stay at or below
    // U+10FFFF; lead bytes C0, C1 and F5 and above fall to the final else.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the span fails here, before any byte past the end is read.
    if (s.size() - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string_view media_kind_display_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Microphone:
      return "Microphone";
    case MediaKind::Camera:
      return "Camera";
    case MediaKind::ScreenSharing:
      return "Screen sharing";
  }
  // Reached only for a value outside the three enumerators, such as a cast from an unchecked byte.
  return "Media";
}

std::optional<std::uint64_t> media_timestamp_millis(const MediaTimestamp& timestamp) {
  std::uint64_t millis = 0;
  // Example: 2 s and 345,678,901 ns give 2,345 ms; seconds above 2^64 / 1000 overflow and give
  // none.
  if (__builtin_mul_overflow(timestamp.seconds, std::uint64_t{1000}, &millis)) return std::nullopt;
  if (__builtin_add_overflow(millis, std::uint64_t{timestamp.nanoseconds / 1'000'000u}, &millis)) {
    return std::nullopt;
  }
  return millis;
}

MediaTimestamp media_timestamp_from_millis(std::uint64_t millis) {
  // Inverse at millisecond precision: 2,345 gives {2, 345,000,000}.
  return MediaTimestamp{millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000u)};
}

bool validate_media_frame(const MediaFrame& frame) {
  return !frame.label.empty() && frame.label.size() <= kMaxMediaLabelBytes &&
         frame.payload.size() <= kMaxMediaPayloadBytes &&
         media_timestamp_millis(frame.timestamp).has_value();
}

std::optional<std::vector<std::uint8_t>> encode_media_frame(const MediaFrame& frame) {
  if (!validate_media_frame(frame)) return std::nullopt;
  return write_media_frame(frame);
}

std::vector<std::uint8_t> write_media_frame(const MediaFrame& frame) {
  const std::size_t label_len = frame.label.size();
  const std::size_t payload_len = frame.payload.size();
  // Example: a 2-byte label and a 5-byte payload give 23 + 2 + 5 = 30 bytes.
  std::vector<std::uint8_t> out(kMediaFrameOverheadBytes + label_len + payload_len);
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(frame.kind);
  put_le(p + 1, frame.sequence, 8);
  // Unchecked frames would wrap here; encode_media_frame refuses them before this point.
  put_le(p + 9, frame.timestamp.seconds * 1000 + frame.timestamp.nanoseconds / 1'000'000u, 8);
  put_le(p + 17, label_len, 2);
  if (label_len != 0) std::memcpy(p + 19, frame.label.data(), label_len);
  put_le(p + 19 + label_len, payload_len, 4);
  if (payload_len != 0) std::memcpy(p + 23 + label_len, frame.payload.data(), payload_len);
  return out;
}

std::optional<MediaFrame> decode_media_frame(std::span<const std::uint8_t> bytes) {
  // The kind byte must be 0, 1 or 2, the three MediaKind values, before the cast further down.
  if (bytes.empty() || bytes[0] >= 3) return std::nullopt;
  if (bytes.size() < kHeaderBeforeLabel) return std::nullopt;
  const std::size_t label_len = get_le(bytes.data() + 17, 2);
  if (kHeaderBeforeLabel + label_len > bytes.size()) return std::nullopt;
  const auto label = bytes.subspan(kHeaderBeforeLabel, label_len);
  if (!is_valid_utf8(label)) return std::nullopt;
  // An empty label passes the UTF-8 check, so the length limits are checked here.
  if (label_len < 1 || label_len > kMaxMediaLabelBytes) return std::nullopt;
  if (kMediaFrameOverheadBytes + label_len > bytes.size()) return std::nullopt;
  const std::size_t payload_len = get_le(bytes.data() + kHeaderBeforeLabel + label_len, 4);
  if (payload_len > kMaxMediaPayloadBytes) return std::nullopt;
  // The sizes must add up exactly; any trailing byte rejects the frame.
  if (kMediaFrameOverheadBytes + label_len + payload_len != bytes.size()) return std::nullopt;

  MediaFrame frame;
  frame.kind = static_cast<MediaKind>(bytes[0]);
  frame.sequence = get_le(bytes.data() + 1, 8);
  frame.timestamp = media_timestamp_from_millis(get_le(bytes.data() + 9, 8));
  frame.label.assign(reinterpret_cast<const char*>(label.data()), label.size());
  const auto payload = bytes.subspan(kMediaFrameOverheadBytes + label_len, payload_len);
  frame.payload.assign(payload.begin(), payload.end());
  if (!validate_media_frame(frame)) return std::nullopt;
  return frame;
}

}  // namespace chat
