// The view model rebuilt from the document: selection fallbacks, people, drafts, names.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "doc/readers.hpp"
#include "fixture.hpp"

namespace chat {
namespace {

using testing::AppFixture;

std::vector<std::string> ids_of(const std::vector<Person>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) out.push_back(p.id);
  return out;
}

// A refresh with nothing in the document has no workspace or channel to fall back to, so the stale
// ids survive unchanged and every list stays empty.
TEST(AppRefresh, EmptyDocumentKeepsSelectionAndYieldsEmptyLists) {
  AppFixture f;
  f.app.selected_workspace = "ws_gone";
  f.app.current_workspace = "ws_gone";
  f.app.current_channel = "c_gone";
  f.refresh();
  EXPECT_EQ(f.app.current_workspace, "ws_gone");
  EXPECT_EQ(f.app.current_channel, "c_gone");
  EXPECT_TRUE(f.app.workspace_list.empty());
  EXPECT_TRUE(f.app.channel_list.empty());
  EXPECT_TRUE(f.app.message_list.empty());
  EXPECT_TRUE(f.app.voice_map.empty());
  // The placeholder is built from the current channel's name, which is empty here because "c_gone"
  // names no channel.
  EXPECT_EQ(f.app.composer.placeholder(), "Message #");
  // Only the local user, made from the identity.
  ASSERT_EQ(f.app.people.size(), 1u);
  EXPECT_EQ(f.app.people[0].id, "u_me");
  EXPECT_EQ(f.app.people[0].name, "Me Myself");
  EXPECT_EQ(f.app.people[0].color_idx, 3);
}

// Where the current workspace and channel go when what they name changes.
TEST(AppRefresh, SelectionFallbacks) {
  // archive_c_b1 comes after the wanted values, so in each row below it is the last field and not
  // part of the delete flags.
  struct Case {
    const char* name;
    std::string selected, current_ws, current_channel;
    bool delete_ws_b, delete_c_b1, only_voice_in_c;
    std::string want_ws, want_channel;
    bool archive_c_b1;
  };
  // Rows read as: name, selected, current workspace, current channel, the three flags, the wanted
  // workspace and channel, then the archive flag.
  const Case cases[] = {
      {"kept", "ws_b", "ws_b", "c_b2", false, false, false, "ws_b", "c_b2", false},
      {"workspace deleted: the selected one", "ws_c", "ws_b", "c_c1", true, false, false, "ws_c",
       "c_c1", false},
      {"workspace deleted, selected missing: the first", "ws_gone", "ws_b", "c_b1", true, false,
       false, "ws_a", "c_b1", false},
      {"channel deleted: first text channel in sidebar order", "ws_b", "ws_b", "c_b1", false, true,
       false, "ws_b", "c_b2", false},
      {"channel of another workspace: first text channel", "ws_b", "ws_b", "c_a1", false, false,
       false, "ws_b", "c_b1", false},
      {"only voice channels: unchanged", "ws_c", "ws_c", "c_a1", false, false, true, "ws_c",
       "c_a1", false},
      {"channel archived: the next text channel, as when deleted", "ws_b", "ws_b", "c_b1", false,
       false, false, "ws_b", "c_b2", true},
  };
  // Each case builds a fresh fixture, so no document state leaks from one row to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    // Order values 0, 1 and 2 make ws_a the first workspace whenever the fallback has no valid
    // selection to use.
    f.workspace("ws_a", "A", 0);
    f.workspace("ws_b", "B", 1);
    f.workspace("ws_c", "C", 2);
    f.text_channel("c_a1", "ws_a", "a-one");
    // Sidebar order is by order value, not by insertion.
    f.text_channel("c_b2", "ws_b", "b-two", 1);
    f.text_channel("c_b1", "ws_b", "b-one", 0);
    // The voice channel shares order 0 with c_b1 but never appears as a wanted channel, since only
    // text channels are fallbacks.
    f.voice_channel("c_bv", "ws_b", "b-voice", 0);
    // With only a voice channel, ws_c has no text channel to fall back to, so the "only voice
    // channels" row keeps c_a1 even though it belongs to ws_a.
    if (c.only_voice_in_c)
      f.voice_channel("c_c1", "ws_c", "c-voice");
    else
      f.text_channel("c_c1", "ws_c", "c-one");
    f.app.selected_workspace = c.selected;
    f.app.current_workspace = c.current_ws;
    f.app.current_channel = c.current_channel;
    f.refresh();  // what changes below changes while the app shows it
    // The workspace is deleted by removing its key from the root "workspaces" map. Its channels
    // stay in the document, and in the "selected missing" row the expected channel is still c_b1.
    if (c.delete_ws_b) delete_key(f.doc(), get_map(f.doc(), ROOT, "workspaces").value(), "ws_b");
    if (c.delete_c_b1) doc_delete_channel(f.doc(), "c_b1");
    if (c.archive_c_b1) doc_set_channel_archived(f.doc(), "c_b1", true);
    f.refresh();
    EXPECT_EQ(f.app.current_workspace, c.want_ws);
    EXPECT_EQ(f.app.current_channel, c.want_channel);
  }
}

