/*
 * ChatApp's lookups and its rebuild from the shared document. The find_ lookups scan their lists
 * in order and return pointers into those vectors, which last only until refresh_from_document
 * replaces the lists. refresh_from_document first reads workspaces, channels and categories and
 * picks the current workspace and channel. It then reads messages, people, calls and drafts for
 * that choice, and restores editor focus last. Names and the local identity come from
 * sync_presence, so people and display names reflect whatever presence was last synced.
 */
#include <algorithm>
#include <set>

#include "actions/builders.hpp"
#include "actions/resources.hpp"
#include "app/chat_app.hpp"
#include "doc/readers.hpp"
#include "identity/fnv.hpp"
#include "vesk_ui/avatar/avatar.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace {

// Also true for an empty string, so an empty name counts as blank.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::string trimmed(std::string_view s) {
  // Trims only ASCII whitespace; other Unicode spaces are kept.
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
    // Each pass steps over one lead byte and its 10xxxxxx continuation bytes. For "héllo" with n =
    // 2 it keeps 'h' and both bytes of 'é', which is 3 bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool by_name_then_id(const Person& a, const Person& b) {
  // Equal names are ordered by id, so their order is the same on every refresh.
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

}  // namespace

// --- queries -----------------------------------------------------------------------------------

const Channel* ChatApp::find_channel(std::string_view id) const {
  // The pointer is into channel_list and is invalidated when refresh_from_document assigns a new
  // list.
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
  // Earlier ids of the local user, kept in local_aliases by sync_presence, still count as local.
  if (id == local_identity.id) return true;
  return std::find(local_aliases.begin(), local_aliases.end(), id) != local_aliases.end();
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
  // Order of preference: a non-blank presence name, then the user record's name, then the local
  // display name for a local id, else the id itself.
  if (auto it = presence_names.find(id); it != presence_names.end() && !is_blank(it->second))
    return it->second;
  bool blank_record = false;
  for (const auto& p : user_list) {
    // Only the first record with this id is consulted; a blank name there ends the search.
    if (p.id != id) continue;
    if (!is_blank(p.name)) return p.name;
    blank_record = true;
    break;
  }
  (void)blank_record;
  if (is_local_user(id) && !is_blank(local_identity.display_name))
    return local_identity.display_name;
  // Returning the raw id is how person_display_name learns that nothing named the user.
  return std::string(id);
}

std::string ChatApp::person_display_name(std::string_view id) const {
  // The local user, under any alias, is always shown as "You".
  if (is_local_user(id)) return "You";
  std::string name = name_for_user(id);
  if (name != id && !is_blank(name)) return name;
  // "kestrel@host" gives the head "kestrel" and shows "Someone (kest)". ":server" gives an empty
  // head and shows the whole id.
  std::string_view head = id.substr(0, id.find_first_of("@:"));
  // An id without a name part (":server" forms) shows whole.
  return "Someone (" + (head.empty() ? std::string(id) : first_chars(head, 4)) + ")";
}

std::optional<std::string> ChatApp::thread_draft_key() const {
  if (!open_thread) return std::nullopt;
  // One draft key per thread per channel, separated by "::t::" so it cannot equal a plain channel
  // key.
  return current_channel + "::t::" + *open_thread;
}

std::vector<MentionCandidate> ChatApp::mention_candidates() const {
  // Records from user_list come first, then presence-only ids. The set keeps a presence entry from
  // repeating a listed id.
  std::vector<MentionCandidate> out;
  std::set<std::string, std::less<>> listed;
  for (const auto& p : user_list) {
    out.push_back({p.id, name_for_user(p.id), p.agent});
    listed.insert(p.id);
  }
  for (const auto& [id, name] : presence_names) {
    if (listed.contains(id)) continue;
    // Someone known only from presence is never marked as an agent.
    out.push_back({id, name_for_user(id), false});
    listed.insert(id);
  }
  // Stable, so candidates with equal display names keep their insertion order.
  std::stable_sort(out.begin(), out.end(),
                   [](const MentionCandidate& a, const MentionCandidate& b) {
                     return a.display_name < b.display_name;
                   });
  return out;
}

ViewerContext ChatApp::current_workspace_summary() const {
  return ViewerContext{local_identity.id, selected_workspace, mention_candidates()};
}

std::vector<Channel> ChatApp::sorted_channels() const {
  // Only unarchived channels of the selected workspace. The stable sort keeps document order for
  // equal `order` values.
  std::vector<Channel> out;
  for (const auto& c : channel_list)
    if (c.workspace == selected_workspace && !c.archived) out.push_back(c);
  std::stable_sort(out.begin(), out.end(),
                   [](const Channel& a, const Channel& b) { return a.order < b.order; });
  return out;
}

