/*
 * Writes the workspace document that the readers turn into the view model. Workspaces, categories,
 * channels and users are maps keyed by id under root maps of those names, and messages are maps
 * appended to the list messages[channel]. Call members live in voice[channel][user], and read
 * counts in read[channel][user]. A message is found again only by scanning its channel's list for
 * the first map whose "id" matches, so every message writer costs one pass over that list. The
 * ordering writers read the channels back through doc_read_channels and then rewrite the "order"
 * integers.
 */
#include "doc/writers.hpp"

#include <algorithm>
#include <variant>

#include "doc/agent_work.hpp"
#include "doc/readers.hpp"
#include "doc/rules.hpp"
#include "identity/uuid.hpp"
#include "vesk_ui/doc/splice.hpp"

namespace chat {

namespace {

using automerge::ObjType;

// Unwraps the result of creating a nested object. On failure it passes the `what` label and the
// store error to doc_fatal, which the header says stops the program.
ObjId must(std::expected<ObjId, std::string> made, std::string_view what) {
  if (!made) doc_fatal(what, made.error());
  return *made;
}

// Appends a new empty map to a list.
ObjId append_map(Document& doc, const ObjId& list, std::string_view what) {
  // Inserting at index length(list) places the new map after the last element.
  return must(doc.insert_object(list, doc.length(list), ObjType::Map), what);
}

// Looks up root[root_key][key] without creating either level, and gives nullopt when either map is
// missing. The rename and archive writers use it so that an unknown id changes nothing.
std::optional<ObjId> root_entry(const Document& doc, std::string_view root_key,
                                std::string_view key) {
  auto root = get_map(doc, ROOT, root_key);
  if (!root) return std::nullopt;
  return get_map(doc, *root, key);
}

// The index of the first map in messages[channel] with this id.
std::optional<std::pair<ObjId, std::size_t>> find_message_index(const Document& doc,
                                                                std::string_view channel,
                                                                std::string_view id) {
  // Returns the list together with the index, so that doc_delete_message can delete by position.
  // Entries that are not maps, or whose "id" differs, are skipped, and with duplicate ids the
  // earliest one wins.
  auto messages = get_map(doc, ROOT, "messages");
  if (!messages) return std::nullopt;
  auto list = get_list(doc, *messages, channel);
  if (!list) return std::nullopt;
  const std::size_t n = doc.length(*list);
  for (std::size_t i = 0; i < n; ++i) {
    auto map = get_map_at(doc, *list, i);
    if (map && get_string(doc, *map, "id") == id) return std::pair{*list, i};
  }
  return std::nullopt;
}

void put_order(Document& doc, const ObjId& map, std::uint32_t order) {
  // Orders are stored as 64-bit integers; every uint32_t value fits, so the widening loses
  // nothing.
  put_int(doc, map, "order", static_cast<std::int64_t>(order));
}

void write_attachment(Document& doc, const ObjId& message, const Attachment& attachment) {
  // The attachment kind decides which fields are written: an image gets w and h, a file gets size,
  // and a video gets all three, each alongside kind, name and blob.
  const ObjId map = must(doc.put_object(message, "attachment", ObjType::Map), "att");
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Attachment::Image>) {
          put_string(doc, map, "kind", "image");
        } else if constexpr (std::is_same_v<T, Attachment::Video>) {
          put_string(doc, map, "kind", "video");
        } else {
          put_string(doc, map, "kind", "file");
        }
        put_string(doc, map, "name", a.name);
        put_string(doc, map, "blob", a.blob);
        if constexpr (!std::is_same_v<T, Attachment::File>) {
          put_int(doc, map, "w", static_cast<std::int64_t>(a.w));
          put_int(doc, map, "h", static_cast<std::int64_t>(a.h));
        }
        if constexpr (!std::is_same_v<T, Attachment::Image>) {
          put_int(doc, map, "size", static_cast<std::int64_t>(a.size));
        }
      },
      attachment.value);
}

// The member map voice[channel][user], created as needed.
ObjId member_map(Document& doc, std::string_view channel, std::string_view user) {
  // Creates voice, voice[channel] and voice[channel][user] as needed, so every call writer below
  // adds the member even when it never joined.
  return ensure_map(doc, doc_voice_channel_map(doc, channel), user);
}

}  // namespace

std::optional<ObjId> doc_find_message(const Document& doc, std::string_view channel,
                                      std::string_view id) {
  // Re-fetches the map at the found index, and gives nullopt when that element is not a map.
  auto found = find_message_index(doc, channel, id);
  if (!found) return std::nullopt;
  return get_map_at(doc, found->first, found->second);
}

