// Changing the workspace document. Writers change only what they name; an object that is missing
// stays missing unless the writer says it creates it; removals delete keys and list elements.
// Store errors on scalar writes are ignored; a failed creation of a nested object stops the
// program (see access.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "doc/access.hpp"
#include "doc/view_model.hpp"
#include "records/agent_work.hpp"
#include "records/chat_records.hpp"

namespace chat {

// The first map in messages[channel] whose "id" is `id`.
std::optional<ObjId> doc_find_message(const Document& doc, std::string_view channel,
                                      std::string_view id);
// The index of the first entry of a reactions list with this emoji and user.
std::optional<std::size_t> doc_find_reaction(const Document& doc, const ObjId& reactions,
                                             std::string_view emoji, std::string_view user);

// Plain record writers (every key put unconditionally).
void doc_write_workspace(Document& doc, std::string_view id, std::string_view name,
                         std::string_view glyph, std::int64_t color_idx, std::uint32_t order);
void doc_write_category(Document& doc, std::string_view id, std::string_view workspace,
                        std::string_view name, std::uint32_t order);
// A voice channel also gets its (empty) call member map.
void doc_write_channel(Document& doc, std::string_view id, std::string_view workspace,
                       std::string_view category, std::string_view name, std::string_view topic,
                       ChannelKind kind, std::uint32_t order);
void doc_write_user(Document& doc, std::string_view id, std::string_view name,
                    std::string_view initials, std::int64_t color_idx, PresenceStatus status);

// Appends a complete message map to messages[channel], unless some channel already holds a
// message with this id. `message.id` and `message.channel` are not used; `pinned` is not written.
void doc_insert_message(Document& doc, std::string_view channel, std::string_view id,
                        const Message& message);
// The same without the uniqueness check, for a caller that has just made it (every message of
// every channel is read for it).
void doc_insert_message_unchecked(Document& doc, std::string_view channel, std::string_view id,
                                  const Message& message);
// doc_insert_message under a fresh "m_" id; returns that id.
std::string doc_seed_message(Document& doc, std::string_view channel, const Message& message);

void doc_edit_message_text(Document& doc, std::string_view channel, std::string_view id,
                           std::string_view text, std::int64_t ts);
void doc_delete_message(Document& doc, std::string_view channel, std::string_view id);
void doc_add_reaction(Document& doc, std::string_view channel, std::string_view msg,
                      std::string_view emoji, std::string_view user);
void doc_remove_reaction(Document& doc, std::string_view channel, std::string_view msg,
                         std::string_view emoji, std::string_view user);
void doc_set_pinned(Document& doc, std::string_view channel, std::string_view msg, bool pinned);

// One past the largest order among the channels of this workspace and category (archived ones
// included), wrapping within 32 bits; 0 when there are none.
std::uint32_t next_channel_order(const Document& doc, std::string_view workspace,
                                 std::string_view category);
void doc_create_channel(Document& doc, std::string_view workspace, std::string_view category,
                        std::string_view id, std::string_view name, ChannelKind kind);
void doc_create_category(Document& doc, std::string_view workspace, std::string_view id,
                         std::string_view name);
void doc_rename_category(Document& doc, std::string_view id, std::string_view name);
void doc_delete_category(Document& doc, std::string_view id);
void doc_set_category_collapsed(Document& doc, std::string_view id, bool collapsed);
void doc_reorder_channel(Document& doc, std::string_view id, bool up);
void doc_rename_channel(Document& doc, std::string_view id, std::string_view name);
void doc_delete_channel(Document& doc, std::string_view id);
void doc_set_channel_archived(Document& doc, std::string_view id, bool archived);

void doc_mark_read(Document& doc, std::string_view channel, std::string_view user,
                   std::int64_t count);

// Writes the work when it differs from the stored one, and `say` into a message that has no
// text yet. Returns whether anything was written.
bool doc_set_agent_work(Document& doc, std::string_view channel, std::string_view msg,
                        const AgentWork& work, const std::optional<std::string>& say);

// voice[channel], created as needed.
ObjId doc_voice_channel_map(Document& doc, std::string_view channel);
void doc_join_call(Document& doc, std::string_view channel, std::string_view user);
void doc_leave_call(Document& doc, std::string_view channel, std::string_view user);
void doc_set_call_state(Document& doc, std::string_view channel, std::string_view user,
                        bool talking, bool muted, bool deafened, bool audio_only);
void doc_set_screen_share(Document& doc, std::string_view channel, std::string_view user,
                          bool sharing);
void doc_set_call_ticket(Document& doc, std::string_view channel, std::string_view user,
                         std::string_view ticket);

}  // namespace chat
