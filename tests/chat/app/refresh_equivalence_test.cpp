// The refresh that reads only what changed gives, after every step of a long random session,
// exactly what reading the whole document afresh gives: every field the refresh sets, the unread
// counts and read markers the turn uses, and the message id rule's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/chat_app.hpp"
#include "doc/apply.hpp"
#include "doc/drafts.hpp"
#include "doc/readers.hpp"
#include "doc/rules.hpp"
#include "doc/seed.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

// The refresh as a plain full read of the document: every collection, every channel's messages,
// unread counts, call members and drafts read afresh.
void full_refresh(ChatApp& app, const Document& doc, const DraftStore& drafts,
                  std::vector<Message>& all_messages) {
  // The channel list of the refresh before decides whether the open channel was archived since.
  const Channel* before = app.find_channel(app.current_channel);
  // Read before channel_list is replaced below, so the answer comes from the previous refresh's
  // list.
  const bool was_unarchived = before && !before->archived;
  app.workspace_list = doc_read_workspaces(doc);
  app.channel_list = doc_read_channels(doc);
  app.category_list = doc_read_categories(doc);
  if (!app.workspace_list.empty()) {
    auto has = [&](std::string_view id) {
      return std::any_of(app.workspace_list.begin(), app.workspace_list.end(),
                         [&](const Workspace& w) { return w.id == id; });
    };
    // Example: current "ws_gone" is missing and selected "ws_acme" exists, so current becomes
    // ws_acme. If neither exists, the first listed workspace is used.
    if (!has(app.current_workspace))
      app.current_workspace =
          has(app.selected_workspace) ? app.selected_workspace : app.workspace_list.front().id;
  }
  const Channel* current = app.find_channel(app.current_channel);
  // The open channel moves to the first text channel in sorted order in three cases: it is gone,
  // it is in another workspace, or it was archived since the last refresh. A channel that was
  // already archived stays open. With no text channel, current_channel is left as it is.
  if (!current || current->workspace != app.selected_workspace ||
      (current->archived && was_unarchived)) {
    for (const auto& c : app.sorted_channels()) {
      if (c.kind == ChannelKind::Text) {
        app.current_channel = c.id;
        break;
      }
    }
  }
  // The open channel counts as fully read. Every other channel's count is taken for the local id.
  for (auto& c : app.channel_list)
    c.unread =
        c.id == app.current_channel ? 0 : doc_unread_count(doc, c.id, app.local_identity.id);
  app.message_list = doc_read_messages(doc, app.current_channel);
  all_messages = all_channel_messages(doc, app.channel_list);
  app.user_list = doc_read_people(doc);
  app.voice_map.clear();
  for (const auto& c : app.channel_list) {
    if (c.workspace != app.selected_workspace || c.kind != ChannelKind::Voice) continue;
    auto members = doc_read_call_participants(doc, c.id);
    if (!members.empty()) app.voice_map[c.id] = std::move(members);
  }
  // Only people seen in the selected workspace are listed: the local id and aliases, plus authors,
  // reactors, mentioned users and call members of that workspace's channels.
  std::set<std::string, std::less<>> ids{app.local_identity.id};
  ids.insert(app.local_aliases.begin(), app.local_aliases.end());
  std::set<std::string_view> workspace_channels;
  for (const auto& c : app.channel_list)
    if (c.workspace == app.selected_workspace) workspace_channels.insert(c.id);
  for (const auto& m : all_messages) {
    if (workspace_channels.contains(m.channel)) {
      ids.insert(m.author);
      for (const auto& r : m.reactions) ids.insert(r.users.begin(), r.users.end());
      for (const auto& mention : m.mentions) ids.insert(mention.user);
    }
  }
  for (const auto& [channel, members] : app.voice_map)
    for (const auto& p : members) ids.insert(p.user);
  app.people.clear();
  for (const auto& p : app.user_list)
    if (ids.contains(p.id)) app.people.push_back(p);
  // If the document holds no record for the local user, one is built from local_identity and
  // marked Online, so the list always holds the user.
  if (std::none_of(app.people.begin(), app.people.end(),
                   [&](const Person& p) { return app.is_local_user(p.id); })) {
    const auto& me = app.local_identity;
    app.people.push_back(Person{me.id, me.display_name, me.initials,
                                static_cast<std::int64_t>(me.color_index), PresenceStatus::Online,
                                false});
  }
  // Ordered by name, with id breaking ties between equal names.
  std::stable_sort(app.people.begin(), app.people.end(), [](const Person& a, const Person& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  app.composer_draft = doc_read_draft(drafts, app.current_channel);
  auto key = app.thread_draft_key();
  app.thread_draft = key ? doc_read_draft(drafts, *key) : std::string();
  // A preset replaces the stored channel draft; it is applied after the draft has been read.
  if (app.composer_preset) app.composer_draft = *app.composer_preset;
}

// Drives one random session. state_ holds the document and the local drafts, peer_ is a fork that
// is merged both ways, and app_ is refreshed incrementally. The three vectors at the end hold the
// last full read, and they choose the targets of later steps.
class Session {
 public:
  explicit Session(unsigned seed) : rng_(seed) {
    seed_demo_data(doc());
    doc().commit();
    // Forked after seeding and committing, so both copies share that history and later merges
    // carry only new changes.
    peer_ = doc().fork();
    app_.local_identity = default_local_person();
    app_.selected_workspace = "ws_acme";
  }

  Document& doc() { return state_.document(); }

  // Rolls 0–9: the peer acts one to three times, then merges into the document. Rolls 10–12: the
  // document merges into the peer. Rolls 13–22 change the selection, 23–32 write a draft, and the
  // remaining 67 act locally, one in four of them as u_theo.
  void step() {
    const int roll = pick(100);
    if (roll < 10) {
      // A second actor works on its own copy; its changes arrive in one merge.
      for (int i = 1 + pick(3); i > 0; --i) act(peer_, "u_mara");
      ASSERT_TRUE(doc().merge(peer_).has_value());
    } else if (roll < 13) {
      ASSERT_TRUE(peer_.merge(doc()).has_value());
    } else if (roll < 23) {
      change_selection();
    } else if (roll < 33) {
      write_draft();
    } else {
      act(doc(), pick(4) == 0 ? "u_theo" : std::string(demo::kLocalUser));
    }
  }

  // The incremental refresh against the full read, field by field.
  void check(int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ChatApp full;
    full.local_identity = app_.local_identity;
    full.local_aliases = app_.local_aliases;
    full.selected_workspace = app_.selected_workspace;
    full.current_workspace = app_.current_workspace;
    full.current_channel = app_.current_channel;
    full.open_thread = app_.open_thread;
    full.composer_preset = app_.composer_preset;
    // The full read starts from app_'s channel list before this refresh, because full_refresh
    // judges "archived since" against the previous list.
    full.channel_list = app_.channel_list;
    std::vector<Message> all;
    // The full read runs first, because every field copied above must be app_'s state from before
    // its own refresh.
    full_refresh(full, doc(), state_.local(), all);
    app_.refresh_from_document(state_);

    ASSERT_EQ(app_.workspace_list, full.workspace_list);
    ASSERT_EQ(app_.category_list, full.category_list);
    ASSERT_EQ(app_.channel_list, full.channel_list);
    ASSERT_EQ(app_.current_workspace, full.current_workspace);
    ASSERT_EQ(app_.current_channel, full.current_channel);
    ASSERT_EQ(app_.message_list, full.message_list);
    ASSERT_EQ(app_.all_messages.to_vector(), all);
    // all_messages' reported size must agree with the elements it actually yields.
    ASSERT_EQ(app_.all_messages.size(), app_.all_messages.to_vector().size());
    ASSERT_EQ(app_.user_list, full.user_list);
    ASSERT_EQ(app_.voice_map, full.voice_map);
    ASSERT_EQ(app_.people, full.people);
    ASSERT_EQ(app_.composer_draft, full.composer_draft);
    ASSERT_EQ(app_.thread_draft, full.thread_draft);
    // The composer widgets must carry the same text as the drafts the refresh set.
    ASSERT_EQ(app_.composer.text(), full.composer_draft);
    ASSERT_EQ(app_.thread_composer.text(), full.thread_draft);
    const Channel* open = full.find_channel(full.current_channel);
    // Expects just "Message #" when the open channel does not exist.
    ASSERT_EQ(app_.composer.placeholder(), "Message #" + (open ? open->name : std::string()));

    // What the read-marker step of the turn uses.
    ASSERT_EQ(app_.top_level_count(doc(), app_.current_channel),
              doc_count_top_level_messages(doc(), app_.current_channel));
    ASSERT_EQ(app_.local_read_marker(doc(), app_.current_channel),
              doc_read_marker(doc(), app_.current_channel, app_.local_identity.id));

    // The id rule's answers: ids in use, deleted ones and one never used.
    std::vector<std::string> probe = {step % 2 == 0 ? "m_never_used" : ""};
    for (int i = 0; i < 2 && !sent_.empty(); ++i) probe.push_back(sent_[pick(sent_.size())]);
    for (const auto& id : probe) {
      ASSERT_EQ(doc_message_id_exists(doc(), id), doc_message_id_exists_by_scan(doc(), id)) << id;
      // Every eighth step the peer's copy is checked too; it gets the local changes only through
      // merges.
      if (step % 8 == 0) {
        ASSERT_EQ(doc_message_id_exists(peer_, id), doc_message_id_exists_by_scan(peer_, id))
            << id;
      }
    }
    // The targets for the next steps come from the full read, so they do not depend on the refresh
    // under test.
    messages_ = full.message_list;
    channels_ = full.channel_list;
    workspaces_ = full.workspace_list;
  }

 private:
  // The remainder of n, so n must not be zero. Callers check that a vector is non-empty before
  // any() picks from it.
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::string some_channel() {
    // One time in twenty, and whenever no channel is known, an id that names no channel, so
    // actions on missing channels are exercised.
    if (channels_.empty() || pick(20) == 0) return "c_nowhere";
    return any(channels_).id;
  }
  // A message of the open channel (the one the test last saw), or an id that may be gone.
  std::pair<std::string, std::string> some_message() {
    // Five times in six this is a message last seen in the open channel. Otherwise it is a sent id
    // under a random channel, which may not match, or "m_none".
    if (!messages_.empty() && pick(6) != 0) {
      const auto& m = any(messages_);
      return {m.channel, m.id};
    }
    if (!sent_.empty()) return {some_channel(), any(sent_)};
    return {some_channel(), "m_none"};
  }

  void act(Document& doc, const std::string& user) {
    namespace a = chat_action;
    static const std::vector<std::string> emoji = {"👍", "🎉", "🔥"};
    static const std::vector<std::string> users = {"u_me", "u_mara", "u_theo", "u_ghost"};
    auto apply = [&](auto action) { (void)apply_chat_action(ChatAction{std::move(action)}, doc); };
    // 0–5 send (30%), 6–7 edit, 8–9 delete, 10–11 add a reaction, 12 remove one, 13 pin, 14 a
    // channel change, 15–16 mark read, 17–18 a call change, 19 write a user.
    const int kind = pick(20);
    if (kind < 6) {
      a::SendMessage send;
      // Three times in four this is the open channel (the channel of messages_[0]); otherwise it
      // is any channel, possibly one that does not exist.
      send.channel = pick(4) == 0 ? some_channel() : (messages_.empty() ? some_channel()
                                                                         : messages_[0].channel);
      // Now and then an id already used, here or elsewhere.
      send.id = (!sent_.empty() && pick(8) == 0) ? any(sent_)
                                                 : "m_" + std::to_string(next_id_++);
      send.author = pick(3) == 0 ? any(users) : user;
      send.ts = 1782471840 + next_id_;
      send.text = "Pushed the call overlay mock, the grid reads calmer " + send.id;
      if (!messages_.empty() && pick(4) == 0) send.parent = any(messages_).id;
      if (pick(5) == 0) send.mentions = {Mention{.user = any(users), .start = 0, .len = 4}};
      // Reused ids are recorded again, so sent_ can hold duplicates.
      sent_.push_back(send.id);
      apply(send);
    } else if (kind < 8) {
      auto [channel, id] = some_message();
      // Braced initializers are evaluated left to right. With next_id_ at 5, the text is "edited
      // 5" and the timestamp is 6.
      apply(a::EditMessage{channel, id, "edited " + std::to_string(next_id_++), next_id_});
    } else if (kind < 10) {
      auto [channel, id] = some_message();
      apply(a::DeleteMessage{channel, id});
    } else if (kind < 12) {
      auto [channel, id] = some_message();
      apply(a::AddReaction{channel, id, any(emoji), any(users)});
    } else if (kind < 13) {
      auto [channel, id] = some_message();
      apply(a::RemoveReaction{channel, id, any(emoji), any(users)});
    } else if (kind < 14) {
      auto [channel, id] = some_message();
      apply(a::PinMessage{channel, id, pick(2) == 0});
    } else if (kind < 15) {
      const int what = pick(6);
      const std::string channel = some_channel();
      if (what == 0) apply(a::RenameChannel{channel, "renamed-" + std::to_string(next_id_++)});
      if (what == 1) apply(a::ReorderChannel{channel, pick(2) == 0});
      if (what == 2) apply(a::ArchiveChannel{channel, pick(2) == 0});
      if (what == 3)
        apply(a::CreateChannel{workspaces_.empty() ? "ws_acme" : any(workspaces_).id, "",
                               "c_new" + std::to_string(next_id_++), "new",
                               pick(3) == 0 ? ChannelKind::Voice : ChannelKind::Text});
      // Deleting a channel is rarer still: one in four of this branch's share.
      if (what == 4 && pick(4) == 0) apply(a::DeleteChannel{channel});
      if (what == 5) apply(a::SetCategoryCollapsed{"cat_acme_text", pick(2) == 0});
    } else if (kind < 17) {
      // The marker ranges from -1 to 10.
      apply(a::MarkRead{some_channel(), pick(3) == 0 ? any(users) : std::string(demo::kLocalUser),
                        pick(12) - 1});
    } else if (kind < 19) {
      const std::string channel = pick(2) == 0 ? "c_huddle" : some_channel();
      const std::string member = any(users);
      const int what = pick(4);
      if (what == 0) apply(a::JoinCall{channel, member});
      if (what == 1) apply(a::LeaveCall{channel, member});
      if (what == 2) apply(a::SetCallState{channel, member, pick(2) == 0, pick(2) == 0, false, false});
      if (what == 3) apply(a::SetCallTicket{channel, member, pick(2) == 0 ? "" : "ticket"});
    } else {
      // Writes the user record directly, not through a chat action.
      doc_write_user(doc, any(users), "Name " + std::to_string(pick(5)), "N", pick(4),
                     PresenceStatus::Idle);
    }
  }

  void write_draft() {
    std::string key = app_.current_channel;
    // With a thread open, half the drafts go under the thread's key instead of the channel's.
    if (app_.open_thread && pick(2) == 0) key = *app_.thread_draft_key();
    if (pick(4) == 0) {
      doc_clear_draft(state_.local(), key);
    } else {
      doc_set_draft(state_.local(), key, "typing " + std::string(static_cast<std::size_t>(pick(8)), 'x'));
    }
  }

  void change_selection() {
    const int what = pick(5);
    if (what == 0 && !workspaces_.empty()) app_.selected_workspace = any(workspaces_).id;
    // "ws_gone" is not a known workspace, which exercises the fallback in full_refresh.
    if (what == 1) app_.selected_workspace = pick(2) == 0 ? "ws_gone" : "ws_vesk";
    if (what == 2 && !channels_.empty()) app_.current_channel = any(channels_).id;
    if (what == 3) {
      if (messages_.empty() || pick(3) == 0)
        app_.open_thread.reset();
      else
        app_.open_thread = any(messages_).id;
    }
    if (what == 4) {
      if (app_.composer_preset)
        app_.composer_preset.reset();
      else
        app_.composer_preset = "preset";
    }
  }

  vesk_ui::state::State state_;
  Document peer_;
  ChatApp app_;
  std::mt19937 rng_;
  int next_id_ = 0;
  std::vector<std::string> sent_;
  std::vector<Message> messages_;
  std::vector<Channel> channels_;
  std::vector<Workspace> workspaces_;
};

// Several seeded sessions of a few hundred steps each: together a few thousand steps, run side by
// side by ctest.
class RefreshEquivalence : public ::testing::TestWithParam<unsigned> {};

// 600 steps for each seed. An ASSERT inside step or check only returns from that helper, so
// HasFatalFailure is checked to end the test at the first failing step.
TEST_P(RefreshEquivalence, RandomSessionMatchesAFullRead) {
  Session session(GetParam());
  session.check(0);
  for (int step = 1; step <= 600; ++step) {
    session.step();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    session.check(step);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Five seeds of 600 steps each, 3000 checked steps in all.
INSTANTIATE_TEST_SUITE_P(Seeds, RefreshEquivalence, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace chat