std::optional<std::size_t> doc_find_reaction(const Document& doc, const ObjId& reactions,
                                             std::string_view emoji, std::string_view user) {
  // Reactions are kept flat, one map per emoji and user pair, so both fields must match. The
  // result is the index of the first such entry.
  const std::size_t n = doc.length(reactions);
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = get_map_at(doc, reactions, i);
    if (entry && get_string(doc, *entry, "emoji") == emoji &&
        get_string(doc, *entry, "user") == user) {
      return i;
    }
  }
  return std::nullopt;
}

// ---- plain record writers ----

void doc_write_workspace(Document& doc, std::string_view id, std::string_view name,
                         std::string_view glyph, std::int64_t color_idx, std::uint32_t order) {
  // Creates the root map and the entry when absent, then overwrites each named key; any other key
  // already in the entry stays.
  const ObjId map = ensure_map(doc, ensure_map(doc, ROOT, "workspaces"), id);
  put_string(doc, map, "name", name);
  put_string(doc, map, "glyph", glyph);
  put_int(doc, map, "color_idx", color_idx);
  put_order(doc, map, order);
}

void doc_write_category(Document& doc, std::string_view id, std::string_view workspace,
                        std::string_view name, std::uint32_t order) {
  const ObjId map = ensure_map(doc, ensure_map(doc, ROOT, "categories"), id);
  put_string(doc, map, "workspace", workspace);
  put_string(doc, map, "name", name);
  put_order(doc, map, order);
  // Rewriting an existing category puts "collapsed" back to false.
  put_bool(doc, map, "collapsed", false);
}

void doc_write_channel(Document& doc, std::string_view id, std::string_view workspace,
                       std::string_view category, std::string_view name, std::string_view topic,
                       ChannelKind kind, std::uint32_t order) {
  const ObjId map = ensure_map(doc, ensure_map(doc, ROOT, "channels"), id);
  put_string(doc, map, "workspace", workspace);
  // An empty string stands for no category, and the category writers and next_channel_order
  // compare against it as such.
  put_string(doc, map, "category", category);
  put_string(doc, map, "name", name);
  put_string(doc, map, "topic", topic);
  // Kinds other than Voice are all stored as "text". "archived" is not written, so rewriting a
  // channel keeps its archived flag.
  put_string(doc, map, "kind", kind == ChannelKind::Voice ? "voice" : "text");
  put_order(doc, map, order);
  if (kind == ChannelKind::Voice) doc_voice_channel_map(doc, id);
}

void doc_write_user(Document& doc, std::string_view id, std::string_view name,
                    std::string_view initials, std::int64_t color_idx, PresenceStatus status) {
  const ObjId map = ensure_map(doc, ensure_map(doc, ROOT, "users"), id);
  put_string(doc, map, "name", name);
  put_string(doc, map, "initials", initials);
  put_int(doc, map, "color_idx", color_idx);
  // The status is stored as its name string, not as the enum's number.
  put_string(doc, map, "status", presence_status_name(status));
}

// ---- messages ----

void doc_insert_message(Document& doc, std::string_view channel, std::string_view id,
                        const Message& message) {
  // A duplicate id makes the call a silent no-op, even when the duplicate is in a different
  // channel.
  if (doc_message_id_exists(doc, id)) return;
  doc_insert_message_unchecked(doc, channel, id, message);
}

