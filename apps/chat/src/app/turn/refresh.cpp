#include <algorithm>
#include <set>

#include "actions/builders.hpp"
#include "actions/resources.hpp"
#include "app/chat_app.hpp"
#include "doc/message_index.hpp"
#include "doc/drafts.hpp"
#include "doc/readers.hpp"
#include "doc/tracked_list.hpp"
#include "identity/fnv.hpp"
#include "vesk_ui/avatar/avatar.hpp"
#include "vesk_ui/host/wake.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace {

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::string trimmed(std::string_view s) {
  auto ws = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The first `n` characters (UTF-8 sequences) of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool by_name_then_id(const Person& a, const Person& b) {
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

}  // namespace

// --- queries -----------------------------------------------------------------------------------

const Channel* ChatApp::find_channel(std::string_view id) const {
  for (const auto& c : channel_list)
    if (c.id == id) return &c;
  return nullptr;
}

const Message* ChatApp::find_message(std::string_view id) const {
  for (const auto& m : message_list)
    if (m.id == id) return &m;
  return nullptr;
}

const Category* ChatApp::find_category(std::string_view id) const {
  for (const auto& c : category_list)
    if (c.id == id) return &c;
  return nullptr;
}

const Person* ChatApp::find_person(std::string_view id) const {
  for (const auto& p : people)
    if (p.id == id) return &p;
  return nullptr;
}

bool ChatApp::is_local_user(std::string_view id) const {
  if (id == local_identity.id) return true;
  return std::find(local_aliases.begin(), local_aliases.end(), id) != local_aliases.end();
}

Asker ChatApp::asker() const {
  Asker asker{{local_identity.id}};
  asker.ids.insert(asker.ids.end(), local_aliases.begin(), local_aliases.end());
  return asker;
}

bool ChatApp::inbox_lists(const Channel& channel) const {
  return channel.kind == ChannelKind::Text && !channel.archived &&
         std::any_of(workspace_list.begin(), workspace_list.end(),
                     [&](const Workspace& w) { return w.id == channel.workspace; });
}

bool ChatApp::has_other_people() const {
  return std::any_of(people.begin(), people.end(),
                     [&](const Person& p) { return !is_local_user(p.id); });
}

std::vector<CallParticipant> ChatApp::voice_participants(std::string_view channel) const {
  auto it = voice_map.find(std::string(channel));
  return it == voice_map.end() ? std::vector<CallParticipant>{} : it->second;
}

std::string ChatApp::name_for_user(std::string_view id) const {
  if (auto it = presence_names.find(id); it != presence_names.end() && !is_blank(it->second))
    return it->second;
  bool blank_record = false;
  for (const auto& p : user_list) {
    if (p.id != id) continue;
    if (!is_blank(p.name)) return p.name;
    blank_record = true;
    break;
  }
  (void)blank_record;
  if (is_local_user(id) && !is_blank(local_identity.display_name))
    return local_identity.display_name;
  return std::string(id);
}

std::string ChatApp::person_display_name(std::string_view id) const {
  if (is_local_user(id)) return "You";
  std::string name = name_for_user(id);
  if (name != id && !is_blank(name)) return name;
  std::string_view head = id.substr(0, id.find_first_of("@:"));
  // An id without a name part (":server" forms) shows whole.
  return "Someone (" + (head.empty() ? std::string(id) : first_chars(head, 4)) + ")";
}

std::optional<std::string> ChatApp::thread_draft_key() const {
  if (!open_thread) return std::nullopt;
  return current_channel + "::t::" + *open_thread;
}

std::vector<MentionCandidate> ChatApp::mention_candidates() const {
  std::vector<MentionCandidate> out;
  std::set<std::string, std::less<>> listed;
  for (const auto& p : user_list) {
    out.push_back({p.id, name_for_user(p.id), p.agent});
    listed.insert(p.id);
  }
  for (const auto& [id, name] : presence_names) {
    if (listed.contains(id)) continue;
    out.push_back({id, name_for_user(id), false});
    listed.insert(id);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MentionCandidate& a, const MentionCandidate& b) {
                     return a.display_name < b.display_name;
                   });
  return out;
}

ViewerContext ChatApp::current_workspace_summary() const {
  ViewerContext viewer{local_identity.id, selected_workspace, mention_candidates()};
  viewer.former_ids = local_aliases;
  return viewer;
}

std::vector<Channel> ChatApp::sorted_channels() const {
  std::vector<Channel> out;
  for (const auto& c : channel_list)
    if (c.workspace == selected_workspace && !c.archived) out.push_back(c);
  std::stable_sort(out.begin(), out.end(),
                   [](const Channel& a, const Channel& b) { return a.order < b.order; });
  return out;
}