void ChatApp::update_editor_focus() {
  // Focus priority is the rename field, then the edit field, then the thread composer (only when
  // thread_focus is set and a thread is open), else the main composer.
  TextInput* chosen = &composer;
  if (rename_target) {
    chosen = &rename_field;
  } else if (edited_message) {
    chosen = &edit_field;
  } else if (thread_focus && open_thread) {
    chosen = &thread_composer;
  }
  // Exactly one editor ends up focused. Every other editor loses focus and its selection, so no
  // selection lingers in an unfocused field.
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
  // When the self id changes, the previous id is kept once as an alias so that its messages still
  // count as local. The colour index is recomputed from the new id.
  if (const auto& self = presence.self_id(); self && *self != local_identity.id) {
    std::string previous = std::exchange(local_identity.id, *self);
    local_identity.color_index = avatar_color_index(local_identity.id);
    if (std::find(local_aliases.begin(), local_aliases.end(), previous) == local_aliases.end())
      local_aliases.push_back(std::move(previous));
  }
  if (const auto& name = presence.self_name(); name && *name != local_identity.display_name) {
    local_identity.display_name = *name;
    // Initials are rederived only when the display name actually changes.
    local_identity.initials = vesk_ui::widget::avatar::Avatar::initials_for_name(*name);
  }
  // Both tables are rebuilt on each call. Users whose trimmed name is empty are left out of both,
  // so name_for_user falls back to records or the id for them.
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

void ChatApp::refresh_from_document(vesk_ui::state::State& state) {
  const Document& doc = state.document();

  // Each of these assignments replaces its list, invalidating pointers taken from the previous
  // one.
  workspace_list = doc_read_workspaces(doc);
  channel_list = doc_read_channels(doc);
  category_list = doc_read_categories(doc);

  // Current workspace: kept while it exists; else the selected one, else the first.
  if (!workspace_list.empty()) {
    auto has = [&](std::string_view id) {
      return std::any_of(workspace_list.begin(), workspace_list.end(),
                         [&](const Workspace& w) { return w.id == id; });
    };
    if (!has(current_workspace))
      current_workspace = has(selected_workspace) ? selected_workspace : workspace_list.front().id;
  }

  // Current channel: kept while it exists in the selected workspace; else the first text
  // channel in sidebar order; with none it stays.
  const Channel* current = find_channel(current_channel);
  // The channel changes only when it is missing or belongs to another workspace. If the selected
  // workspace has no text channel, current_channel keeps its old value.
  if (!current || current->workspace != selected_workspace) {
    for (const auto& c : sorted_channels()) {
      if (c.kind == ChannelKind::Text) {
        current_channel = c.id;
        break;
      }
    }
  }

  for (auto& c : channel_list)
    c.unread = c.id == current_channel ? 0 : doc_unread_count(doc, c.id, local_identity.id);

  message_list = doc_read_messages(doc, current_channel);
  // Every channel's messages are read here once and reused below to gather the workspace's people.
  all_messages = all_channel_messages(doc, channel_list);
  user_list = doc_read_people(doc);

  voice_map.clear();
  for (const auto& c : channel_list) {
    // Only voice channels of the selected workspace with at least one participant get an entry.
    // voice_participants returns an empty list for all others.
    if (c.workspace != selected_workspace || c.kind != ChannelKind::Voice) continue;
    auto members = doc_read_call_participants(doc, c.id);
    if (!members.empty()) voice_map[c.id] = std::move(members);
  }

  // The people of the selected workspace: whoever wrote, reacted or was mentioned in one of its
  // channels, whoever is in one of its calls, and always the local user.
  std::set<std::string, std::less<>> ids;
  // Seeded with every local id, so the local user is counted even without any activity.
  ids.insert(local_identity.id);
  ids.insert(local_aliases.begin(), local_aliases.end());
  // all_messages holds every channel's messages already; no second read of the document.
  std::set<std::string_view> workspace_channels;
  for (const auto& c : channel_list)
    if (c.workspace == selected_workspace) workspace_channels.insert(c.id);
  for (const auto& m : all_messages) {
    if (!workspace_channels.contains(m.channel)) continue;
    ids.insert(m.author);
    for (const auto& r : m.reactions) ids.insert(r.users.begin(), r.users.end());
    for (const auto& mention : m.mentions) ids.insert(mention.user);
  }
  for (const auto& [channel, members] : voice_map)
    for (const auto& p : members) ids.insert(p.user);
  people.clear();
  // Only ids that have a user record join people here; activity by an id with no record adds no
  // one.
  for (const auto& p : user_list)
    if (ids.contains(p.id)) people.push_back(p);
  // If no record exists for any local id, an Online entry built from the local identity is
  // appended.
  if (std::none_of(people.begin(), people.end(),
                   [&](const Person& p) { return is_local_user(p.id); })) {
    people.push_back(Person{local_identity.id, local_identity.display_name, local_identity.initials,
                            static_cast<std::int64_t>(local_identity.color_index),
                            PresenceStatus::Online, false});
  }
  // Sorted after that append, so the added local entry takes its place by name.
  std::stable_sort(people.begin(), people.end(), by_name_then_id);

  composer_draft = doc_read_draft(doc, current_channel);
  // The editor's text is replaced with the stored draft on every refresh.
  composer.set_text(composer_draft);
  const Channel* open = find_channel(current_channel);
  // With no open channel, the placeholder reads "Message #".
  composer.set_placeholder("Message #" + (open ? open->name : std::string()));
  composer.set_local_author(local_identity.id);

  auto key = thread_draft_key();
  // With no open thread, the thread composer gets an empty draft.
  thread_draft = key ? doc_read_draft(doc, *key) : std::string();
  thread_composer.set_text(thread_draft);
  thread_composer.set_placeholder("Reply…");
  thread_composer.set_local_author(local_identity.id);

  // A preset overrides the stored draft and puts the caret at its end; composer_draft is kept
  // equal to it.
  if (composer_preset) {
    composer.set_text(*composer_preset);
    composer.move_caret_to_end();
    composer_draft = *composer_preset;
  }

  // Runs last, after every editor's text has been set, so focus and caret redraw apply to the
  // final contents.
  update_editor_focus();
}

}  // namespace chat
