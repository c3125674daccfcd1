// The two side channels to the host: messages both ways (the call record, replies and adoption
// answers out; session events and call offers in) and the hand-over of a running call as a
// ChatCallContinuation.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/chat_app.hpp"
#include "records/call_continuation.hpp"
#include "vesk_ui/host/app_ports.hpp"

namespace vesk_ui::state {
class State;
}

namespace chat {

// The key under which the app's call records go out and offers must come in.
inline constexpr std::string_view kHostAppKey = "vesk.chat";
// The continuity payload format whose bytes are the continuation's JSON.
inline constexpr std::uint16_t kContinuationJsonFormat = 1;

// Numbers the envelope (from 1, saturating) and addresses it with the application identifier.
HostEnvelope host_message_envelope(ChatApp& app, vesk_ui::host_messages::AppPayload payload);
vesk_ui::host_messages::CallRecord continuation_host_record(const ChatCallContinuation& c);
// The running call as a continuation, when it is in a known voice channel and valid.
std::optional<ChatCallContinuation> current_call_continuation(const ChatApp& app);
// Ids of 1 to 256 bytes of [A-Za-z0-9._:-], the microphone carried, no shared sound.
bool is_valid_call_continuation(const ChatCallContinuation& c);

std::vector<HostEnvelope> take_host_messages(ChatApp& app);
void receive_host_message(ChatApp& app, const vesk_ui::host_messages::HostMessage& message);
std::optional<vesk_ui::realtime_continuity::ContinuityPayload> export_call_continuation(
    const ChatApp& app);
bool adopt_call_continuation(ChatApp& app,
                             const vesk_ui::realtime_continuity::ContinuityPayload& payload,
                             vesk_ui::state::State& state);

}  // namespace chat
