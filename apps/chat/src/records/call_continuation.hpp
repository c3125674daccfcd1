#pragma once
// The record that carries a running call across a hand-over between the program and its host.
// Unlike the other records, its readers refuse members under keys they do not know.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "records/json_forms.hpp"
#include "vesk_ui/host/app_ports.hpp"

namespace chat {

// The toolkit's records of which media a call carries and how its controls are set.
using vesk_ui::realtime_continuity::RealtimeControlIntent;
using vesk_ui::realtime_continuity::RealtimeMediaFacets;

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
