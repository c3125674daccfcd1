// The two side channels between the host and an app besides painting and input: the host-message
// port (small messages both ways) and the call-continuity port (a running call exported by the app
// or handed to it). The host calls both on the UI thread, between turns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk_ui::state {
class State;
}

namespace vesk_ui::realtime_continuity {

// Which media a running call carries.
struct RealtimeMediaFacets {
  bool microphone = false;
  bool camera = false;
  bool screen_share = false;
  bool share_audio = false;
  bool operator==(const RealtimeMediaFacets&) const = default;
};

// How the user has set a running call's controls.
struct RealtimeControlIntent {
  bool microphone_muted = false;
  bool camera_muted = false;
  bool screen_share_paused = false;
  bool share_audio_muted = false;
  bool operator==(const RealtimeControlIntent&) const = default;
};

// A call as the continuity port exchanges it: bytes in a format the app names with a tag.
struct ContinuityPayload {
  std::vector<std::uint8_t> bytes;
  std::uint16_t format = 0;
  bool operator==(const ContinuityPayload&) const = default;
};

class CallContinuityPort {
 public:
  virtual ~CallContinuityPort() = default;
  // The call the app runs now, or none.
  virtual std::optional<ContinuityPayload> export_call_continuation() = 0;
  // Hands a call to the app; true when the app took it.
  virtual bool adopt_call_continuation(const ContinuityPayload& payload, state::State& state) = 0;
};

}  // namespace vesk_ui::realtime_continuity

namespace vesk_ui::host_messages {

using realtime_continuity::RealtimeControlIntent;
using realtime_continuity::RealtimeMediaFacets;

// --- app to host: application messages -------------------------------------------------------

// The app's running call, as the host shows and continues it.
struct CallRecord {
  std::string ns;  // the app's key
  std::string channel_id;
  std::string workspace_id;
  RealtimeMediaFacets media;
  RealtimeControlIntent controls;
  bool operator==(const CallRecord&) const = default;
};
struct Reply {
  std::string session;
  std::vector<std::string> items;
  bool operator==(const Reply&) const = default;
};
struct Adopted {
  std::string session;
  bool operator==(const Adopted&) const = default;
};
struct AdoptionFailed {
  std::string session;
  bool operator==(const AdoptionFailed&) const = default;
};
using AppPayload = std::variant<CallRecord, Reply, Adopted, AdoptionFailed>;

struct AppMessageEnvelope {
  std::string app_id;
  AppPayload payload;
  std::uint64_t sequence = 0;  // from 1, per app
  bool operator==(const AppMessageEnvelope&) const = default;
};

// --- host to app ---------------------------------------------------------------------------------

inline constexpr std::uint16_t kSessionEventKind = 16;
inline constexpr std::uint16_t kContinuationKind = 18;

// The host's session life cycle. State 0 opens a session (and names it), 1 asks the app to adopt
// the offered call, 2 and 3 report progress, 4 and -1 end or abandon it.
struct SessionEvent {
  std::int32_t state = 0;
  std::optional<std::string> session;
  bool operator==(const SessionEvent&) const = default;
};

namespace continuation {
struct Offer {
  std::string session;
  std::string app_key;
  std::string channel_id;
  std::optional<std::string> workspace_id;
  RealtimeMediaFacets media;
  RealtimeControlIntent controls;
  bool operator==(const Offer&) const = default;
};
struct Query {
  std::string session;
  std::vector<std::string> items;
  bool operator==(const Query&) const = default;
};
struct Leave {
  std::string session;
  bool operator==(const Leave&) const = default;
};
struct Withdraw {
  std::string session;
  bool operator==(const Withdraw&) const = default;
};
struct End {
  std::string session;
  bool operator==(const End&) const = default;
};
}  // namespace continuation
using ContinuationMessage = std::variant<continuation::Offer, continuation::Query,
                                         continuation::Leave, continuation::Withdraw,
                                         continuation::End>;

// A message of a kind the app does not take part in.
struct OtherMessage {
  std::uint16_t kind = 0;
  bool operator==(const OtherMessage&) const = default;
};

struct HostMessage {
  std::variant<OtherMessage, SessionEvent, ContinuationMessage> body;
  std::uint16_t kind() const;
  bool operator==(const HostMessage&) const = default;
};

class HostMessagePort {
 public:
  virtual ~HostMessagePort() = default;
  // Everything the app queued for the host since the last call, oldest first.
  virtual std::vector<AppMessageEnvelope> take_host_messages() = 0;
  virtual void receive_host_message(const HostMessage& message) = 0;
};

}  // namespace vesk_ui::host_messages
