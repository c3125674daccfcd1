// Asks the desktop for a screen to share, through the xdg-desktop-portal ScreenCast interface on
// the session bus. The desktop shows its own picker; we take away only the PipeWire node id of
// the stream the user granted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace chat {

struct ScreenStream {
  std::uint32_t node_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ScreenStream&, const ScreenStream&) = default;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual std::optional<ScreenStream> request_screen_stream() = 0;
};

// The capture pipeline scales whatever the desktop delivers to this size.
inline constexpr std::uint32_t kScreenShareWidth = 1280;
inline constexpr std::uint32_t kScreenShareHeight = 960;
// Covers the user's time in the desktop's dialog.
inline constexpr std::chrono::milliseconds kScreenCastTimeLimit = std::chrono::seconds(120);

class PortalScreenSource final : public ScreenSource {
 public:
  std::optional<ScreenStream> request_screen_stream() override;
};

// Runs the conversation on a private main context of the calling thread and blocks until the
// portal answers, the user closes the dialog, or the time limit passes.
std::optional<std::uint32_t> run_screen_cast_blocking(
    std::chrono::milliseconds limit = kScreenCastTimeLimit);

// The conversation under a time limit, on the calling thread's default main context (which the
// caller iterates through this call). None when the limit passes first.
std::optional<std::uint32_t> screencast_with_timeout(
    std::chrono::milliseconds limit = kScreenCastTimeLimit);

// The conversation itself: CreateSession, SelectSources, Start, each answered by the Response
// signal of its request object. None on any failure, cancellation or unreadable answer.
// Without a time limit; prefer screencast_with_timeout.
std::optional<std::uint32_t> open_screen_cast();

}  // namespace chat
