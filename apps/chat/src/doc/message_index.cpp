/*
 * Keeps, for every message id, the channel and message map that carry it, beside one ChannelIds
 * per channel whose ids vector runs parallel to its TrackedList's maps. sync takes the DocChanges
 * since mark_ and folds them in through take_in: first the set of channels, then each changed list
 * through the TrackedList edit and apply_edit, then maps whose "id" was rewritten. The first
 * reading goes through start_build and build_some, which take the channels in to_read_ one at a
 * time and may stop mid-channel, keeping the unfinished one in partial_ until the next call. Each
 * thread caches indexes for its last four documents.
 */
#include "doc/message_index.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace chat {

namespace {

std::optional<ObjId> list_under(const Document& doc, const ObjId& messages,
                                std::string_view channel) {
  return get_list(doc, messages, channel);
}

}  // namespace

// An id may sit in several maps, even in several channels; each map gets its own Where, so
// duplicates are kept rather than merged.
void MessageIdIndex::add(const std::string& id, const std::string& channel, const ObjId& map) {
  where_[id].push_back(Where{channel, map});
}

// Only the entry for this map goes; other maps with the same id stay, and the id's key disappears
// with its last map, which is when contains turns false.
void MessageIdIndex::remove(const std::string& id, const ObjId& map) {
  auto it = where_.find(id);
  if (it == where_.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Where& w) { return w.map == map; }),
          v.end());
  if (v.empty()) where_.erase(it);
}

// Keeps c.ids parallel to c.list.maps() and where_ in step with both. Appended reads only the maps
// from first_new on; Rebuilt drops the gone maps, carries surviving ids over by their old
// positions and reads only the maps that are new to the list.
void MessageIdIndex::apply_edit(const Document& doc, const std::string& channel, ChannelIds& c,
                                TrackedList::Edit edit) {
  const auto& maps = c.list.maps();
  using Kind = TrackedList::Edit::Kind;
  if (edit.kind == Kind::Appended) {
    for (std::size_t i = edit.first_new; i < maps.size(); ++i) {
      c.ids.push_back(get_string(doc, maps[i], "id"));
      add(c.ids.back(), channel, maps[i]);
    }
    return;
  }
  // Any other kind of edit leaves the ids and where_ untouched.
  if (edit.kind != Kind::Rebuilt) return;
  // The old ids are moved out first, so the gone ones can still be looked up by old position and
  // survivors can be moved instead of copied.
  std::vector<std::string> old_ids = std::move(c.ids);
  // Each gone entry pairs its old position with its map, which is exactly what remove needs to
  // drop its Where.
  for (const auto& [at, map] : edit.gone) remove(old_ids[at], map);
  std::vector<std::string> ids;
  ids.reserve(with_room_to_grow(maps.size()));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (auto old = edit.from_old[i]) {
      ids.push_back(std::move(old_ids[*old]));
    } else {
      ids.push_back(get_string(doc, maps[i], "id"));
      add(ids.back(), channel, maps[i]);
    }
  }
  c.ids = std::move(ids);
}

// channels_[channel] creates an empty entry for a new channel; the edit that reset reports is
// applied like any other, so where_ follows the new list.
void MessageIdIndex::load_channel(const Document& doc, const std::string& channel,
                                  std::optional<ObjId> list) {
  ChannelIds& c = channels_[channel];
  auto edit = c.list.reset(doc, std::move(list));
  apply_edit(doc, channel, c, std::move(edit));
}

// Uses the parallel ids to remove each map's Where before the channel itself goes.
void MessageIdIndex::drop_channel(const std::string& channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  const auto& maps = it->second.list.maps();
  for (std::size_t i = 0; i < maps.size(); ++i) remove(it->second.ids[i], maps[i]);
  channels_.erase(it);
}

// A first reading done at once.
void MessageIdIndex::reload(const Document& doc) {
  // With the largest possible deadline build_some never stops early, so the whole index is read in
  // this call.
  start_build(doc);
  (void)build_some(doc, std::chrono::steady_clock::time_point::max());
}