void doc_insert_message_unchecked(Document& doc, std::string_view channel, std::string_view id,
                                  const Message& message) {
  // The channel's message list is created on the first message.
  const ObjId messages = ensure_map(doc, ROOT, "messages");
  const ObjId list = ensure_list(doc, messages, channel);
  const ObjId map = append_map(doc, list, "insert msg");

  put_string(doc, map, "id", id);
  put_string(doc, map, "author", message.author);
  put_int(doc, map, "ts", message.ts);
  // A top-level message stores an empty string, so the "parent" key is present on every inserted
  // message.
  put_string(doc, map, "parent", message.parent.value_or(std::string()));
  put_bool(doc, map, "edited", message.edited);

  const ObjId text = must(doc.put_object(map, "text", ObjType::Text), "text");
  // An empty text leaves the text object empty; the splice result is not checked.
  if (!message.text.empty()) (void)doc.splice_text(text, 0, 0, message.text);

  const ObjId reactions = must(doc.put_object(map, "reactions", ObjType::List), "rx");
  // Each group is flattened into one entry per user: emoji e with users a and b gives the entries
  // (e, a) and (e, b). A user listed twice in a group is written twice.
  for (const ReactionGroup& group : message.reactions) {
    for (const std::string& user : group.users) {
      const ObjId entry = append_map(doc, reactions, "rxentry");
      put_string(doc, entry, "emoji", group.emoji);
      put_string(doc, entry, "user", user);
    }
  }

  const ObjId mentions = must(doc.put_object(map, "mentions", ObjType::List), "mentions");
  for (const Mention& mention : message.mentions) {
    const ObjId entry = append_map(doc, mentions, "mention");
    put_string(doc, entry, "user", mention.user);
    put_int(doc, entry, "start", static_cast<std::int64_t>(mention.start));
    put_int(doc, entry, "len", static_cast<std::int64_t>(mention.len));
    put_bool(doc, entry, "agent", mention.is_agent);
  }

  // The reference is stored as a JSON string, not as a nested map.
  if (message.reference)
    put_string(doc, map, "reference", resource_ref_to_json(*message.reference));
  if (message.work) doc_write_agent_work(doc, map, *message.work);

  // Each edit record becomes an entry holding its timestamp and the text from before that edit,
  // kept in the given order.
  const ObjId history = must(doc.put_object(map, "history", ObjType::List), "hist");
  for (const EditRecord& edit : message.history) {
    const ObjId entry = append_map(doc, history, "hrec");
    put_int(doc, entry, "ts", edit.ts);
    put_string(doc, entry, "text", edit.text);
  }

  if (message.attachment) write_attachment(doc, map, *message.attachment);
}

std::string doc_seed_message(Document& doc, std::string_view channel, const Message& message) {
  // The id is returned even when doc_insert_message finds it already taken and writes nothing.
  std::string id = "m_" + random_uuid_hex();
  doc_insert_message(doc, channel, id, message);
  return id;
}

void doc_edit_message_text(Document& doc, std::string_view channel, std::string_view id,
                           std::string_view text, std::int64_t ts) {
  auto message = doc_find_message(doc, channel, id);
  if (!message) return;
  // Nothing is recorded when the message is missing or the new text equals the old, so repeating
  // an edit adds no history entry.
  const std::string old = get_text_string(doc, *message, "text");
  if (old == text) return;
  // ensure_list covers a message that has no history list yet. The old text is appended before the
  // splice, so history keeps the pre-edit content.
  const ObjId history = ensure_list(doc, *message, "history");
  const ObjId entry = append_map(doc, history, "hrec");
  put_int(doc, entry, "ts", ts);
  put_string(doc, entry, "text", old);
  (void)vesk_ui::doc::splice_text_diffed(doc, ensure_text(doc, *message, "text"), text);
  // "edited" is set after the text changes and is never cleared here.
  put_bool(doc, *message, "edited", true);
}

void doc_delete_message(Document& doc, std::string_view channel, std::string_view id) {
  // Replies keep their parent id and stay.
  if (auto found = find_message_index(doc, channel, id)) {
    (void)doc.delete_index(found->first, found->second);
  }
}

void doc_add_reaction(Document& doc, std::string_view channel, std::string_view msg,
                      std::string_view emoji, std::string_view user) {
  auto message = doc_find_message(doc, channel, msg);
  if (!message) return;
  // Creating the list when absent lets a message without "reactions" take its first one.
  const ObjId reactions = ensure_list(doc, *message, "reactions");
  // A repeated reaction by the same user with the same emoji is ignored, so each pair appears
  // once.
  if (doc_find_reaction(doc, reactions, emoji, user)) return;
  const ObjId entry = append_map(doc, reactions, "rxentry");
  put_string(doc, entry, "emoji", emoji);
  put_string(doc, entry, "user", user);
}

void doc_remove_reaction(Document& doc, std::string_view channel, std::string_view msg,
                         std::string_view emoji, std::string_view user) {
  auto message = doc_find_message(doc, channel, msg);
  if (!message) return;
  // get_list rather than ensure_list, so removing from a message without reactions creates
  // nothing.
  auto reactions = get_list(doc, *message, "reactions");
  if (!reactions) return;
  if (auto index = doc_find_reaction(doc, *reactions, emoji, user)) {
    (void)doc.delete_index(*reactions, *index);
  }
}