void ChatApp::update_editor_focus() {
  TextInput* chosen = &composer;
  if (rename_target) {
    chosen = &rename_field;
  } else if (edited_message) {
    chosen = &edit_field;
  } else if (thread_focus && open_thread) {
    chosen = &thread_composer;
  }
  for (TextInput* e : {&composer, &thread_composer, &edit_field, &rename_field}) {
    if (e == chosen) {
      e->set_focused(true);
      e->request_caret_redraw();
    } else {
      e->set_focused(false);
      e->clear_selection();
    }
  }
}

void ChatApp::sync_presence(const vesk_ui::presence::PresenceCtx& presence) {
  if (const auto& self = presence.self_id(); self && *self != local_identity.id) {
    std::string previous = std::exchange(local_identity.id, *self);
    local_identity.color_index = avatar_color_index(local_identity.id);
    if (std::find(local_aliases.begin(), local_aliases.end(), previous) == local_aliases.end())
      local_aliases.push_back(std::move(previous));
  }
  if (const auto& name = presence.self_name(); name && *name != local_identity.display_name) {
    local_identity.display_name = *name;
    local_identity.initials = vesk_ui::widget::avatar::Avatar::initials_for_name(*name);
  }
  presence_names.clear();
  presence_colors.clear();
  for (const auto& [id, user] : presence.users()) {
    std::string name = trimmed(user.name);
    if (name.empty()) continue;
    presence_names[id] = std::move(name);
    presence_colors[id] = presence.color_for(id).to_rgb8();
  }
}

void ChatApp::reset_floating_placement() {
  floating_placement = vesk_ui::floating_surface::FloatingPlacement{};
}

// --- refresh -----------------------------------------------------------------------------------

namespace {

// The current channel's records: patched in place where only some changed, else copied again.
void refresh_message_list(ChatApp& app, const RefreshCache& cache) {
  static const std::vector<Message> kNone;
  const auto* kept = cache.messages(app.current_channel);
  const std::vector<Message>& source = kept ? kept->messages : kNone;
  const RefreshCache::Patch* patch = cache.patch(app.current_channel);
  const bool ours = app.message_list_channel == app.current_channel &&
                    app.message_list.data() == app.message_list_data &&
                    app.message_list.size() == app.message_list_size;
  bool copy = !ours || (patch && patch->reloaded);
  if (!copy && patch) {
    for (std::size_t at : patch->replaced) {
      if (at < app.message_list.size()) {
        app.message_list[at] = source[at];
        app.view_cache.message_replaced(at);
      }
    }
    if (patch->appended_from) {
      if (*patch->appended_from == app.message_list.size()) {
        app.view_cache.messages_appended(app.message_list.size());
        app.message_list.insert(app.message_list.end(),
                                source.begin() + static_cast<std::ptrdiff_t>(*patch->appended_from),
                                source.end());
      } else {
        copy = true;
      }
    }
  }
  if (copy || app.message_list.size() != source.size()) {
    if (app.message_list.capacity() <= source.size()) {
      app.message_list.clear();
      app.message_list.reserve(with_room_to_grow(source.size()));
    }
    app.message_list.assign(source.begin(), source.end());
    app.view_cache.messages_reloaded();
  }
  app.message_list_channel = app.current_channel;
  app.message_list_data = app.message_list.data();
  app.message_list_size = app.message_list.size();
}

}  // namespace

std::uint64_t ChatApp::top_level_count(const Document& doc, std::string_view channel) {
  if (refresh_cache && refresh_cache->is_current(doc)) {
    if (const auto* kept = refresh_cache->messages(channel)) return kept->top_level;
  }
  return doc_count_top_level_messages(doc, channel);
}

std::int64_t ChatApp::local_read_marker(const Document& doc, std::string_view channel) {
  if (refresh_cache && refresh_cache->is_current(doc))
    return refresh_cache->read_marker(doc, channel, local_identity.id);
  return doc_read_marker(doc, channel, local_identity.id);
}