// A workspace whose first channel is archived, refreshed once.
struct ArchivedFirst : AppFixture {
  // c_1 sorts first by order but is archived, so the refresh in the constructor has to pick c_2.
  ArchivedFirst() {
    workspace("ws_a", "A");
    text_channel("c_1", "ws_a", "one", 0);
    text_channel("c_2", "ws_a", "two", 1);
    doc_set_channel_archived(doc(), "c_1", true);
    app.selected_workspace = "ws_a";
    refresh();
  }
};

// An archived channel the user opened stays open through every later refresh.
TEST(AppRefresh, AnArchivedChannelOpenedStaysOpen) {
  ArchivedFirst f;
  EXPECT_EQ(f.app.current_channel, "c_2");
  // Setting the channel by hand stands for the user opening the archived channel, which the
  // fallback itself never chooses.
  f.app.current_channel = "c_1";
  // Three turns show that the kept channel holds on every refresh, not only on the first refresh
  // after it was opened.
  for (int turn = 0; turn < 3; ++turn) f.refresh();
  EXPECT_EQ(f.app.current_channel, "c_1");
}

TEST(AppRefresh, ArchivedChannelIsNotAFallback) {
  ArchivedFirst f;
  EXPECT_EQ(f.app.current_channel, "c_2");
}