void doc_set_pinned(Document& doc, std::string_view channel, std::string_view msg, bool pinned) {
  auto message = doc_find_message(doc, channel, msg);
  if (!message) return;
  // Writing only when the stored value differs keeps a repeated call from adding a change to the
  // document.
  if (get_bool(doc, *message, "pinned") != pinned) put_bool(doc, *message, "pinned", pinned);
}

// ---- categories and channels ----

std::uint32_t next_channel_order(const Document& doc, std::string_view workspace,
                                 std::string_view category) {
  // An optional rather than 0 tells "no siblings" apart from "largest order is 0". For example,
  // orders 0, 3 and 1 give 4, no siblings give 0, and one sibling at order 0 gives 1.
  std::optional<std::uint32_t> largest;
  for (const Channel& c : doc_read_channels(doc)) {
    if (c.workspace != workspace || c.category != category) continue;
    largest = std::max(largest.value_or(0), c.order);
  }
  return largest ? *largest + 1 : 0;  // unsigned: wraps within 32 bits
}

void doc_create_channel(Document& doc, std::string_view workspace, std::string_view category,
                        std::string_view id, std::string_view name, ChannelKind kind) {
  const std::uint32_t order = next_channel_order(doc, workspace, category);
  // A new channel starts with an empty topic and goes after its existing siblings.
  doc_write_channel(doc, id, workspace, category, name, "", kind, order);
}

void doc_create_category(Document& doc, std::string_view workspace, std::string_view id,
                         std::string_view name) {
  // Only the workspace is matched here, so category orders run across one workspace: orders 0 and
  // 2 give the new category 3.
  std::optional<std::uint32_t> largest;
  for (const Category& c : doc_read_categories(doc)) {
    if (c.workspace == workspace) largest = std::max(largest.value_or(0), c.order);
  }
  doc_write_category(doc, id, workspace, name, largest ? *largest + 1 : 0);
}

void doc_rename_category(Document& doc, std::string_view id, std::string_view name) {
  // An unknown id is a no-op.
  if (auto map = root_entry(doc, "categories", id)) put_string(doc, *map, "name", name);
}

void doc_set_category_collapsed(Document& doc, std::string_view id, bool collapsed) {
  if (auto map = root_entry(doc, "categories", id)) put_bool(doc, *map, "collapsed", collapsed);
}

void doc_rename_channel(Document& doc, std::string_view id, std::string_view name) {
  if (auto map = root_entry(doc, "channels", id)) put_string(doc, *map, "name", name);
}

void doc_set_channel_archived(Document& doc, std::string_view id, bool archived) {
  auto map = root_entry(doc, "channels", id);
  // "archived" is written only when it differs from the stored value.
  if (map && get_bool(doc, *map, "archived") != archived) put_bool(doc, *map, "archived", archived);
}

void doc_reorder_channel(Document& doc, std::string_view id, bool up) {
  const std::vector<Channel> channels = doc_read_channels(doc);  // sorted stably by order
  auto self =
      std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == id; });
  if (self == channels.end()) return;
  // Siblings share both the workspace and the category, in the order doc_read_channels returns
  // them. The reader also returns archived channels, so an archived neighbour can take part in a
  // swap.
  std::vector<const Channel*> siblings;
  for (const Channel& c : channels) {
    if (c.workspace == self->workspace && c.category == self->category) siblings.push_back(&c);
  }
  // self always matches its own workspace and category, so it is in siblings and pos is a valid
  // index.
  const auto pos = static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), &*self) -
                                            siblings.begin());
  const Channel* neighbour = nullptr;
  if (up && pos > 0) neighbour = siblings[pos - 1];
  if (!up && pos + 1 < siblings.size()) neighbour = siblings[pos + 1];
  // The first sibling moving up, or the last moving down, has no neighbour, and the call changes
  // nothing.
  if (neighbour == nullptr) return;
  auto channels_map = get_map(doc, ROOT, "channels");
  if (!channels_map) return;
  auto self_map = get_map(doc, *channels_map, self->id);
  auto other_map = get_map(doc, *channels_map, neighbour->id);
  if (!self_map || !other_map) return;
  // The two order values are swapped: with a at 0 and b at 1, moving b up leaves b at 0 and a at
  // 1. Two siblings with equal orders keep the same values after a swap.
  put_order(doc, *self_map, neighbour->order);
  put_order(doc, *other_map, self->order);
}