// Reads only what changed in the document since the last refresh (refresh_cache.hpp); the result
// is what reading everything afresh gives.
void ChatApp::refresh_from_document(vesk_ui::state::State& state) {
  const Document& doc = state.document();
  if (!refresh_cache) refresh_cache = std::make_unique<RefreshCache>();
  RefreshCache& cache = *refresh_cache;
  cache.update(doc);
  // The host's list of contents follows the messages (and those still being read in).
  if (blobs_mark != doc.change_mark() || reading_in) {
    blobs_mark = doc.change_mark();
    ++blobs_revision;
  }

  // Whether the open channel was listed as not archived before this refresh: a channel archived
  // while open is left (its new messages would otherwise go where no list shows them), while an
  // archived channel the user opened stays open.
  const Channel* before = find_channel(current_channel);
  const bool was_unarchived = before && !before->archived;

  workspace_list = cache.workspaces();
  channel_list = cache.channels();
  category_list = cache.categories();

  // Current workspace: kept while it exists; else the selected one, else the first.
  if (!workspace_list.empty()) {
    auto has = [&](std::string_view id) {
      return std::any_of(workspace_list.begin(), workspace_list.end(),
                         [&](const Workspace& w) { return w.id == id; });
    };
    if (!has(current_workspace))
      current_workspace = has(selected_workspace) ? selected_workspace : workspace_list.front().id;
  }

  // Current channel: kept while it exists in the selected workspace, unless it was archived
  // since the last refresh; else the first text channel in sidebar order; with none it stays.
  const Channel* current = find_channel(current_channel);
  const bool archived_now = current && current->archived && was_unarchived;
  if (!current || current->workspace != selected_workspace || archived_now) {
    for (const auto& c : sorted_channels()) {
      if (c.kind == ChannelKind::Text) {
        current_channel = c.id;
        break;
      }
    }
  }

  // Messages are kept for every listed channel and for the open one, listed or not.
  std::vector<std::string> wanted;
  wanted.reserve(channel_list.size() + 1);
  for (const auto& c : channel_list) wanted.push_back(c.id);
  if (!find_channel(current_channel)) wanted.push_back(current_channel);
  // The open channel is read now; in a large workspace the others follow a slice per turn.
  const auto read_until = std::chrono::steady_clock::now() + RefreshCache::kReadBudget;
  cache.keep_channels(doc, wanted, current_channel);
  cache.load_queued(doc, read_until);
  // The id index follows every turn too, so that a send never finds it too far behind to catch
  // up with the changes alone. Its first reading comes after the channels', in the same share of
  // the turn.
  reading_in = cache.loading() || !doc_message_id_index_build(doc, read_until);

  unread_unknown.clear();
  for (auto& c : channel_list) {
    if (c.id == current_channel) {
      c.unread = 0;
      continue;
    }
    const auto* kept = cache.messages(c.id);
    if (!kept) {
      // Not read in yet: no count rather than a wrong one.
      unread_unknown.insert(c.id);
      c.unread = 0;
      continue;
    }
    c.unread = unread_count_from(kept->top_level, cache.read_marker(doc, c.id, local_identity.id));
  }

  refresh_message_list(*this, cache);
  all_messages.clear();
  for (const auto& c : channel_list) {
    if (const auto* kept = cache.messages(c.id)) all_messages.append(kept->messages);
  }
  user_list = cache.users();
  // A person's status holds while their program is live; the document keeps what its program
  // last wrote, which a killed or cut-off program never takes back.
  const auto& live = state.live_users();
  auto gone = [&](std::string_view user) {
    return live && !is_local_user(user) && !live->contains(std::string(user));
  };
  if (live) {
    for (auto& p : user_list)
      if (gone(p.id)) p.status = PresenceStatus::Offline;
  }

  if (!search_index) search_index = std::make_unique<SearchIndex>(vesk_ui::host::wake_ui);
  search_index->take_in(cache);
  search_index->write_some(cache, std::chrono::steady_clock::now() + SearchIndex::kWriteBudget);

  voice_map.clear();
  for (const auto& c : channel_list) {
    if (c.workspace != selected_workspace || c.kind != ChannelKind::Voice) continue;
    std::vector<CallParticipant> members = cache.participants(doc, c.id);
    std::erase_if(members, [&](const CallParticipant& p) { return gone(p.user); });
    if (!members.empty()) voice_map[c.id] = std::move(members);
  }

  // The people of the selected workspace: whoever wrote, reacted or was mentioned in one of its
  // channels, whoever is in one of its calls, and always the local user.
  std::set<std::string, std::less<>> ids;
  ids.insert(local_identity.id);
  ids.insert(local_aliases.begin(), local_aliases.end());
  for (const auto& c : channel_list) {
    if (c.workspace != selected_workspace) continue;
    if (const auto* kept = cache.messages(c.id)) {
      for (const auto& [id, uses] : kept->people) ids.insert(id);
    }
  }
  for (const auto& [channel, members] : voice_map)
    for (const auto& p : members) ids.insert(p.user);
  people.clear();
  for (const auto& p : user_list)
    if (ids.contains(p.id)) people.push_back(p);
  if (std::none_of(people.begin(), people.end(),
                   [&](const Person& p) { return is_local_user(p.id); })) {
    people.push_back(Person{local_identity.id, local_identity.display_name, local_identity.initials,
                            static_cast<std::int64_t>(local_identity.color_index),
                            PresenceStatus::Online, false});
  }
  std::stable_sort(people.begin(), people.end(), by_name_then_id);

  composer_draft = doc_read_draft(state.local(), current_channel);
  composer.set_text(composer_draft);
  const Channel* open = find_channel(current_channel);
  composer.set_placeholder("Message #" + (open ? open->name : std::string()));
  composer.set_local_author(local_identity.id);

  auto key = thread_draft_key();
  thread_draft = key ? doc_read_draft(state.local(), *key) : std::string();
  thread_composer.set_text(thread_draft);
  thread_composer.set_placeholder("Reply…");
  thread_composer.set_local_author(local_identity.id);

  if (composer_preset) {
    composer.set_text(*composer_preset);
    composer.move_caret_to_end();
    composer_draft = *composer_preset;
  }

  update_editor_focus();
}

}  // namespace chat
