/*
 * Turns the workspace document into plain records: workspaces, categories, channels, people,
 * messages, call participants, read markers and unread counts. Each reader walks down from ROOT
 * with get_map and get_list; a missing container yields an empty result or zero, and list elements
 * that are not maps are skipped. A message is assembled by read_message from small readers for
 * history, reactions, mentions, reference, attachment and agent work. Ordering is applied after
 * reading: by "order" for the sorted collections, by reaction count, and talking participants
 * first.
 */
#include "doc/readers.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "doc/agent_work.hpp"

namespace chat {

namespace {

// The cast wraps the 64-bit value: -1 becomes 4294967295, so such a record sorts after every
// ordinary position.
std::uint32_t read_order(const Document& doc, const ObjId& map) {
  // Positions are 32-bit; another writer's -1 reads as the largest one.
  return static_cast<std::uint32_t>(get_int(doc, map, "order"));
}

// One record per key of the ROOT collection, in the order doc.keys gives; keys whose value is not
// a map produce no record.
template <class Record, class Build>
std::vector<Record> read_collection(const Document& doc, std::string_view root_key, Build build) {
  std::vector<Record> out;
  auto root = get_map(doc, ROOT, root_key);
  if (!root) return out;
  for (const std::string& key : doc.keys(*root)) {
    auto map = get_map(doc, *root, key);
    if (!map) continue;
    out.push_back(build(key, *map));
  }
  return out;
}

// Stable, so records with equal order keep the key order they were read in.
template <class Record>
void sort_by_order(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.order < b.order; });
}

// Entries are grouped by emoji, and each user counts once per emoji, however many entries they
// left.
std::vector<ReactionGroup> read_reactions(const Document& doc, const ObjId& message) {
  std::vector<ReactionGroup> groups;
  auto list = get_list(doc, message, "reactions");
  if (!list) return groups;
  const std::size_t n = doc.length(*list);
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = get_map_at(doc, *list, i);
    if (!entry) continue;
    std::string emoji = get_string(doc, *entry, "emoji");
    // An entry without an emoji is ignored; one without a user still counts, under the empty user.
    if (emoji.empty()) continue;
    std::string user = get_string(doc, *entry, "user");
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ReactionGroup& g) { return g.emoji == emoji; });
    if (group == groups.end()) {
      groups.push_back(ReactionGroup{std::move(emoji), {}});
      group = groups.end() - 1;
    }
    if (std::find(group->users.begin(), group->users.end(), user) == group->users.end()) {
      group->users.push_back(std::move(user));
    }
  }
  // Most users first, then by emoji text: "b" with two users comes before "a" with one, and "a"
  // before "c" when both have one.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ReactionGroup& a, const ReactionGroup& b) {
                     if (a.users.size() != b.users.size()) return a.users.size() > b.users.size();
                     return a.emoji < b.emoji;
                   });
  return groups;
}

std::vector<Mention> read_mentions(const Document& doc, const ObjId& message) {
  std::vector<Mention> mentions;
  auto list = get_list(doc, message, "mentions");
  if (!list) return mentions;
  const std::size_t n = doc.length(*list);
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = get_map_at(doc, *list, i);
    if (!entry) continue;
    std::string user = get_string(doc, *entry, "user");
    if (user.empty()) continue;
    // Negative start or len are clamped to 0, so a bad entry cannot turn into a huge unsigned
    // offset.
    mentions.push_back(Mention{
        .user = std::move(user),
        .start =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, get_int(doc, *entry, "start"))),
        .len = static_cast<std::uint64_t>(std::max<std::int64_t>(0, get_int(doc, *entry, "len"))),
        .is_agent = get_bool(doc, *entry, "agent"),
    });
  }
  return mentions;
}

// Every map entry is kept, in list order, even with empty text.
std::vector<EditRecord> read_history(const Document& doc, const ObjId& message) {
  std::vector<EditRecord> history;
  auto list = get_list(doc, message, "history");
  if (!list) return history;
  const std::size_t n = doc.length(*list);
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = get_map_at(doc, *list, i);
    if (!entry) continue;
    history.push_back(EditRecord{get_string(doc, *entry, "text"), get_int(doc, *entry, "ts")});
  }
  return history;
}

// A missing or empty "blob" falls back to "path"; a map whose kind is none of image, video or file
// yields no attachment at all.
std::optional<Attachment> read_attachment(const Document& doc, const ObjId& message) {
  auto map = get_map(doc, message, "attachment");
  if (!map) return std::nullopt;
  std::string blob = get_string(doc, *map, "blob");
  if (blob.empty()) blob = get_string(doc, *map, "path");  // older documents
  const std::string kind = get_string(doc, *map, "kind");
  auto dim = [&](std::string_view key) {
    return static_cast<std::uint32_t>(get_int(doc, *map, key));
  };
  auto size = [&] { return static_cast<std::uint64_t>(get_int(doc, *map, "size")); };
  if (kind == "image") {
    return Attachment{
        Attachment::Image{get_string(doc, *map, "name"), std::move(blob), dim("w"), dim("h")}};
  }
  if (kind == "video") {
    return Attachment{Attachment::Video{get_string(doc, *map, "name"), std::move(blob), dim("w"),
                                        dim("h"), size()}};
  }
  if (kind == "file") {
    return Attachment{Attachment::File{get_string(doc, *map, "name"), std::move(blob), size()}};
  }
  return std::nullopt;
}

