// Reading the workspace document into view-model records. Readers never fail: what cannot be read
// is skipped or reads as empty. Nothing is cached; every call reads the document afresh.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/access.hpp"
#include "doc/view_model.hpp"

namespace chat {

// Sorted stably by order (equal orders keep key order).
std::vector<Workspace> doc_read_workspaces(const Document& doc);
std::vector<Category> doc_read_categories(const Document& doc);
// Archived channels included.
std::vector<Channel> doc_read_channels(const Document& doc);
// In key order.
std::vector<Person> doc_read_people(const Document& doc);
// In stored order.
std::vector<Message> doc_read_messages(const Document& doc, std::string_view channel);
// The messages of each listed channel, channel after channel.
std::vector<Message> all_channel_messages(const Document& doc, std::span<const Channel> channels);
// Talking members first, then by user id.
std::vector<CallParticipant> doc_read_call_participants(const Document& doc,
                                                        std::string_view channel);
std::int64_t doc_read_marker(const Document& doc, std::string_view channel, std::string_view user);
std::uint64_t doc_count_top_level_messages(const Document& doc, std::string_view channel);
// Top-level messages minus the read marker, floored at 0 (and saturated at the top).
std::uint32_t unread_count_from(std::uint64_t top_level, std::int64_t marker);
// Top-level messages minus the read marker, floored at 0.
std::uint32_t doc_unread_count(const Document& doc, std::string_view channel,
                               std::string_view user);

ChannelKind parse_channel_kind(std::string_view word);
PresenceStatus parse_presence(std::string_view word);
std::string_view presence_status_name(PresenceStatus status);
bool is_text_channel_in(const Channel& channel, std::string_view workspace,
                        std::string_view category);

// One message map as a record (`channel` is the channel it was read from).
Message read_message(const Document& doc, const ObjId& map, std::string_view channel);

}  // namespace chat
