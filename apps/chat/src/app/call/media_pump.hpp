// The media pump: once per turn, the last step of sync. In a call it keeps the peer connections
// up, captures, encodes and sends the local media, and decodes and plays what the other members
// sent; out of a call it releases every pipeline and codec.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_app.hpp"

namespace vesk_ui::state {
class State;
}

namespace chat {

// Sends one frame labelled `label` with the next sequence number; false when one of the two
// limits (payload size, sequence space) stopped the media instead.
bool send_media_frame(ChatApp& app, std::string_view label, MediaKind kind, std::uint64_t seconds,
                      std::uint32_t nanoseconds, std::vector<std::uint8_t> payload);

// Clears what the call learnt about missing or failed devices, so the next turn tries them again.
void forget_device_failures(ChatApp& app);

// Asks the desktop for a screen and starts capturing it; true once the desktop granted one.
bool start_screen_share(ChatApp& app);
void stop_screen_share(ChatApp& app);

// Remembers, from the members' published tickets, which endpoint key may speak for which member.
void note_call_member_keys(ChatApp& app, std::span<const CallParticipant> participants);

// The endpoint key a ticket names (64 lower-case hex digits), or empty for a ticket without one.
std::string ticket_key(std::string_view ticket);

// The time stamp of a frame whose counter is `counter`, at `millis_per_frame` milliseconds each.
MediaTimestamp media_timestamp(std::uint64_t counter, std::uint64_t millis_per_frame);

}  // namespace chat