// No attachment of a reference when it is empty or resource_ref_from_json cannot parse it.
std::optional<ResourceRef> read_reference(const Document& doc, const ObjId& message) {
  std::string text = get_string(doc, message, "reference");
  if (text.empty()) return std::nullopt;
  auto ref = resource_ref_from_json(text);
  if (!ref) return std::nullopt;
  return std::move(*ref);
}

// The channel's list under ROOT "messages", or nothing when either is missing or not of that type.
std::optional<ObjId> message_list(const Document& doc, std::string_view channel) {
  auto messages = get_map(doc, ROOT, "messages");
  if (!messages) return std::nullopt;
  return get_list(doc, *messages, channel);
}

// The caller reserves: growing the vector one channel at a time would move every earlier message
// again for each channel.
void append_messages(const Document& doc, std::string_view channel, std::vector<Message>& out) {
  auto list = message_list(doc, channel);
  if (!list) return;
  const std::size_t n = doc.length(*list);
  for (std::size_t i = 0; i < n; ++i) {
    auto map = get_map_at(doc, *list, i);
    if (!map) continue;
    out.push_back(read_message(doc, *map, channel));
  }
}

}  // namespace

// Every field is read from the map itself; only the channel comes from the caller, so the same map
// read under another channel id carries that id.
Message read_message(const Document& doc, const ObjId& map, std::string_view channel) {
  Message m;
  m.id = get_string(doc, map, "id");
  m.channel = std::string(channel);
  m.author = get_string(doc, map, "author");
  m.ts = get_int(doc, map, "ts");
  std::string parent = get_string(doc, map, "parent");
  // An empty "parent" means a top-level message, which has no parent.
  if (!parent.empty()) m.parent = std::move(parent);
  m.text = get_text_string(doc, map, "text");
  m.edited = get_bool(doc, map, "edited");
  m.history = read_history(doc, map);
  m.reactions = read_reactions(doc, map);
  m.mentions = read_mentions(doc, map);
  m.reference = read_reference(doc, map);
  m.attachment = read_attachment(doc, map);
  m.work = doc_read_message_work(doc, map);
  m.pinned = get_bool(doc, map, "pinned");
  return m;
}

std::vector<Workspace> doc_read_workspaces(const Document& doc) {
  auto out =
      read_collection<Workspace>(doc, "workspaces", [&](const std::string& id, const ObjId& m) {
        return Workspace{id, get_string(doc, m, "name"), get_string(doc, m, "glyph"),
                         get_int(doc, m, "color_idx"), read_order(doc, m)};
      });
  sort_by_order(out);
  return out;
}

std::vector<Category> doc_read_categories(const Document& doc) {
  auto out =
      read_collection<Category>(doc, "categories", [&](const std::string& id, const ObjId& m) {
        return Category{id, get_string(doc, m, "workspace"), get_string(doc, m, "name"),
                        read_order(doc, m), get_bool(doc, m, "collapsed")};
      });
  sort_by_order(out);
  return out;
}

std::vector<Channel> doc_read_channels(const Document& doc) {
  auto out = read_collection<Channel>(doc, "channels", [&](const std::string& id, const ObjId& m) {
    return Channel{
        .id = id,
        .workspace = get_string(doc, m, "workspace"),
        .category = get_string(doc, m, "category"),
        .name = get_string(doc, m, "name"),
        .topic = get_string(doc, m, "topic"),
        .order = read_order(doc, m),
        .unread = 0,
        .kind = parse_channel_kind(get_string(doc, m, "kind")),
        .archived = get_bool(doc, m, "archived"),
    };
  });
  sort_by_order(out);
  return out;
}

// Unlike the other collections, people are not sorted and keep the key order.
std::vector<Person> doc_read_people(const Document& doc) {
  return read_collection<Person>(doc, "users", [&](const std::string& id, const ObjId& m) {
    return Person{id,
                  get_string(doc, m, "name"),
                  get_string(doc, m, "initials"),
                  get_int(doc, m, "color_idx"),
                  parse_presence(get_string(doc, m, "status")),
                  get_bool(doc, m, "agent")};
  });
}

// Lets the vector move messages when it grows instead of copying them.
static_assert(std::is_nothrow_move_constructible_v<Message>);

