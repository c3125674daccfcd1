/*
 * Keeps what the refresh reads from the document current from one turn to the next. update takes
 * the changes since mark_ and does one of three things: it reloads everything, it re-reads only
 * the collections and messages that changed, or it reads nothing. After that it restarts a partly
 * read queued channel whose list moved. keep_channels decides which channels are kept, reading the
 * open one at once and queuing the rest. load_queued reads the queue into partial_ one message at
 * a time and moves each finished channel into kept_. Each load or change to a kept channel is
 * recorded as a Patch, and update clears every patch before it starts.
 */
#include "app/turn/refresh_cache.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "doc/readers.hpp"

namespace chat {

namespace {

// Adds (sign 1) or takes away (sign -1) what one message contributes to its channel's totals.
void count(const Message& m, RefreshCache::ChannelMessages& c, int sign) {
  // Only messages without a parent count toward top_level. With sign -1 the cast gives the largest
  // uint64 value, and the wrapping addition takes one away.
  if (!m.parent) c.top_level += static_cast<std::uint64_t>(sign);
  // people counts each appearance: author, each reacting user and each mention add one, so a user
  // named twice in one message counts 2. Taking a user away erases the entry only when the count
  // reaches zero, and taking away a user who is absent does nothing.
  auto note = [&](const std::string& user) {
    if (sign > 0) {
      ++c.people[user];
    } else if (auto it = c.people.find(user); it != c.people.end() && --it->second == 0) {
      c.people.erase(it);
    }
  };
  note(m.author);
  for (const auto& r : m.reactions)
    for (const auto& u : r.users) note(u);
  for (const auto& mention : m.mentions) note(mention.user);
}

// Reads the next message of a channel whose list has been read.
void read_next(const Document& doc, const std::string& channel, RefreshCache::ChannelMessages& c) {
  // The record to read is the list entry at index messages.size(). This keeps messages a prefix of
  // list.maps(), and the caller must check that the prefix is still short of the list.
  c.messages.push_back(read_message(doc, c.list.maps()[c.messages.size()], channel));
  count(c.messages.back(), c, 1);
}

}  // namespace

// A mark that has never been set (no seq) is never current, whatever doc_mark returns.
bool RefreshCache::is_current(const Document& doc) const {
  return mark_.seq.has_value() && doc_mark(doc) == mark_;
}

const RefreshCache::ChannelMessages* RefreshCache::messages(std::string_view channel) const {
  auto it = kept_.find(channel);
  return it == kept_.end() ? nullptr : &it->second;
}

const RefreshCache::Patch* RefreshCache::patch(std::string_view channel) const {
  auto it = patches_.find(channel);
  return it == patches_.end() ? nullptr : &it->second;
}

// Leaves c empty over the channel's current list. When there is no messages root, the list is
// reset to none, and capacity is reserved from the list's length.
void RefreshCache::open_channel(const Document& doc, const std::string& channel,
                                ChannelMessages& c) const {
  std::optional<ObjId> list;
  if (messages_root_) list = get_list(doc, *messages_root_, channel);
  (void)c.list.reset(doc, std::move(list));
  c.messages.clear();
  c.top_level = 0;
  c.people.clear();
  c.messages.reserve(with_room_to_grow(c.list.maps().size()));
}

void RefreshCache::load_channel(const Document& doc, const std::string& channel,
                                ChannelMessages& c) {
  open_channel(doc, channel, c);
  while (c.messages.size() < c.list.maps().size()) read_next(doc, channel, c);
  patches_[channel] = Patch{true, {}, std::nullopt};
}

void RefreshCache::read_collections(const Document& doc, const DocChanges& changes) {
  // A collection is read again only when its part changed. Markers and participants are only
  // emptied, so their next request reads them anew.
  if (changes.in("workspaces")) workspaces_ = doc_read_workspaces(doc);
  if (changes.in("categories")) categories_ = doc_read_categories(doc);
  if (changes.in("channels")) channels_ = doc_read_channels(doc);
  if (changes.in("users")) users_ = doc_read_people(doc);
  if (changes.in("read")) markers_.clear();
  if (changes.in("voice")) participants_.clear();
}

// Names everything as changed, so every collection is read again, and every kept channel is read
// whole under the fresh root. A partly read queued channel is dropped and will start over from its
// list, while the queue itself stays.
void RefreshCache::reload_all(const Document& doc) {
  DocChanges all;
  all.everything = true;
  read_collections(doc, all);
  messages_root_ = get_map(doc, ROOT, "messages");
  for (auto& [channel, c] : kept_) load_channel(doc, channel, c);
  partial_ = Partial{};
}

void RefreshCache::restart_partial(const DocChanges& changes) {
  // Only the front of the queue can be partly read. It starts over when the root, the messages
  // map, its list or its messages changed, because what it read so far may no longer match.
  if (queued_.empty() || !partial_.started || !changes.in("messages")) return;
  const std::string& channel = queued_.front();
  if (changes.root || changes.messages_map || changes.lists.contains(channel) ||
      changes.messages.contains(channel))
    partial_ = Partial{};
}

void RefreshCache::update_messages(const Document& doc, const DocChanges& changes) {
  if (!changes.in("messages")) return;
  std::set<std::string_view> reloaded;
  // A new root reloads every kept channel. Otherwise only channels whose list object differs from
  // the tracked one are reloaded, and those are skipped below because they are current already.
  if (changes.root || changes.messages_map) {
    auto root = get_map(doc, ROOT, "messages");
    const bool root_changed = root != messages_root_;
    messages_root_ = std::move(root);
    for (auto& [channel, c] : kept_) {
      std::optional<ObjId> list;
      if (messages_root_) list = get_list(doc, *messages_root_, channel);
      if (root_changed || list != c.list.list()) {
        load_channel(doc, channel, c);
        reloaded.insert(channel);
      }
    }
  }
  // Channels with no touched messages share this empty vector, so the reference returned below
  // never dangles.
  static const std::vector<TouchedMessage> kNone;
  auto touched_in = [&](std::string_view channel) -> const std::vector<TouchedMessage>& {
    auto it = changes.messages.find(channel);
    return it == changes.messages.end() ? kNone : it->second;
  };
  for (auto& [channel, c] : kept_) {
    if (reloaded.contains(channel)) continue;
    const auto& touched = touched_in(channel);
    // Records read in this step are current already.
    std::size_t fresh_from = c.messages.size();
    std::vector<bool> fresh;
    if (changes.lists.contains(channel)) {
      // resync reports the list's change. Appended keeps the old positions and adds new ones after
      // them. Rebuilt gives, for each new position, the old position it came from, if any, and the
      // old positions that are gone. Any other kind leaves the records as they are.
      auto edit = c.list.resync(doc, touched);
      const auto& maps = c.list.maps();
      using Kind = TrackedList::Edit::Kind;
      if (edit.kind == Kind::Appended) {
        // Example: a list grows from 5 to 7 with first_new 5. Records 5 and 6 are read and
        // counted, fresh_from becomes 5 so the touched loop leaves them alone, and the patch gets
        // appended_from 5.
        for (std::size_t i = edit.first_new; i < maps.size(); ++i) {
          c.messages.push_back(read_message(doc, maps[i], channel));
          count(c.messages.back(), c, 1);
        }
        fresh_from = edit.first_new;
        patches_[channel].appended_from = edit.first_new;
      } else if (edit.kind == Kind::Rebuilt) {
        // The counts of gone records are taken away before old is rearranged. Kept records move
        // over with their counts already included, and only new positions are read, counted and
        // flagged in fresh. Because fresh_from is then the end, fresh alone decides what the
        // touched loop skips.
        std::vector<Message> old = std::move(c.messages);
        for (const auto& [at, map] : edit.gone) count(old[at], c, -1);
        c.messages.clear();
        c.messages.reserve(with_room_to_grow(maps.size()));
        fresh.assign(maps.size(), false);
        for (std::size_t i = 0; i < maps.size(); ++i) {
          if (auto from = edit.from_old[i]) {
            c.messages.push_back(std::move(old[*from]));
          } else {
            c.messages.push_back(read_message(doc, maps[i], channel));
            count(c.messages.back(), c, 1);
            fresh[i] = true;
          }
        }
        fresh_from = maps.size();
        patches_[channel].reloaded = true;
      }
    }
    // A touched map that is no longer in the list has no position and is skipped. Otherwise the
    // record is read again, and it replaces the old one, with the counts swapped, only when it
    // actually differs.
    for (const auto& t : touched) {
      auto at = c.list.position_of(t.map);
      if (!at || *at >= fresh_from || (!fresh.empty() && fresh[*at])) continue;
      Message m = read_message(doc, t.map, channel);
      if (m == c.messages[*at]) continue;
      count(c.messages[*at], c, -1);
      count(m, c, 1);
      c.messages[*at] = std::move(m);
      patches_[channel].replaced.push_back(*at);
    }
  }
}

void RefreshCache::update(const Document& doc) {
  // Patches describe this update alone. A change set that names everything goes to reload_all, and
  // an empty one reads nothing.
  patches_.clear();
  DocChanges changes = doc_take_changes(doc, mark_);
  if (changes.everything) return reload_all(doc);
  if (!changes.any()) return;
  read_collections(doc, changes);
  update_messages(doc, changes);
  restart_partial(changes);
}

void RefreshCache::keep_channels(const Document& doc, std::span<const std::string> channels,
                                 std::string_view now) {
  auto wanted = [&](std::string_view channel) {
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
  };
  // Channels that are no longer wanted lose both their records and their patch.
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (!wanted(it->first)) {
      patches_.erase(it->first);
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  // The partly read front is dropped when it is no longer wanted or is now the open channel, which
  // is read whole just below.
  if (!queued_.empty() && (!wanted(queued_.front()) || queued_.front() == now))
    partial_ = Partial{};
  std::erase_if(queued_, [&](const std::string& channel) { return !wanted(channel); });
  // kept_[now] creates the entry that load_channel fills, and now is taken out of the queue first
  // so it is not read twice.
  if (wanted(now) && !kept_.contains(now)) {
    std::erase(queued_, now);
    load_channel(doc, std::string(now), kept_[std::string(now)]);
  }
  // Wanted channels that are neither kept nor queued join the back in the given order, and a name
  // repeated in channels is queued once.
  for (const std::string& channel : channels) {
    if (kept_.contains(channel) ||
        std::find(queued_.begin(), queued_.end(), channel) != queued_.end())
      continue;
    queued_.push_back(channel);
  }
}

bool RefreshCache::load_queued(const Document& doc,
                               std::chrono::steady_clock::time_point deadline,
                               std::size_t whole_up_to) {
  bool kept_any = false;
  // left is the number of messages still to read in the whole queue, less those the partial
  // channel already holds. min keeps the unsigned subtraction from wrapping.
  std::size_t left = doc_list_lengths(doc, messages_root_, queued_);
  if (partial_.started) left -= std::min(left, partial_.c.messages.size());
  ReadSlice slice(left, whole_up_to, deadline);
  while (!queued_.empty()) {
    const std::string& channel = queued_.front();
    Partial& p = partial_;
    if (!p.started) {
      // A channel is opened only while the slice allows it. started then survives across calls, so
      // the next call resumes at the first unread message.
      if (slice.over_before_list()) return kept_any;
      open_channel(doc, channel, p.c);
      p.started = true;
    }
    while (p.c.messages.size() < p.c.list.maps().size()) {
      // Stopping here keeps partial_ as it is for the next call.
      if (slice.over()) return kept_any;
      read_next(doc, channel, p.c);
      slice.count();
    }
    // A finished channel moves into kept_ with a reloaded patch, and partial_ is emptied for the
    // next channel in the queue.
    patches_[channel] = Patch{true, {}, std::nullopt};
    kept_[channel] = std::move(p.c);
    partial_ = Partial{};
    queued_.erase(queued_.begin());
    kept_any = true;
  }
  return kept_any;
}

std::int64_t RefreshCache::read_marker(const Document& doc, std::string_view channel,
                                    std::string_view user) {
  // Markers are cached for one user at a time, and asking for another user empties the cache. A
  // channel missing from it is read once and kept until the read collection changes.
  if (user != marker_user_) {
    markers_.clear();
    marker_user_ = user;
  }
  auto it = markers_.find(channel);
  if (it == markers_.end())
    it = markers_.emplace(std::string(channel), doc_read_marker(doc, channel, user)).first;
  return it->second;
}

const std::vector<CallParticipant>& RefreshCache::participants(const Document& doc,
                                                            std::string_view channel) {
  // Read once per channel and kept until the voice collection changes. The returned reference
  // stays valid until then.
  auto it = participants_.find(channel);
  if (it == participants_.end())
    it = participants_.emplace(std::string(channel), doc_read_call_participants(doc, channel))
             .first;
  return it->second;
}

}  // namespace chat