// While a first reading is under way it is finished here, so a question to the index never sees
// half of it; the mark only moves once the build is complete.
void MessageIdIndex::sync(const Document& doc) {
  if (building_) {
    build_some(doc, std::chrono::steady_clock::time_point::max());
    return;
  }
  DocChanges changes = doc_take_changes(doc, mark_);
  if (changes.everything) return reload(doc);
  take_in(doc, changes);
}

// The order matters: channels that came or went are settled before lists are resynced, and lists
// before single ids, so later steps only meet channels that are tracked.
void MessageIdIndex::take_in(const Document& doc, const DocChanges& changes) {
  if (!changes.in("messages")) return;
  if (changes.root || changes.messages_map) {
    auto messages = get_map(doc, ROOT, "messages");
    // A different "messages" object (or one that appeared or vanished) makes every tracked list
    // meaningless, so everything is read again.
    if (messages != messages_) return reload(doc);
    if (!messages) return;
    // Channel lists may have come, gone or been replaced.
    auto keys = doc.keys(*messages);
    // Collected first because drop_channel erases from channels_, which would break the loop over
    // it; keys come in byte order, which binary_search needs.
    std::vector<std::string> gone;
    for (const auto& [channel, c] : channels_)
      if (!std::binary_search(keys.begin(), keys.end(), channel)) gone.push_back(channel);
    for (const auto& channel : gone) drop_channel(channel);
    for (const std::string& channel : keys) {
      auto list = list_under(doc, *messages, channel);
      auto it = channels_.find(channel);
      if (!list) {
        if (it != channels_.end()) drop_channel(channel);
      } else if (it == channels_.end() || it->second.list.list() != list) {
        load_channel(doc, channel, std::move(list));
      }
    }
  }
  // A list can change without any of its messages being touched; it then resyncs against an empty
  // set.
  static const std::vector<TouchedMessage> kNone;
  for (const std::string& channel : changes.lists) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) continue;
    auto touched = changes.messages.find(channel);
    const auto& t = touched == changes.messages.end() ? kNone : touched->second;
    auto edit = it->second.list.resync(doc, t);
    apply_edit(doc, channel, it->second, std::move(edit));
  }
  // A message map whose "id" was written again.
  for (const auto& [channel, touched] : changes.messages) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) continue;
    ChannelIds& c = it->second;
    for (const auto& t : touched) {
      // A touched map that is no longer in the list has already been handled by the resync above.
      auto at = c.list.position_of(t.map);
      if (!at) continue;
      std::string id = get_string(doc, t.map, "id");
      // An unchanged id is left alone, so where_ is not churned for maps whose other fields
      // changed.
      if (id == c.ids[*at]) continue;
      remove(c.ids[*at], t.map);
      c.ids[*at] = std::move(id);
      add(c.ids[*at], channel, t.map);
    }
  }
}

// Moving the mark to now discards pending changes, since everything is about to be read; to_read_
// starts as every key of the "messages" map.
void MessageIdIndex::start_build(const Document& doc) {
  (void)doc_take_changes(doc, mark_);
  channels_.clear();
  where_.clear();
  partial_ = Partial{};
  messages_ = get_map(doc, ROOT, "messages");
  to_read_ = messages_ ? doc.keys(*messages_) : std::vector<std::string>{};
  building_ = true;
}

