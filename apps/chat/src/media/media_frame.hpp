// One unit of call media as the program holds it in memory, and its wire limits.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

enum class MediaKind : std::uint8_t {
  Microphone = 0,     // one Opus packet
  Camera = 1,         // one H.264 access unit from the call-stream encoder
  ScreenSharing = 2,  // one unit of the call-stream screen sender's output
};

// "Microphone", "Camera", "Screen sharing": shown in the media-limit notice.
std::string_view media_kind_display_name(MediaKind kind);

// Limits of the wire format; a frame that breaks them is never sent.
inline constexpr std::size_t kMaxMediaLabelBytes = 256;
inline constexpr std::size_t kMaxMediaPayloadBytes = 2'097'152;
inline constexpr std::size_t kMediaFrameOverheadBytes = 23;
inline constexpr std::size_t kMaxEncodedMediaFrameBytes =
    kMediaFrameOverheadBytes + kMaxMediaLabelBytes + kMaxMediaPayloadBytes;  // 2,097,431

// Media time stamp chosen by the sender: whole seconds plus nanoseconds.
struct MediaTimestamp {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
  friend auto operator<=>(const MediaTimestamp&, const MediaTimestamp&) = default;
};

struct MediaFrame {
  std::string label;                  // sender's user id, 1 to 256 bytes
  std::vector<std::uint8_t> payload;  // at most 2,097,152 bytes
  MediaTimestamp timestamp;
  std::uint64_t sequence = 0;  // sender's frame counter
  MediaKind kind = MediaKind::Microphone;
  // Public key (hex) that the connection this frame arrived on proved in its handshake; empty
  // for frames made locally or looped back. Never on the wire: receivers use it to drop frames
  // whose label names a member who published another key.
  std::string sender_key;

  friend bool operator==(const MediaFrame&, const MediaFrame&) = default;
};

}  // namespace chat
