// The one set of builders through which commands, calls and the resource tree make their
// ChatAction values, the generators of new ids, the clocks and mention detection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/chat_action.hpp"
#include "records/chat_records.hpp"

namespace chat {

// A person as mention detection sees it.
struct MentionCandidate {
  std::string user_id;
  std::string display_name;
  bool agent = false;

  bool operator==(const MentionCandidate&) const = default;
};

ChatAction send_message_action(std::string_view channel, std::string_view id,
                               std::string_view author, std::int64_t ts, std::string_view text,
                               std::optional<std::string> parent,
                               std::optional<Attachment> attachment, std::vector<Mention> mentions);
ChatAction edit_message_action(std::string_view channel, std::string_view id, std::string_view text,
                               std::int64_t ts);
ChatAction delete_message_action(std::string_view channel, std::string_view id);
ChatAction add_reaction_action(std::string_view channel, std::string_view msg,
                               std::string_view emoji, std::string_view user);
ChatAction remove_reaction_action(std::string_view channel, std::string_view msg,
                                  std::string_view emoji, std::string_view user);
ChatAction pin_message_action(std::string_view channel, std::string_view msg, bool pinned);
ChatAction create_channel_action(std::string_view workspace, std::string_view category,
                                 std::string_view id, std::string_view name, ChannelKind kind);
ChatAction create_category_action(std::string_view workspace, std::string_view id,
                                  std::string_view name);
ChatAction rename_category_action(std::string_view id, std::string_view name);
ChatAction delete_category_action(std::string_view id);
ChatAction set_category_collapsed_action(std::string_view id, bool collapsed);
ChatAction reorder_channel_action(std::string_view id, bool up);
ChatAction rename_channel_action(std::string_view id, std::string_view name);
ChatAction delete_channel_action(std::string_view id);
ChatAction archive_channel_action(std::string_view id, bool archived);
ChatAction mark_read_action(std::string_view channel, std::string_view user, std::int64_t count);
ChatAction join_call_action(std::string_view channel, std::string_view user);
ChatAction leave_call_action(std::string_view channel, std::string_view user);
// `talking` follows from `muted`: an unmuted member counts as talking.
ChatAction set_call_state_action(std::string_view channel, std::string_view user, bool muted,
                                 bool deafened, bool audio_only);

// Prefix + the 32 lower-case hex digits of a fresh random version 4 UUID.
std::string new_channel_id();   // "c_..."
std::string new_category_id();  // "cat_..."
std::string new_message_id();   // "m_..."

// Whole seconds since the Unix epoch. A clock set before the epoch reads as a fixed time
// (1782477600) for unix_now and as 0 for unix_now_or_zero.
std::int64_t unix_now();
std::int64_t unix_now_or_zero();

// The mentions ("@" + a candidate's display name) of a text, in text order. Offsets and lengths
// count bytes; the longest name wins where several match; case is ignored unless lower-casing
// would move byte offsets, in which case names must match as written.
std::vector<Mention> extract_mentions(std::string_view text,
                                      std::span<const MentionCandidate> candidates);

}  // namespace chat