// A person is shown as the document has them while their program is live, offline otherwise,
// and out of every call; the local user is always live, and without members (no word from the
// links at all) the document stands as it is.
TEST(AppRefresh, StatusesAndCallsFollowWhoIsLive) {
  using Live = std::optional<std::set<std::string>>;
  // live is the set of reachable members. nullopt means there is no member information at all,
  // while an empty set means members exist but none was reached.
  struct Case {
    const char* name;
    Live live;
    std::vector<std::string> online;  // of the people, by id
    std::vector<std::string> in_call;
  };
  // u_me appears in every expected list because the local user counts as live even when the set is
  // empty or leaves them out.
  const Case cases[] = {
      {"no members", std::nullopt, {"u_b", "u_c", "u_me"}, {"u_b", "u_c", "u_me"}},
      {"nobody reached", Live{std::set<std::string>{}}, {"u_me"}, {"u_me"}},
      {"b reached", Live{std::set<std::string>{"u_b"}}, {"u_b", "u_me"}, {"u_b", "u_me"}},
      {"both reached", Live{std::set<std::string>{"u_b", "u_c"}}, {"u_b", "u_c", "u_me"},
       {"u_b", "u_c", "u_me"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.workspace("ws_a", "A");
    f.text_channel("c_1", "ws_a", "one");
    f.voice_channel("c_v", "ws_a", "voice", 1);
    f.user("u_me", "Me");
    f.user("u_b", "Bo");
    f.user("u_c", "Cy");
    // u_d is written straight into the document as do-not-disturb and takes part only through
    // message m_1 below, so only the status check further down covers them.
    doc_write_user(f.doc(), "u_d", "Di", "D", 0, PresenceStatus::Dnd);
    f.message("c_1", "m_1", "u_d");
    // All three join the call, so any expected participant list shorter than three shows people
    // being filtered out by liveness.
    for (const char* u : {"u_me", "u_b", "u_c"}) doc_join_call(f.doc(), "c_v", u);
    f.app.selected_workspace = "ws_a";
    f.state.set_live_users(c.live);
    // The heads are captured before the refresh so the check below can show that refresh leaves
    // the document untouched.
    const auto heads = f.doc().get_heads();
    f.refresh();
    std::vector<std::string> online, in_call;
    for (const auto& p : f.app.people)
      if (p.status == PresenceStatus::Online) online.push_back(p.id);
    for (const auto& p : f.app.voice_participants("c_v")) in_call.push_back(p.user);
    std::sort(online.begin(), online.end());
    std::sort(in_call.begin(), in_call.end());
    EXPECT_EQ(online, c.online);
    EXPECT_EQ(in_call, c.in_call);
    // Someone do-not-disturb keeps it while live, and is offline when not.
    const Person* d = f.app.find_person("u_d");
    ASSERT_TRUE(d);
    // The optional is true whenever it holds a set, even an empty one, so "nobody reached" expects
    // u_d to be Offline, and only "no members" keeps Dnd.
    EXPECT_EQ(d->status, c.live ? PresenceStatus::Offline : PresenceStatus::Dnd);
    EXPECT_EQ(f.doc().get_heads(), heads);  // read only
  }
}

TEST(AppRefresh, LocalUserInPeopleExactlyOnce) {
  // The four combinations cover the local user absent from the document or present, and having
  // written or not. Each must yield exactly one u_me, with no duplicate coming from both the
  // identity and the document.
  for (bool in_doc : {false, true}) {
    for (bool wrote : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "in_doc=" << in_doc << " wrote=" << wrote);
      AppFixture f;
      f.workspace("ws_a", "A");
      f.text_channel("c_1", "ws_a", "one");
      f.user("u_zed", "Zed");
      f.user("u_amy", "Amy");
      if (in_doc) f.user("u_me", "Me From Doc");
      f.message("c_1", "m_1", "u_zed");
      if (wrote) f.message("c_1", "m_2", "u_me");
      f.app.selected_workspace = "ws_a";
      f.refresh();
      auto ids = ids_of(f.app.people);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "u_me"), 1);
      // Amy never took part: not a person of this workspace.
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "u_amy"), 0);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "u_zed"), 1);
    }
  }
}

TEST(AppRefresh, PeopleFromAuthorsReactionsMentionsAndCallsSortedByNameThenId) {
  AppFixture f;
  f.workspace("ws_a", "A");
  f.workspace("ws_b", "B", 1);
  f.text_channel("c_1", "ws_a", "one");
  f.text_channel("c_2", "ws_a", "two", 1);
  f.voice_channel("c_v", "ws_a", "voice", 2);
  f.text_channel("c_other", "ws_b", "other");
  // u_a1 and u_a2 share the name "Al" so that the id breaks the tie between them.
  for (auto [id, name] : {std::pair{"u_b", "Bo"},
                          {"u_a2", "Al"},
                          {"u_a1", "Al"},
                          {"u_r", "Ray"},
                          {"u_m", "Mo"},
                          {"u_c", "Cy"},
                          {"u_x", "Xi"}})
    f.user(id, name);
  f.message("c_1", "m_1", "u_b");
  // Reacting counts as taking part: u_r never writes a message but is still expected among the
  // people.
  doc_add_reaction(f.doc(), "c_1", "m_1", "👍", "u_r");
  Message mentioning;
  mentioning.author = "u_a2";
  mentioning.text = "@Mo look";
  // u_m takes part only by being mentioned in u_a2's message.
  mentioning.mentions = {Mention{"u_m", 0, 3, false}};
  doc_insert_message(f.doc(), "c_2", "m_2", mentioning);
  f.message("c_2", "m_3", "u_a1");
  doc_join_call(f.doc(), "c_v", "u_c");
  f.message("c_other", "m_4", "u_x");  // another workspace
  f.app.selected_workspace = "ws_a";
  f.refresh();
  // Sorted by name, "Al"(u_a1), "Al"(u_a2), "Bo", "Cy", the local "Me Myself", "Mo", "Ray". u_me
  // comes before u_m because "Me…" sorts before "Mo". u_x is absent because it wrote only in ws_b.
  EXPECT_EQ(ids_of(f.app.people),
            (std::vector<std::string>{"u_a1", "u_a2", "u_b", "u_c", "u_me", "u_m", "u_r"}));
  // Only c_v has participants, so the map holds a single entry. A channel with no entry, as
  // checked next, yields an empty list.
  ASSERT_EQ(f.app.voice_map.size(), 1u);
  EXPECT_EQ(f.app.voice_map.at("c_v").at(0).user, "u_c");
  EXPECT_TRUE(f.app.voice_participants("c_none").empty());
  EXPECT_TRUE(f.app.has_other_people());
}

