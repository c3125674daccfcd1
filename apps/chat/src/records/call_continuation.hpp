#pragma once
// The record that carries a running call across a hand-over between the program and its host.
// Unlike the other records, its readers refuse members under keys they do not know.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "records/json_forms.hpp"

namespace chat {

// Which media a call carries (the toolkit's realtime-continuity media facets).
struct RealtimeMediaFacets {
  bool microphone = false;
  bool camera = false;
  bool screen_share = false;
  bool share_audio = false;
  bool operator==(const RealtimeMediaFacets&) const = default;
};

// How the user has set a call's controls (the toolkit's realtime-continuity control intent).
struct RealtimeControlIntent {
  bool microphone_muted = false;
  bool camera_muted = false;
  bool screen_share_paused = false;
  bool share_audio_muted = false;
  bool operator==(const RealtimeControlIntent&) const = default;
};

struct ChatCallContinuation {
  std::string workspace_id;
  std::string channel_id;
  RealtimeMediaFacets media;
  RealtimeControlIntent controls;
  bool operator==(const ChatCallContinuation&) const = default;
};

// Appends the compact JSON text to `out`.
void call_continuation_to_json(const ChatCallContinuation& c, std::string& out);
std::string call_continuation_to_json(const ChatCallContinuation& c);

JsonResult<ChatCallContinuation> call_continuation_from_json(std::span<const std::uint8_t> bytes);
JsonResult<ChatCallContinuation> call_continuation_from_json(std::string_view text);

std::ostream& operator<<(std::ostream& os, const RealtimeMediaFacets& v);
std::ostream& operator<<(std::ostream& os, const RealtimeControlIntent& v);
std::ostream& operator<<(std::ostream& os, const ChatCallContinuation& v);

}  // namespace chat