bool MessageIdIndex::build_some(const Document& doc,
                                std::chrono::steady_clock::time_point deadline,
                                std::size_t whole_up_to) {
  if (!building_) {
    // Not building while a mark is held means a first reading has already finished, so this call
    // is a plain sync.
    if (mark_.seq) {
      sync(doc);
      return true;
    }
    start_build(doc);
  } else {
    DocChanges changes = doc_take_changes(doc, mark_);
    // A change at ROOT or to the "messages" map itself restarts the first reading from nothing.
    if (changes.everything || changes.root || changes.messages_map) {
      start_build(doc);
    } else if (changes.in("messages")) {
      // The channels read so far follow the changes; a channel read in part starts again.
      take_in(doc, changes);
      // The channel read in part is not in channels_ yet, so take_in cannot follow it; if it
      // changed, its ids so far leave where_ and it is read again from its start.
      if (partial_.started && !to_read_.empty() &&
          (changes.lists.contains(to_read_.front()) ||
           changes.messages.contains(to_read_.front()))) {
        const auto& maps = partial_.c.list.maps();
        for (std::size_t i = 0; i < partial_.c.ids.size(); ++i) remove(partial_.c.ids[i], maps[i]);
        partial_ = Partial{};
      }
    }
  }
  // The messages still to read, less those of the channel already read in part, size the slice.
  std::size_t left = doc_list_lengths(doc, messages_, to_read_);
  if (partial_.started) left -= std::min(left, partial_.c.ids.size());
  ReadSlice slice(left, whole_up_to, deadline);
  while (!to_read_.empty()) {
    const std::string& channel = to_read_.front();
    Partial& p = partial_;
    if (!p.started) {
      if (slice.over_before_list()) return false;
      auto list = list_under(doc, *messages_, channel);
      // A key under "messages" whose value is not a list is passed over.
      if (!list) {
        to_read_.erase(to_read_.begin());
        continue;
      }
      (void)p.c.list.reset(doc, std::move(list));
      p.c.ids.reserve(with_room_to_grow(p.c.list.maps().size()));
      p.started = true;
    }
    const auto& maps = p.c.list.maps();
    // Each id enters where_ as soon as it is read, so a slice that stops here leaves the ids read
    // so far in place.
    while (p.c.ids.size() < maps.size()) {
      if (slice.over()) return false;
      const ObjId& map = maps[p.c.ids.size()];
      p.c.ids.push_back(get_string(doc, map, "id"));
      add(p.c.ids.back(), channel, map);
      slice.count();
    }
    // The finished channel joins channels_, and only then does take_in follow its changes.
    channels_[channel] = std::move(p.c);
    partial_ = Partial{};
    to_read_.erase(to_read_.begin());
  }
  building_ = false;
  return true;
}

bool MessageIdIndex::contains(std::string_view id) const { return where_.find(id) != where_.end(); }

bool MessageIdIndex::holds(std::string_view channel, std::string_view id) const {
  auto it = where_.find(id);
  if (it == where_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Where& w) { return w.channel == channel; });
}

// With the same id on several maps of one channel, the one earliest in the list wins: maps at
// positions 7 and 2 give the map at 2.
std::optional<ObjId> MessageIdIndex::find(std::string_view channel, std::string_view id) const {
  auto it = where_.find(id);
  if (it == where_.end()) return std::nullopt;
  auto c = channels_.find(channel);
  if (c == channels_.end()) return std::nullopt;
  std::optional<ObjId> best;
  std::size_t best_at = 0;
  for (const Where& w : it->second) {
    if (w.channel != channel) continue;
    auto at = c->second.list.position_of(w.map);
    if (!at) continue;
    if (!best || *at < best_at) {
      best = w.map;
      best_at = *at;
    }
  }
  return best;
}

namespace {

// The index of `doc` among the last few documents the calling thread looked at.
MessageIdIndex& index_slot(const Document& doc) {
  struct Slot {
    const Document* doc = nullptr;
    std::unique_ptr<MessageIdIndex> index;
    std::uint64_t used = 0;
  };
  constexpr std::size_t kSlots = 4;
  // Slots are per thread, so each thread builds and keeps its own indexes.
  thread_local std::array<Slot, kSlots> slots;
  thread_local std::uint64_t clock = 0;
  Slot* slot = nullptr;
  for (auto& s : slots)
    if (s.doc == &doc) slot = &s;
  if (!slot) {
    // Never-used slots have used 0 and are taken first; otherwise the least recently used slot is
    // given a fresh, empty index.
    slot = &*std::min_element(slots.begin(), slots.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
    slot->doc = &doc;
    slot->index = std::make_unique<MessageIdIndex>();
  }
  slot->used = ++clock;
  return *slot->index;
}

}  // namespace

// Brought in step with the document on every call before the index is returned.
const MessageIdIndex& doc_message_id_index(const Document& doc) {
  MessageIdIndex& index = index_slot(doc);
  index.sync(doc);
  return index;
}

bool doc_message_id_index_build(const Document& doc,
                                std::chrono::steady_clock::time_point deadline,
                                std::size_t whole_up_to) {
  return index_slot(doc).build_some(doc, deadline, whole_up_to);
}

}  // namespace chat