TEST(AppRefresh, MessagesUnreadCountsAndAllMessages) {
  AppFixture f;
  f.workspace("ws_a", "A");
  f.text_channel("c_1", "ws_a", "one", 0);
  f.text_channel("c_2", "ws_a", "two", 1);
  f.message("c_1", "m_1", "u_x");
  f.message("c_2", "m_2", "u_x");
  f.message("c_2", "m_3", "u_x");
  // c_2 holds two top-level messages and one reply. With the read mark at 1, the expected unread
  // count of 1 shows the reply is not counted.
  f.message("c_2", "m_4", "u_x", "reply", "m_3");  // replies are not unread
  doc_mark_read(f.doc(), "c_2", "u_me", 1);
  f.app.selected_workspace = "ws_a";
  f.refresh();
  // With no channel chosen, the lowest-ordered text channel c_1 becomes current.
  EXPECT_EQ(f.app.current_channel, "c_1");
  ASSERT_EQ(f.app.message_list.size(), 1u);
  // all_messages spans every channel (four messages), while message_list holds only the current
  // channel's single message.
  EXPECT_EQ(f.app.all_messages.size(), 4u);
  EXPECT_EQ(f.app.find_channel("c_1")->unread, 0u);
  EXPECT_EQ(f.app.find_channel("c_2")->unread, 1u);
  EXPECT_NE(f.app.find_message("m_1"), nullptr);
  // find_message searches only the current channel's messages, so m_2 in c_2 is not found.
  EXPECT_EQ(f.app.find_message("m_2"), nullptr);  // current channel only
}

TEST(AppRefresh, DraftsGoToTheirComposers) {
  AppFixture f;
  f.workspace("ws_a", "A");
  f.text_channel("c_1", "ws_a", "design");
  f.message("c_1", "m_root", "u_x");
  // Drafts live in the local state, not the shared document. A thread draft's key is the channel
  // id, "::t::" and the root message id.
  doc_set_draft(f.state.local(), "c_1", "channel draft");
  doc_set_draft(f.state.local(), "c_1::t::m_root", "thread draft");
  f.app.selected_workspace = "ws_a";
  f.refresh();
  EXPECT_EQ(f.app.composer.text(), "channel draft");
  EXPECT_EQ(f.app.composer.placeholder(), "Message #design");
  EXPECT_EQ(f.app.composer.local_author(), "u_me");
  // Without an open thread, the thread draft stays empty and there is no thread draft key, even
  // though one is stored.
  EXPECT_EQ(f.app.thread_draft, "");
  EXPECT_FALSE(f.app.thread_draft_key());

  // Opening the thread makes the next refresh load the stored thread draft, while the channel
  // composer keeps its own draft.
  f.app.open_thread = "m_root";
  f.refresh();
  EXPECT_EQ(f.app.thread_draft_key(), "c_1::t::m_root");
  EXPECT_EQ(f.app.thread_composer.text(), "thread draft");
  EXPECT_EQ(f.app.thread_composer.placeholder(), "Reply…");
  EXPECT_EQ(f.app.composer.text(), "channel draft");

  // A preset wins over the stored draft and stays set.
  f.app.composer_preset = "preset text";
  f.refresh();
  EXPECT_EQ(f.app.composer.text(), "preset text");
  // The caret sits at the end of the preset: "preset text" is 11 characters long.
  EXPECT_EQ(f.app.composer.caret(), 11u);
  EXPECT_EQ(f.app.composer_draft, "preset text");
  // The preset is not used up: a second refresh still shows it rather than the stored draft.
  f.refresh();
  EXPECT_EQ(f.app.composer.text(), "preset text");
}

