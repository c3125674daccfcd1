/*
 * Keeps the live search catalog in step with the refresh cache across turns. take_in compares the
 * small lists whole and turns each channel's cache patches into queued work; write_some then walks
 * that work in channel order until its deadline. Both hand the operations they gathered to
 * writer_. Each channel's Indexed map stamps every id with the pass that last wrote it, so a full
 * pass can remove the ids it did not meet.
 */
#include "app/turn/search_index.hpp"

#include <algorithm>
#include <utility>

namespace chat {

namespace {

using Clock = std::chrono::steady_clock;

// What a channel gives the entries of its messages.
std::string context_of(const Channel& c, std::string_view workspace_name) {
  // The kind letter and both names are joined by a separator, so a change to any of them gives a
  // different string and re-indexes the channel's messages.
  std::string out = c.kind == ChannelKind::Voice ? "v" : "t";
  out.append("\x1f").append(c.name).append("\x1f").append(workspace_name);
  return out;
}

}  // namespace

// Only full is set: next is 0 and started false, so the next write_some opens a new pass from the
// first record.
SearchIndex::ChannelWork SearchIndex::whole_channel() {
  ChannelWork w;
  w.full = true;
  return w;
}

namespace {

std::string message_path(std::string_view id) {
  return message_target(id).resource_path;
}

}  // namespace

// writer_ is built over state_'s catalog, which relies on state_ being declared before writer_.
SearchIndex::SearchIndex(std::function<void()> wake)
    : writer_(state_->catalog, std::move(wake)) {}

std::unique_ptr<search::SearchProvider> SearchIndex::provider() const {
  return std::make_unique<LiveChatSearchProvider>(state_);
}

std::string_view SearchIndex::workspace_name(std::string_view id) const {
  for (const auto& w : state_->workspaces)
    if (w.id == id) return w.name;
  return "Workspace";
}

std::string_view SearchIndex::author_name(std::string_view id) const {
  auto it = user_names_.find(std::string(id));
  return it == user_names_.end() ? id : std::string_view(it->second);
}

// A channel never indexed does nothing; otherwise each of its message entries is removed from the
// catalog and from the hit messages.
void SearchIndex::forget_channel(const std::string& channel, std::vector<CatalogOp>& ops) {
  auto it = indexed_.find(channel);
  if (it == indexed_.end()) return;
  for (const auto& [id, pass] : it->second.ids) {
    ops.push_back(CatalogRemove{message_path(id)});
    state_->messages.erase(id);
  }
  indexed_.erase(it);
}

void SearchIndex::take_in_lists(const RefreshCache& cache, std::vector<CatalogOp>& ops) {
  LiveSearchState& s = *state_;
  // Nothing in the four lists changed, so no entry is written and no channel is queued again.
  if (cache.workspaces() == s.workspaces && cache.channels() == s.channels &&
      cache.categories() == s.categories && cache.users() == s.users)
    return;
  s.workspaces = cache.workspaces();
  s.channels = cache.channels();
  s.categories = cache.categories();
  s.users = cache.users();

  // Message entries carry their author's name and their channel's: a change re-indexes them.
  std::unordered_map<std::string, std::string> names;
  for (const auto& p : s.users) names.emplace(p.id, p.name);
  const bool renamed = names != user_names_;
  user_names_ = std::move(names);

  std::set<std::string> listed;
  for (const auto& c : s.channels) {
    listed.insert(c.id);
    std::string context = context_of(c, workspace_name(c.workspace));
    auto& known = channel_context_[c.id];
    const bool changed = known != context;
    known = std::move(context);
    // Only channels that already have entries are queued for a whole pass; others carry no entries
    // with the old names.
    if ((changed || renamed) && indexed_.contains(c.id)) work_[c.id] = whole_channel();
  }
  std::vector<std::string> gone;
  for (const auto& [channel, indexed] : indexed_)
    if (!listed.contains(channel)) gone.push_back(channel);
  // The channels are collected first because forget_channel erases from indexed_, which the loop
  // above walks.
  for (const auto& channel : gone) {
    forget_channel(channel, ops);
    work_.erase(channel);
  }
  std::erase_if(channel_context_, [&](const auto& kv) { return !listed.contains(kv.first); });

  // The small lists are written whole; an entry that did not change is left as it is.
  std::set<std::string> ids;
  auto add = [&](OwnedSearchEntry e) {
    ids.insert(e.document_id);
    ops.push_back(CatalogUpsert{std::move(e)});
  };
  for (const auto& w : s.workspaces) add(workspace_search_entry(w));
  for (const auto& c : s.channels) add(channel_search_entry(c, workspace_name(c.workspace)));
  for (const auto& c : s.categories) add(category_search_entry(c, workspace_name(c.workspace)));
  for (const auto& p : s.users) add(person_search_entry(p));
  // An id written last time but not produced now, such as a deleted person, is removed.
  for (const auto& id : small_ids_)
    if (!ids.contains(id)) ops.push_back(CatalogRemove{id});
  small_ids_ = std::move(ids);
}

void SearchIndex::take_in(const RefreshCache& cache) {
  std::vector<CatalogOp> ops;
  take_in_lists(cache, ops);
  for (const auto& c : state_->channels) {
    const auto* patch = cache.patch(c.id);
    if (!patch || !cache.messages(c.id)) continue;
    auto& w = work_[c.id];
    // A reload discards any queued positions, appended start or running pass, and the channel is
    // written again under a new pass.
    if (patch->reloaded) {
      w = whole_channel();
      continue;
    }
    w.positions.insert(patch->replaced.begin(), patch->replaced.end());
    if (patch->appended_from)
      w.append_from = std::min(w.append_from.value_or(*patch->appended_from), *patch->appended_from);
  }
  // A patch with nothing replaced or appended leaves an empty item behind; it is dropped so
  // has_work does not report it.
  std::erase_if(work_, [](const auto& kv) {
    const ChannelWork& w = kv.second;
    return !w.full && w.positions.empty() && !w.append_from;
  });
  writer_.apply(std::move(ops), kInlineUpTo);
}

void SearchIndex::emit_message(const Channel& channel, const Message& m, Indexed& indexed,
                               std::vector<CatalogOp>& ops) {
  ops.push_back(CatalogUpsert{
      message_search_entry(m, channel, author_name(m.author), workspace_name(channel.workspace))});
  state_->messages[m.id] = HitMessage{m.id, channel.id, m.text, m.parent};
  // Stamping the current pass keeps this id out of the sweep at the end of a full pass.
  indexed.ids[m.id] = indexed.pass;
}

bool SearchIndex::write_some(const RefreshCache& cache, Clock::time_point deadline) {
  std::vector<CatalogOp> ops;
  std::size_t written = 0;
  // The clock is read every few entries, and a turn writes a few at least.
  auto over = [&] { return ++written % 32 == 0 && written > 64 && Clock::now() > deadline; };
  bool stopped = false;
  for (auto it = work_.begin(); it != work_.end() && !stopped;) {
    const std::string& id = it->first;
    ChannelWork& w = it->second;
    const auto channel = std::find_if(state_->channels.begin(), state_->channels.end(),
                                      [&](const Channel& c) { return c.id == id; });
    const auto* kept = cache.messages(id);
    // The channel has left the list, or the cache holds no messages for it, so its work is dropped
    // unwritten.
    if (channel == state_->channels.end() || !kept) {
      it = work_.erase(it);
      continue;
    }
    const auto& messages = kept->messages;
    Indexed& indexed = indexed_[id];
    // The pass number is raised once, on a full pass's first slice. Example: pass 3 becomes 4,
    // every record written gets 4, and any ids still stamped 3 at the end are removed.
    if (w.full && !w.started) {
      ++indexed.pass;
      w.started = true;
    }
    while (!w.positions.empty() && !stopped) {
      // positions is ordered, so the lowest index goes first; an index past the end of the current
      // list is dropped unwritten.
      const std::size_t at = *w.positions.begin();
      w.positions.erase(w.positions.begin());
      if (at < messages.size()) emit_message(*channel, messages[at], indexed, ops);
      stopped = over();
    }
    while (w.append_from && !stopped) {
      if (*w.append_from >= messages.size()) {
        w.append_from.reset();
        break;
      }
      emit_message(*channel, messages[(*w.append_from)++], indexed, ops);
      stopped = over();
    }
    while (w.full && !stopped) {
      if (w.next >= messages.size()) {
        // What the pass did not meet is no longer in the channel.
        for (auto i = indexed.ids.begin(); i != indexed.ids.end();) {
          if (i->second == indexed.pass) {
            ++i;
            continue;
          }
          ops.push_back(CatalogRemove{message_path(i->first)});
          state_->messages.erase(i->first);
          i = indexed.ids.erase(i);
        }
        w.full = false;
        break;
      }
      emit_message(*channel, messages[w.next++], indexed, ops);
      stopped = over();
    }
    // A channel with nothing left is erased; one cut short by the deadline stays for the next
    // call.
    if (!w.full && w.positions.empty() && !w.append_from) {
      it = work_.erase(it);
    } else {
      ++it;
    }
  }
  writer_.apply(std::move(ops), kInlineUpTo);
  return has_work();
}

}  // namespace chat