std::vector<Message> doc_read_messages(const Document& doc, std::string_view channel) {
  std::vector<Message> out;
  if (auto list = message_list(doc, channel)) out.reserve(doc.length(*list));
  append_messages(doc, channel, out);
  return out;
}

// A first pass sums the list lengths so one reservation covers every channel; elements that are
// not maps make it a little more than needed.
std::vector<Message> all_channel_messages(const Document& doc, std::span<const Channel> channels) {
  std::size_t total = 0;
  for (const Channel& c : channels) {
    if (auto list = message_list(doc, c.id)) total += doc.length(*list);
  }
  std::vector<Message> out;
  out.reserve(total);
  for (const Channel& c : channels) append_messages(doc, c.id, out);
  return out;
}

// One participant per user key under ROOT "voice" and the channel; an empty ticket is left unset.
std::vector<CallParticipant> doc_read_call_participants(const Document& doc,
                                                        std::string_view channel) {
  std::vector<CallParticipant> out;
  auto voice = get_map(doc, ROOT, "voice");
  if (!voice) return out;
  auto members = get_map(doc, *voice, channel);
  if (!members) return out;
  for (const std::string& user : doc.keys(*members)) {
    auto m = get_map(doc, *members, user);
    if (!m) continue;
    CallParticipant p;
    p.user = user;
    std::string ticket = get_string(doc, *m, "ticket");
    if (!ticket.empty()) p.ticket = std::move(ticket);
    p.talking = get_bool(doc, *m, "talking");
    p.muted = get_bool(doc, *m, "muted");
    p.deafened = get_bool(doc, *m, "deafened");
    p.audio_only = get_bool(doc, *m, "audio_only");
    p.sharing = get_bool(doc, *m, "sharing");
    out.push_back(std::move(p));
  }
  // Keys arrive in byte order, so a stable partition keeps the id order within each part.
  std::stable_partition(out.begin(), out.end(), [](const CallParticipant& p) { return p.talking; });
  return out;
}

// Zero when the channel or user has no marker, which counts every top-level message as unread.
std::int64_t doc_read_marker(const Document& doc, std::string_view channel, std::string_view user) {
  auto read = get_map(doc, ROOT, "read");
  if (!read) return 0;
  auto markers = get_map(doc, *read, channel);
  if (!markers) return 0;
  return get_int(doc, *markers, user);
}

// Counts maps with an empty "parent"; thread replies and elements that are not maps are left out.
std::uint64_t doc_count_top_level_messages(const Document& doc, std::string_view channel) {
  // Only the parent decides, so only the parent is read.
  auto messages = get_map(doc, ROOT, "messages");
  if (!messages) return 0;
  auto list = get_list(doc, *messages, channel);
  if (!list) return 0;
  std::uint64_t count = 0;
  const std::size_t n = doc.length(*list);
  for (std::size_t i = 0; i < n; ++i) {
    auto map = get_map_at(doc, *list, i);
    if (map && get_string(doc, *map, "parent").empty()) ++count;
  }
  return count;
}

std::uint32_t doc_unread_count(const Document& doc, std::string_view channel,
                               std::string_view user) {
  return unread_count_from(doc_count_top_level_messages(doc, channel),
                           doc_read_marker(doc, channel, user));
}

// Both values widen to 128 bits so the difference cannot overflow: 10 messages with marker 3 give
// 7, marker 12 gives 0.
std::uint32_t unread_count_from(std::uint64_t top_level, std::int64_t marker) {
  const __int128 unread = static_cast<__int128>(top_level) - static_cast<__int128>(marker);
  if (unread <= 0) return 0;
  // Saturate rather than wrap: a huge negative marker must not come out as a small count.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return unread > kMax ? kMax : static_cast<std::uint32_t>(unread);
}

// Any word but "voice", including the empty one, gives a text channel.
ChannelKind parse_channel_kind(std::string_view word) {
  return word == "voice" ? ChannelKind::Voice : ChannelKind::Text;
}

// Unknown or empty words read as Online, the same word presence_status_name writes for Online.
PresenceStatus parse_presence(std::string_view word) {
  if (word == "idle") return PresenceStatus::Idle;
  if (word == "dnd") return PresenceStatus::Dnd;
  if (word == "offline") return PresenceStatus::Offline;
  return PresenceStatus::Online;
}

std::string_view presence_status_name(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Idle:
      return "idle";
    case PresenceStatus::Dnd:
      return "dnd";
    case PresenceStatus::Offline:
      return "offline";
    case PresenceStatus::Online:
      break;
  }
  return "online";
}

// Voice channels are never included, even in the right workspace and category.
bool is_text_channel_in(const Channel& channel, std::string_view workspace,
                        std::string_view category) {
  return channel.workspace == workspace && channel.category == category &&
         channel.kind == ChannelKind::Text;
}

}  // namespace chat