TEST(AppRefresh, PersonDisplayNames) {
  AppFixture f;
  f.user("u_named", "Nadia");
  f.user("u_blank", "   ");
  f.user("u_self_named", "u_self_named");
  // An alias marks an older id as the local user, so it is also shown as "You".
  f.app.local_aliases = {"u_old_me"};
  f.refresh();
  // A blank name, or one equal to the id, falls back to "Someone (…)". By these rows, that is the
  // part of the id before the first '@' or ':', cut to four characters ("ünïc" shows characters,
  // not bytes), or the whole id when that part is empty.
  const std::pair<std::string, std::string> cases[] = {
      {"u_me", "You"},
      {"u_old_me", "You"},
      {"u_named", "Nadia"},
      {"u_blank", "Someone (u_bl)"},
      {"u_self_named", "Someone (u_se)"},
      {"abcdefgh@example.org", "Someone (abcd)"},
      {"ab@x", "Someone (ab)"},
      {"ünïcødé:srv", "Someone (ünïc)"},
      {":server.example", "Someone (:server.example)"},
      {"@who", "Someone (@who)"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(f.app.person_display_name(id), want) << id;
}

TEST(AppRefresh, PresenceNamesComeFirst) {
  AppFixture f;
  f.user("u_a", "Doc Name");
  f.refresh();
  // The presence context carries a new local id and name, which sync_presence takes over as the
  // local identity.
  vesk_ui::presence::PresenceCtx presence(std::string("u_new_me"), std::string("Ada Lovelace"));
  // Live names are trimmed and win over the document name. A blank live name for u_b, who is not
  // in the document, falls back to the bare id.
  presence.set_user("u_a", {"  Live Name ", std::nullopt});
  presence.set_user("u_b", {"   ", std::nullopt});
  f.app.sync_presence(presence);
  EXPECT_EQ(f.app.name_for_user("u_a"), "Live Name");
  EXPECT_EQ(f.app.name_for_user("u_b"), "u_b");
  EXPECT_EQ(f.app.local_identity.id, "u_new_me");
  // The previous local id u_me becomes an alias, so is_local_user still accepts it.
  EXPECT_EQ(f.app.local_aliases, (std::vector<std::string>{"u_me"}));
  EXPECT_EQ(f.app.local_identity.display_name, "Ada Lovelace");
  // The initials come from the first letters of "Ada" and "Lovelace".
  EXPECT_EQ(f.app.local_identity.initials, "AL");
  EXPECT_TRUE(f.app.is_local_user("u_me"));
  // The same presence again adds no second alias.
  f.app.sync_presence(presence);
  EXPECT_EQ(f.app.local_aliases.size(), 1u);
}

TEST(AppRefresh, EditorFocusFirstMatchWins) {
  // Rows check the precedence: the rename field beats the edit field, which beats the thread
  // composer. The thread composer wins only when thread focus is set and a thread is open;
  // otherwise the main composer takes focus.
  struct Case {
    bool rename, editing, thread_focus, thread_open;
    int want;  // 0 composer, 1 thread composer, 2 edit field, 3 rename field
  };
  const Case cases[] = {
      {true, true, true, true, 3},    {false, true, true, true, 2},   {false, false, true, true, 1},
      {false, false, true, false, 0}, {false, false, false, true, 0},
  };
  for (const auto& c : cases) {
    AppFixture f;
    // Giving both composers a selection first lets the loop check that each editor left unfocused
    // drops its selection.
    f.app.composer.select(0, 0);
    f.app.thread_composer.select(0, 0);
    if (c.rename) f.app.rename_target = RenameTarget{RenameTarget::Kind::Channel, "c_1"};
    if (c.editing) f.app.edited_message = "m_1";
    f.app.thread_focus = c.thread_focus;
    if (c.thread_open) f.app.open_thread = "m_1";
    f.app.update_editor_focus();
    TextInput* editors[] = {&f.app.composer, &f.app.thread_composer, &f.app.edit_field,
                            &f.app.rename_field};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(editors[i]->focused(), i == c.want) << "editor " << i << " case " << c.want;
      if (i != c.want) {
        EXPECT_FALSE(editors[i]->selection());
      }
    }
  }
}

}  // namespace
}  // namespace chat