void doc_delete_category(Document& doc, std::string_view id) {
  std::vector<Channel> members;
  // Channels are matched by category id alone, whatever their workspace, and are copied out before
  // any write.
  for (Channel& c : doc_read_channels(doc)) {
    if (c.category == id) members.push_back(std::move(c));
  }
  for (const Channel& c : members) {
    // Each lands after the uncategorised channels of its workspace, keeping the old sequence.
    const std::uint32_t order = next_channel_order(doc, c.workspace, "");
    auto map = root_entry(doc, "channels", c.id);
    if (!map) continue;
    put_string(doc, *map, "category", "");
    put_order(doc, *map, order);
  }
  // The category entry is deleted only after its channels have left it.
  if (auto categories = get_map(doc, ROOT, "categories")) delete_key(doc, *categories, id);
}

void doc_delete_channel(Document& doc, std::string_view id) {
  // Read markers stay.
  for (std::string_view root_key : {"channels", "messages", "voice", "drafts"}) {
    if (auto map = get_map(doc, ROOT, root_key)) delete_key(doc, *map, id);
  }
}

// ---- read markers ----

void doc_mark_read(Document& doc, std::string_view channel, std::string_view user,
                   std::int64_t count) {
  // Markers live at read[channel][user], created as needed, and the count is written only when it
  // differs.
  const ObjId markers = ensure_map(doc, ensure_map(doc, ROOT, "read"), channel);
  if (get_int(doc, markers, user) != count) put_int(doc, markers, user, count);
}

// ---- agent work ----

bool doc_set_agent_work(Document& doc, std::string_view channel, std::string_view msg,
                        const AgentWork& work, const std::optional<std::string>& say) {
  auto message = doc_find_message(doc, channel, msg);
  if (!message) return false;
  bool changed = false;
  // An absent stored work counts as different, so the first call always writes.
  const std::optional<AgentWork> current = doc_read_message_work(doc, *message);
  if (!current || *current != work) {
    doc_write_agent_work(doc, *message, work);
    changed = true;
  }
  if (say && !say->empty()) {
    // The agent's words only fill a message that has no text yet.
    auto text = get_text(doc, *message, "text");
    // The agent's words are not added when the message has no text object. A failed splice leaves
    // `changed` as it was.
    if (text && text_content(doc, *text).empty() && doc.splice_text(*text, 0, 0, *say)) {
      changed = true;
    }
  }
  return changed;
}

// ---- calls ----

ObjId doc_voice_channel_map(Document& doc, std::string_view channel) {
  // Returns the existing map when the channel already has one, so calling it again is harmless.
  return ensure_map(doc, ensure_map(doc, ROOT, "voice"), channel);
}

void doc_join_call(Document& doc, std::string_view channel, std::string_view user) {
  const ObjId member = member_map(doc, channel, user);
  // A member who rejoins keeps the flags and ticket already stored.
  if (doc.get(member, "talking")) return;
  // A first join sets all five flags to false and writes no ticket.
  for (std::string_view flag : {"talking", "muted", "deafened", "audio_only", "sharing"}) {
    put_bool(doc, member, flag, false);
  }
}

void doc_leave_call(Document& doc, std::string_view channel, std::string_view user) {
  auto voice = get_map(doc, ROOT, "voice");
  if (!voice) return;
  // Only the user's entry is removed; voice[channel] stays, even when it is left empty.
  if (auto members = get_map(doc, *voice, channel)) delete_key(doc, *members, user);
}

void doc_set_call_state(Document& doc, std::string_view channel, std::string_view user,
                        bool talking, bool muted, bool deafened, bool audio_only) {
  // Sets the four flags every time; "sharing" and "ticket" are left as they are.
  const ObjId member = member_map(doc, channel, user);
  put_bool(doc, member, "talking", talking);
  put_bool(doc, member, "muted", muted);
  put_bool(doc, member, "deafened", deafened);
  put_bool(doc, member, "audio_only", audio_only);
}

void doc_set_screen_share(Document& doc, std::string_view channel, std::string_view user,
                          bool sharing) {
  const ObjId member = member_map(doc, channel, user);
  // Writes only on a change, so a repeated share toggle adds nothing.
  if (get_bool(doc, member, "sharing") != sharing) put_bool(doc, member, "sharing", sharing);
}

void doc_set_call_ticket(Document& doc, std::string_view channel, std::string_view user,
                         std::string_view ticket) {
  const ObjId member = member_map(doc, channel, user);
  // An unchanged ticket is not rewritten.
  if (get_string(doc, member, "ticket") != ticket) put_string(doc, member, "ticket", ticket);
}

}  // namespace chat
