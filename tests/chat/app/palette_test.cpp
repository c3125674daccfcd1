// The host's palette and the desktop's search over the real ChatApp: its search provider, its
// resource tree, its decoder for chat actions and its operations. The desktop's search is asked
// over a private session bus, as the desktop would ask it.
#include <gio/gio.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "actions/dispatch.hpp"
#include "app/input/app_resources.hpp"
#include "app/input/commands.hpp"
#include "attachments/attachments.hpp"
#include "automerge/storage.hpp"
#include "common/scoped_env.hpp"
#include "doc/readers.hpp"
#include "fixture.hpp"
#include "private_bus.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/desktop_search/desktop_search.hpp"
#include "vesk_ui/palette/palette.hpp"

namespace chat {
namespace {

using vesk_ui::widget::KeyEvent;
using vesk_ui::widget::NamedKey;

// Fixture over the real ChatApp. The constructor registers the chat action kind, seeds two
// workspaces, two channels, two users and three messages (m_3 is a reply to m_2), selects ws_a and
// syncs once. The helpers then drive the palette only as a user would, through key and text
// events. For its asynchronous answers they call before_turn themselves in short polling loops.
struct PaletteSetup : testing::AppFixture {
  vesk_actions::ActionRegistry registry;
  // The palette is given a callback that does nothing; its work is moved forward only by the
  // before_turn calls in the helpers below.
  vesk_ui::palette::Palette palette{[] {}};

  PaletteSetup() {
    // The asker is u_me. That is why later tests may edit or delete m_3, which u_me wrote, while
    // neither action is offered for Ann's m_2. The registry has to be attached to the state before
    // any palette action runs.
    register_chat_action_kind(registry, Asker{{"u_me"}});
    state.set_action_registry(&registry);
    workspace("ws_a", "Acme");
    workspace("ws_b", "Beta", 1);
    text_channel("c_general", "ws_a", "general");
    text_channel("c_stash", "ws_b", "stash");
    user("u_me", "Me Myself");
    user("u_ann", "Ann Lee");
    message("c_general", "m_1", "u_me", "good morning");
    message("c_stash", "m_2", "u_ann", "the needle in a haystack");
    // The last argument makes m_3 a reply to m_2; FindsAMessageAndRevealsItInItsChannel relies on
    // this when it expects the thread m_2 to open.
    message("c_stash", "m_3", "u_me", "a reply about the needle", "m_2");
    // After this first sync the current channel is c_general, which ShowsTheChatsRefusal checks is
    // left untouched by a refused choice.
    app.selected_workspace = "ws_a";
    app.sync(state);
  }
  // Every key goes straight to handle_event with the app and state, so anything an action does
  // lands in this fixture's own document.
  void key(KeyEvent k, vesk_ui::widget::Modifiers mods = 0) {
    palette.handle_event(vesk_ui::widget::Event{std::move(k)}, mods, app, state, 1.0);
  }
  void enter() { key(KeyEvent{NamedKey::Enter, "", true}); }
  void type(std::string text) {
    palette.handle_event(vesk_ui::widget::Event{vesk_ui::widget::TextEvent{std::move(text)}}, 0,
                         app, state, 1.0);
  }
  // Opens the palette with Ctrl+K, types `query` and waits for its search answer.
  void ask(std::string query) {
    // Ctrl+K is sent as text "k" with the control modifier and no named key; the assertion fails
    // the test at once if the palette did not open.
    key(KeyEvent{std::nullopt, "k", true}, vesk_ui::widget::kControl);
    ASSERT_TRUE(palette.is_open());
    type(std::move(query));
    // Polls at most 1000 times, 2 ms apart (about 2 s). Each pass calls before_turn, which is
    // where the search answer is taken up. If the limit runs out, the caller goes on with whatever
    // entries are there.
    for (int i = 0; i < 1000 && palette.searching(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      palette.before_turn(app, state);
    }
  }
  // Returns a pointer into app.channel_list, or nullptr when the id is not listed. Callers look it
  // up again after each sync rather than keeping it.
  const Channel* channel(std::string_view id) {
    for (const auto& c : app.channel_list)
      if (c.id == id) return &c;
    return nullptr;
  }
  // Titles in model order, for comparisons that need only the visible text.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& e : palette.model().entries()) out.push_back(e.title);
    return out;
  }
  // Moves the choice down to the first row titled `title` at or after the chosen one.
  bool choose_row(std::string_view title, bool under_hit) {
    // Only ever moves down, at most 64 steps, so a matching row above the current choice is never
    // found. It stops with false when nothing is selected, or when ArrowDown leaves the selection
    // where it was, which means the end of the list.
    for (int guard = 0; guard < 64; ++guard) {
      const auto* e = palette.model().selected_entry();
      if (!e) return false;
      // Both title and under_hit must match. This tells apart rows that share a title, such as a
      // hit's own "Reveal message" and the one listed under its reaction group.
      if (e->title == title && e->under_hit == under_hit) return true;
      const auto before = palette.model().selected();
      key(KeyEvent{NamedKey::ArrowDown, "", true});
      if (palette.model().selected() == before) return false;
    }
    return false;
  }
  // Takes turns as the host does until the Effect that ran has its answer.
  void finish_effect() {
    // At most 2500 passes, 2 ms apart (about 5 s). Each pass syncs the app before before_turn, as
    // the host's turn does, so the effect's answer is read against a current app.
    for (int i = 0; i < 2500 && palette.effect_pending(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      app.sync(state);
      palette.before_turn(app, state);
    }
  }
  // The change messages of the document since `mark`, in order.
  std::vector<std::string> changes_since(const std::vector<automerge::ChangeHash>& mark) {
    std::vector<std::string> out;
    // get_changes returns encoded change bytes. Each one is split into chunks, and undecodable
    // chunks are skipped. Changes without a message are dropped, so they never show up in the
    // comparisons built on this list.
    for (const auto& bytes : doc().get_changes(mark)) {
      auto chunks = automerge::storage::split_chunks(bytes);
      if (!chunks) continue;
      for (const auto& chunk : *chunks)
        if (auto change = automerge::storage::decode_change(chunk.data); change && change->message)
          out.push_back(*change->message);
    }
    return out;
  }
  // Re-reads the channel into the member `read` and returns a pointer into it. The pointer stays
  // valid only until the next call replaces that vector.
  const Message* doc_message(std::string_view channel, std::string_view id) {
    read = doc_read_messages(doc(), channel);
    for (const auto& m : read)
      if (m.id == id) return &m;
    return nullptr;
  }
  // Backing storage for the pointers doc_message hands out.
  std::vector<Message> read;
};

// Adds ::testing::Test to the setup so TEST_F can use it; each test gets a freshly seeded fixture.
struct PaletteOverChat : ::testing::Test, PaletteSetup {};

TEST_F(PaletteOverChat, AChosenMessageHitListsItsResourcesActions) {
  // Ann's reaction is added before the search, so the hit carries a reaction group ("👍 · 1") whose
  // actions are listed under it.
  doc_add_reaction(doc(), "c_stash", "m_2", "👍", "u_ann");
  app.sync(state);
  ask("haystack");
  const auto& entries = palette.model().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].kind, vesk_ui::palette::Entry::Kind::Hit);
  std::vector<std::string> under;
  for (const auto& e : entries)
    if (e.under_hit) under.push_back(e.title + " | " + e.subtitle);
  // The message's own actions, then its reaction group's: what the resource tree defines. Ann's
  // words are hers to edit or delete, so neither is offered here.
  EXPECT_EQ(under, (std::vector<std::string>{
                       "Reveal message | Ann Lee: the needle in a haystack",
                       "Add reaction | Ann Lee: the needle in a haystack",
                       "Pin message | Ann Lee: the needle in a haystack",
                       "Reveal message | 👍 · 1",
                       "Add my reaction | 👍 · 1",
                   }));

  // Its reveal runs as the hit does.
  ASSERT_TRUE(choose_row("Reveal message", true));
  // Enter on the message's own Reveal row closes the palette and navigates exactly as choosing the
  // hit would, switching to c_stash and revealing m_2.
  enter();
  EXPECT_FALSE(palette.is_open());
  EXPECT_EQ(app.current_channel, "c_stash");
  EXPECT_EQ(app.revealed_message, "m_2");
}

// Each action of a message, run from the palette: the change is the window's (its message) and
// the checkpoint is the window's too.
TEST_F(PaletteOverChat, MessageActionsMakeTheWindowsChanges) {
  doc_add_reaction(doc(), "c_stash", "m_2", "👍", "u_ann");
  app.sync(state);
  // One palette action on a message: what to search, which row under the hit to pick, an optional
  // typed parameter, whether a confirmation step follows, the one change message expected, a check
  // of the document afterwards, and the row title expected once it has run.
  struct Case {
    const char* name;
    const char* query;
    const char* row;
    std::optional<std::string> text;  // the parameter typed
    bool confirm;
    const char* change;
    std::function<bool(PaletteSetup&)> done;
    const char* row_after;  // the row's title once it ran (none: unchanged or gone)
  };
  // The cases share one fixture and run in order, so later ones see earlier effects. "react" still
  // finds m_3 by "reply" after it was edited to "a reply, edited". "delete" comes last because it
  // removes m_3.
  const Case cases[] = {
      {"edit", "reply", "Edit message", "a reply, edited", false, "Edit message",
       [](PaletteSetup& f) {
         auto* m = f.doc_message("c_stash", "m_3");
         return m && m->text == "a reply, edited" && m->history.size() == 1;
       },
       nullptr},
      {"react", "reply", "Add reaction", "🎉", false, "Add reaction",
       [](PaletteSetup& f) {
         auto* m = f.doc_message("c_stash", "m_3");
         return m && m->reactions.size() == 1 && m->reactions[0].emoji == "🎉" &&
                m->reactions[0].users == std::vector<std::string>{"u_me"};
       },
       nullptr},
      {"add my reaction", "haystack", "Add my reaction", std::nullopt, false, "Add reaction",
       [](PaletteSetup& f) {
         auto* m = f.doc_message("c_stash", "m_2");
         // u_me joins Ann on the existing 👍, so there is still one reaction but now two users. The
         // stored message is the same "Add reaction" the react case expects.
         return m && m->reactions.size() == 1 && m->reactions[0].users.size() == 2;
       },
       "Remove my reaction"},
      {"pin", "haystack", "Pin message", std::nullopt, false, "Pin message",
       [](PaletteSetup& f) {
         auto* m = f.doc_message("c_stash", "m_2");
         return m && m->pinned;
       },
       "Unpin message"},
      {"delete", "reply", "Delete message", std::nullopt, true, "Delete message",
       [](PaletteSetup& f) { return f.doc_message("c_stash", "m_3") == nullptr; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)app.take_dispatch_checkpoint();
    ask(c.query);
    ASSERT_TRUE(choose_row(c.row, true));
    // Heads before the action: both the base for changes_since and the checkpoint the window is
    // expected to record.
    const auto before = doc().get_heads();
    enter();
    if (c.text) {
      ASSERT_TRUE(palette.awaiting_parameter());
      type(*c.text);
      enter();
    }
    if (c.confirm) {
      ASSERT_TRUE(palette.awaiting_confirmation());
      enter();
    }
    ASSERT_TRUE(palette.answer());
    EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Handled)
        << palette.answer()->text;
    EXPECT_TRUE(c.done(*this));
    // Exactly one change, carrying the window's message; a run that made two changes, or none,
    // fails here.
    EXPECT_EQ(changes_since(before), std::vector<std::string>{c.change});
    // The checkpoint taken by the action is the document's state just before it ran.
    EXPECT_EQ(app.take_dispatch_checkpoint(), before);
    if (c.row_after) {
      // The palette is searched again after the action, and its rows must follow: a pinned message
      // now offers "Unpin message", and a reacted one offers "Remove my reaction".
      palette.before_turn(app, state);
      for (int i = 0; i < 1000 && palette.searching(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        palette.before_turn(app, state);
      }
      bool offered = false;
      for (const auto& e : palette.model().entries())
        offered = offered || (e.under_hit && e.title == c.row_after);
      EXPECT_TRUE(offered) << "the palette follows what ran";
    }
    // Closed between cases so the next ask starts from a closed palette.
    palette.close();
  }
}

// The same action from the palette and from the window stores the same change message.
TEST(PaletteAndWindow, StoreTheSameChangeMessages) {
  // One action done both ways: the palette query with its optional typed text, and the window's
  // path to the same action.
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::string> text;
    std::function<void(PaletteSetup&)> window;
  };
  const Case cases[] = {
      {"new channel", "new channel acme", "lobby",
       [](PaletteSetup& f) {
         // Only change messages are compared, so the window side's empty channel name may differ
         // from the "lobby" typed on the palette side.
         run_ui_command(f.app, f.state, ui_target::AddChannel{"ws_a", ""});
       }},
      {"archive", "archive general", std::nullopt,
       [](PaletteSetup& f) {
         channel_menu_command(f.app, f.state, "c_general", MenuItemKind::ArchiveToggle);
       }},
      {"post", "post general", "hello there",
       [](PaletteSetup& f) {
         // The window posts by setting the draft, refreshing the app from the document, then
         // sending, which is the order a typed message goes through.
         doc_set_draft(f.state.local(), "c_general", "hello there");
         f.app.refresh_from_document(f.state);
         run_ui_command(f.app, f.state, ui_target::Send{});
       }},
      {"mark read", "mark read stash", std::nullopt,
       [](PaletteSetup& f) {
         // Selecting ws_b and opening c_stash in the window marks it read, the same change that
         // "mark read stash" makes from the palette.
         f.app.selected_workspace = "ws_b";
         run_ui_command(f.app, f.state, ui_target::Channel{"c_stash"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two independent fixtures with identical seed content, so each side's change list starts from
    // the same document.
    PaletteSetup palette_side, window_side;
    (void)palette_side.app.take_dispatch_checkpoint();  // the first turn marked a channel read
    const auto p0 = palette_side.doc().get_heads();
    palette_side.ask(c.query);
    // Enter runs the query's first entry. A case with text answers the parameter prompt, then a
    // second Enter submits it.
    palette_side.enter();
    if (c.text) {
      palette_side.type(*c.text);
      palette_side.enter();
    }
    ASSERT_TRUE(palette_side.palette.answer());
    EXPECT_EQ(palette_side.palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Handled);
    EXPECT_EQ(palette_side.app.take_dispatch_checkpoint(), p0);
    const auto w0 = window_side.doc().get_heads();
    c.window(window_side);
    const auto from_window = window_side.changes_since(w0);
    ASSERT_FALSE(from_window.empty());
    // The full ordered lists must be equal, not only their first entries.
    EXPECT_EQ(palette_side.changes_since(p0), from_window);
  }
}

// An archived channel opened from the palette stays open; archiving the open one still leaves it.
TEST_F(PaletteOverChat, AnArchivedChannelOpenedStaysOpen) {
  // A second channel in ws_a. When c_general is archived while open, the test expects the app to
  // move to c_random.
  text_channel("c_random", "ws_a", "random", 1);
  doc_set_channel_archived(doc(), "c_stash", true);
  app.sync(state);
  // The archived channel is opened in two ways, through a message hit and through the
  // open-conversation action. Both must leave it current.
  for (const char* query : {"haystack", "open conversation stash"}) {
    SCOPED_TRACE(query);
    ask(query);
    enter();
    EXPECT_FALSE(palette.is_open());
    // Three more syncs check that a later turn does not move the app away from the archived
    // channel.
    for (int turn = 0; turn < 3; ++turn) app.sync(state);
    EXPECT_EQ(app.current_channel, "c_stash");
    palette.close();
    // Each query starts again from ws_a and c_general so the second one also has to navigate.
    app.selected_workspace = "ws_a";
    app.current_channel = "c_general";
    app.sync(state);
  }

  ask("archive general");
  enter();
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Handled);
  app.sync(state);
  EXPECT_EQ(app.current_channel, "c_random");
}

// An action that changes nothing is not reported as done.
TEST_F(PaletteOverChat, AnEditToTheSameTextIsNotReportedDone) {
  // "reply" finds m_3. Typing its current text unchanged must give NotHandled, and the document
  // heads must not move.
  ask("reply");
  ASSERT_TRUE(choose_row("Edit message", true));
  const auto before = doc().get_heads();
  enter();
  ASSERT_TRUE(palette.awaiting_parameter());
  type("a reply about the needle");
  enter();
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::NotHandled);
  EXPECT_EQ(doc().get_heads(), before);
}

// A failing attachment import says so in the palette, with the failure's text, never "Done".
TEST_F(PaletteOverChat, AttachFailuresShowInThePalette) {
  // A scratch folder named after the process id, with an "inside" folder that becomes the
  // attachments folder and a file just outside it.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("chat-palette-attach-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "inside");
  const auto outside = folder / "outside.txt";
  std::ofstream(outside) << "not in the attachments folder";
  // Opening and flushing an ofstream creates the file with no content, for the "file is empty"
  // case.
  std::ofstream(folder / "inside" / "empty.txt").flush();
  testing::ScopedEnv env;
  // Only paths under "inside" are accepted as attachments; outside.txt is refused with
  // kOutsideFolderText.
  env.set("VESK_CHAT_ATTACH_DIR", (folder / "inside").string());
  struct Case {
    std::string path;
    std::string failure;
  };
  // Each failing path paired with the exact text the palette must show.
  const Case cases[] = {
      {"", "attachment path is empty"},
      {(folder / "inside" / "missing.png").string(), "file is unavailable"},
      {outside.string(), kOutsideFolderText},
      {(folder / "inside" / "empty.txt").string(), "file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ask("attach file general");
    ASSERT_FALSE(palette.model().entries().empty());
    EXPECT_EQ(palette.model().entries()[0].title, "Attach file");
    enter();
    type(c.path);
    enter();
    // The import runs as an effect, so its answer only arrives after turns are taken.
    finish_effect();
    ASSERT_TRUE(palette.answer());
    EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Refused);
    EXPECT_EQ(palette.answer()->text, c.failure);
    // The answer belongs to its query: typing clears it.
    type(" ");
    EXPECT_FALSE(palette.answer());
    palette.close();
  }
  std::filesystem::remove_all(folder);
}

TEST_F(PaletteOverChat, FindsAMessageAndRevealsItInItsChannel) {
  ask("haystack");
  ASSERT_FALSE(palette.model().entries().empty());
  EXPECT_EQ(palette.model().entries()[0].section, "Messages");
  EXPECT_EQ(palette.model().entries()[0].title, "the needle in a haystack");
  enter();
  EXPECT_FALSE(palette.is_open());
  EXPECT_EQ(app.selected_workspace, "ws_b");
  EXPECT_EQ(app.current_channel, "c_stash");
  EXPECT_EQ(app.revealed_message, "m_2");

  // A reply opens its thread too.
  ask("reply about");
  enter();
  EXPECT_EQ(app.revealed_message, "m_3");
  EXPECT_EQ(app.open_thread, "m_2");
}

TEST_F(PaletteOverChat, UnarchivesAChannelFromItsAction) {
  // c_stash starts unarchived, so the first entry for this query is "Archive channel".
  ask("archive stash");
  ASSERT_FALSE(palette.model().entries().empty());
  EXPECT_EQ(palette.model().entries()[0].title, "Archive channel");
  enter();
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Handled);
  app.sync(state);
  ASSERT_TRUE(channel("c_stash"));
  EXPECT_TRUE(channel("c_stash")->archived);
  // What the palette offers follows at once: archiving is no longer among it.
  for (const auto& e : palette.model().entries()) EXPECT_NE(e.title, "Archive channel");
  palette.close();

  ask("unarchive stash");
  ASSERT_FALSE(palette.model().entries().empty());
  EXPECT_EQ(palette.model().entries()[0].title, "Unarchive channel");
  enter();
  app.sync(state);
  EXPECT_FALSE(channel("c_stash")->archived);
}

TEST_F(PaletteOverChat, ShowsTheChatsRefusal) {
  ask("haystack");
  // The message goes away between the search and the choice.
  doc_delete_message(doc(), "c_stash", "m_2");
  enter();
  EXPECT_TRUE(palette.is_open());
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Refused);
  EXPECT_EQ(palette.answer()->text, "message no longer exists");
  EXPECT_EQ(app.current_channel, "c_general");
}

// A workspace above the size read whole in one turn: its other channels are read a slice per
// turn. Meanwhile the search finds every match or says it is still reading, and an unread count
// is the true one or none.
TEST(LargeWorkspace, SearchAndCountsAreCompleteOrSayTheyAreNot) {
  testing::AppFixture f;
  vesk_actions::ActionRegistry registry;
  register_chat_action_kind(registry, Asker{{"u_me"}});
  f.state.set_action_registry(&registry);
  f.workspace("ws_big", "Big");
  f.user("u_ann", "Ann Lee");
  // 7 channels of 800 messages, 5600 in all. The assertion requires kReadWholeUpTo to be below
  // 5600 - 800 = 4800, so the workspace cannot be read whole in one turn even with one channel's
  // messages left out.
  constexpr int kChannels = 7, kPerChannel = 800;
  static_assert(kChannels * kPerChannel > int(RefreshCache::kReadWholeUpTo) + kPerChannel);
  for (int c = 0; c < kChannels; ++c) {
    const std::string channel = "c_" + std::to_string(c);
    f.text_channel(channel, "ws_big", "room-" + std::to_string(c), std::uint32_t(c));
    for (int i = 0; i < kPerChannel; ++i) {
      Message m;
      m.author = "u_ann";
      m.ts = 1700000000 + i;
      // Only message 400 of each channel holds "needle", so a complete search finds exactly 7
      // message hits, one per channel.
      m.text = i == kPerChannel / 2 ? "a needle in room " + std::to_string(c) : "hay";
      doc_insert_message(f.doc(), channel, channel + "_m" + std::to_string(i), m);
    }
  }
  f.doc().commit();
  f.app.selected_workspace = "ws_big";
  vesk_ui::palette::Palette palette{[] {}};

  // Waits up to 5000 passes of 2 ms (about 10 s); a search still running after that fails the
  // test.
  auto wait_for_search = [&] {
    for (int i = 0; i < 5000 && palette.searching(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      palette.before_turn(f.app, f.state);
    }
    ASSERT_FALSE(palette.searching());
  };
  auto messages_found = [&] {
    std::size_t n = 0;
    for (const auto& e : palette.model().entries()) n += e.section == "Messages";
    return n;
  };

  bool partial_seen = false;
  // Up to 1000 host turns, ending early once nothing is being read in.
  for (int turn = 0; turn < 1000; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    f.app.sync(f.state);
    for (const auto& c : f.app.channel_list) {
      // The current channel and channels whose count is still unknown are skipped. Every other
      // count must equal the document's own count for u_me, which is all 800, since Ann wrote them
      // all.
      if (c.id == f.app.current_channel || f.app.unread_unknown.contains(c.id)) continue;
      EXPECT_EQ(c.unread, doc_unread_count(f.doc(), c.id, "u_me")) << c.id;
      EXPECT_EQ(c.unread, std::uint32_t(kPerChannel)) << c.id;
    }
    // The total shows only once every count is known.
    const bool known = f.app.unread_unknown.empty();
    partial_seen = partial_seen || !known;
    palette.open(f.app, f.state, "needle");
    wait_for_search();
    // A partial answer may hold fewer hits. Only a search that no longer reports still_reading
    // must find all 7.
    if (!palette.still_reading()) {
      EXPECT_EQ(messages_found(), std::size_t(kChannels));
    }
    palette.close();
    if (!f.app.reading_in) break;
  }
  EXPECT_TRUE(f.app.unread_unknown.empty());

  // Asked while reading, the palette says so and asks again once everything is read.
  if (partial_seen) {
    // A fresh app over a fork of the same document starts reading from the beginning. This runs
    // only if the first loop ever saw a partial state, so that the still-reading answer can be
    // observed.
    testing::AppFixture g;
    g.state.document() = f.doc().fork();
    g.app.selected_workspace = "ws_big";
    g.app.sync(g.state);
    ASSERT_TRUE(g.app.search_incomplete());
    palette.open(g.app, g.state, "needle");
    EXPECT_TRUE(palette.still_reading());
    // The channels are read a slice per turn, and their entries written on the catalog's own
    // thread: turns are taken until both are done.
    for (int turn = 0; turn < 5000 && g.app.search_incomplete(); ++turn) {
      g.app.sync(g.state);
      palette.before_turn(g.app, g.state);
      // Sleeps only once reading in is done, giving the catalog's thread time to finish writing
      // entries.
      if (!g.app.reading_in) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more before_turn after reading ends so the palette notices, drops still_reading and
    // searches again.
    palette.before_turn(g.app, g.state);
    EXPECT_FALSE(palette.still_reading());
    for (int i = 0; i < 5000 && palette.searching(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      palette.before_turn(g.app, g.state);
    }
    std::size_t n = 0;
    for (const auto& e : palette.model().entries()) n += e.section == "Messages";
    EXPECT_EQ(n, std::size_t(kChannels));
  }
}

// The search the palette and the desktop open onto is kept up to date rather than built when
// asked: after every kind of change its answers are those of a search built whole from the same
// lists (the order of equal hits aside).
TEST(LiveSearch, AnswersAsAWholeBuildAfterEveryChange) {
  testing::AppFixture f;
  f.workspace("ws_a", "Acme");
  f.text_channel("c_general", "ws_a", "general");
  f.text_channel("c_design", "ws_a", "design", 1);
  f.user("u_ann", "Ann Lee");
  f.user("u_bob", "Bob Stone");
  f.message("c_general", "m_1", "u_ann", "the needle in a haystack");
  f.message("c_design", "m_2", "u_bob", "a needle for the mock");
  f.message("c_design", "m_3", "u_ann", "a reply about the mock", "m_2");
  f.doc().commit();
  f.app.selected_workspace = "ws_a";

  using Hit = std::tuple<std::string, std::string, std::string, std::string, std::uint32_t>;
  auto answers = [](const vesk_ui::search::provider::SearchProvider& p, std::string_view q) {
    std::vector<Hit> out;
    for (const auto& h : p.search_first_page(q))
      out.emplace_back(h.document_id, h.result.title, h.result.subtitle.value_or(""),
                       h.result.section, h.score);
    std::ranges::sort(out);
    return out;
  };
  // The steps build on each other. The first changes nothing, so the initial state is checked too;
  // each later one makes one kind of change: new message, edit, delete, rename, user, workspace,
  // channel, message in it, channel delete.
  const std::vector<std::function<void(Document&)>> steps = {
      [](Document&) {},
      [&](Document&) { f.message("c_general", "m_4", "u_bob", "a fresh needle, sent now"); },
      [](Document& d) { doc_edit_message_text(d, "c_design", "m_2", "a pin for the mock", 2); },
      [](Document& d) { doc_delete_message(d, "c_general", "m_1"); },
      [](Document& d) { doc_rename_channel(d, "c_design", "studio"); },
      [&](Document&) { f.user("u_ann", "Anne Leigh"); },
      [](Document& d) { doc_write_workspace(d, "ws_a", "Acme Works", "W", 0, 0); },
      [&](Document&) { f.text_channel("c_new", "ws_a", "newsroom", 2); },
      [&](Document&) { f.message("c_new", "m_5", "u_ann", "needle news"); },
      [](Document& d) { doc_delete_channel(d, "c_design"); },
  };
  const char* const queries[] = {"needle", "mock", "ann", "anne", "studio", "design", "acme",
                                 "general", "fresh", "news", "pin", "bob"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    steps[i](f.doc());
    f.doc().commit();
    f.app.sync(f.state);
    while (f.app.needs_animation_frame()) f.app.sync(f.state);
    ASSERT_TRUE(f.app.search_index);
    // The live index is written off the test's thread. Its answers are compared only after the
    // writes are done, waiting up to 60 s.
    ASSERT_TRUE(f.app.search_index->wait_written(std::chrono::seconds(60)));
    ASSERT_FALSE(f.app.search_incomplete());
    auto live = f.app.search_provider();
    ASSERT_EQ(live.size(), 1u);
    // A search built whole from the same app lists, which the live one must answer like.
    const auto whole = search_provider(f.app);
    for (const char* q : queries) EXPECT_EQ(answers(*live[0], q), answers(*whole, q)) << q;
    // A chosen hit resolves as in the whole build too.
    for (const auto& h : whole->search_first_page("needle")) {
      // Each hit's action is turned into an address and resolved by both providers; they must
      // agree on whether it resolves and on the title.
      auto address = vesk_ui::search::provider::action_address_of(h.result.action);
      ASSERT_TRUE(address);
      auto a = live[0]->search_resource_for_hit(*address);
      auto b = whole->search_resource_for_hit(*address);
      ASSERT_EQ(a.has_value(), b.has_value()) << h.document_id;
      if (a) {
        EXPECT_EQ(a->title, b->title);
      }
    }
  }
}

// A desktop's overview search over the bus: calls made on another thread while the test's
// thread plays the UI thread's part.
struct DesktopSearchOverBus : PaletteOverChat {
  testing::PrivateBus bus;
  std::unique_ptr<vesk_ui::desktop_search::DesktopSearch> desktop;
  GDBusConnection* client = nullptr;

  // Starts the desktop search on a private bus and waits for its name. The client is opened as a
  // message-bus connection so that it can call that name.
  void SetUp() override {
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    desktop = vesk_ui::desktop_search::DesktopSearch::start("dev.vesk.test", bus.address());
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(desktop->wait_for_name(10000));
    client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    if (client) g_object_unref(client);
  }

  // Calls `method` from another thread and answers it here; the reply, or the error's text.
  std::pair<GVariant*, std::string> call(const char* method, GVariant* args) {
    // The blocking call runs on another thread because the answer is made on this one. pump
    // handles the waiting call with this fixture's app, state and palette, every 2 ms, until the
    // reply arrives. The call's timeout is 20000 ms.
    auto reply = std::async(std::launch::async, [&] {
      GError* error = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          client, desktop->names().bus_name.c_str(), desktop->names().object_path.c_str(),
          "org.gnome.Shell.SearchProvider2", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
          nullptr, &error);
      // An empty error text means the call succeeded.
      std::string text = error ? error->message : "";
      if (error) g_error_free(error);
      return std::pair{r, text};
    });
    while (reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      desktop->pump(app, state, palette);
    return reply.get();
  }
  std::vector<std::string> ids(GVariant* reply) {
    std::vector<std::string> out;
    // Reads the string array that is the reply's first child. The strings are borrowed ("&s") and
    // copied before the list and the reply are unreferenced, so the caller's reply is used up.
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const gchar* s = nullptr;
      g_variant_get_child(list, i, "&s", &s);
      out.emplace_back(s);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }
};

TEST_F(DesktopSearchOverBus, AnswersWithOpaqueIdsAndActivationNavigates) {
  auto [initial, error] = call("GetInitialResultSet", g_variant_new_parsed("(['needle'],)"));
  ASSERT_TRUE(initial) << error;
  const auto found = ids(initial);
  ASSERT_EQ(found.size(), 2u);
  // The two ids (the message and its reply) must not contain "chat.", which keeps them opaque
  // rather than exposing the chat's own addresses.
  for (const auto& id : found) EXPECT_EQ(id.find("chat."), std::string::npos) << id;

  // The metadata names them: the message and the reply.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& id : found) g_variant_builder_add(&b, "s", id.c_str());
  // An id that was never handed out is added; only the two real ids come back with metadata.
  g_variant_builder_add(&b, "s", "r-unknown");
  auto [metas, metas_error] = call("GetResultMetas", g_variant_new("(as)", &b));
  ASSERT_TRUE(metas) << metas_error;
  std::vector<std::string> names;
  GVariant* list = g_variant_get_child_value(metas, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* meta = g_variant_get_child_value(list, i);
    const gchar* name = nullptr;
    ASSERT_TRUE(g_variant_lookup(meta, "name", "&s", &name));
    names.emplace_back(name);
    g_variant_unref(meta);
  }
  g_variant_unref(list);
  g_variant_unref(metas);
  EXPECT_EQ(names,
            (std::vector<std::string>{"the needle in a haystack", "a reply about the needle"}));

  // A narrower search: just the message.
  GVariantBuilder prev;
  g_variant_builder_init(&prev, G_VARIANT_TYPE("as"));
  for (const auto& id : found) g_variant_builder_add(&prev, "s", id.c_str());
  // Narrowing the previous ids with "needle haystack" keeps only the message, found[0].
  auto [sub, sub_error] =
      call("GetSubsearchResultSet",
           g_variant_new("(as@as)", &prev, g_variant_new_parsed("['needle', 'haystack']")));
  ASSERT_TRUE(sub) << sub_error;
  EXPECT_EQ(ids(sub), std::vector<std::string>{found[0]});

  auto [activated, activate_error] =
      call("ActivateResult",
           g_variant_new("(s@asu)", found[0].c_str(), g_variant_new_parsed("['needle']"), 0u));
  ASSERT_TRUE(activated) << activate_error;
  g_variant_unref(activated);
  EXPECT_EQ(app.current_channel, "c_stash");
  EXPECT_EQ(app.revealed_message, "m_2");
  // Activation navigates to m_2 in c_stash and also leaves a raise request for the palette.
  EXPECT_TRUE(palette.take_raise_request());

  auto [unknown, unknown_error] =
      call("ActivateResult", g_variant_new("(s@asu)", "r0", g_variant_new_parsed("@as []"), 0u));
  EXPECT_FALSE(unknown);
  EXPECT_NE(unknown_error.find("unknown result"), std::string::npos);

  auto [launched, launch_error] = call(
      "LaunchSearch", g_variant_new("(@asu)", g_variant_new_parsed("['good', 'morning']"), 0u));
  ASSERT_TRUE(launched) << launch_error;
  g_variant_unref(launched);
  EXPECT_TRUE(palette.is_open());
  EXPECT_EQ(palette.field().text(), "good morning");
}

TEST(DesktopSearch, WithoutASessionBusThereIsNone) {
  testing::ScopedEnv env;
  // With the session bus variable unset, and then with an address that does not exist, start
  // returns nothing rather than a desktop search.
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(vesk_ui::desktop_search::DesktopSearch::start("dev.vesk.test"));
  EXPECT_FALSE(
      vesk_ui::desktop_search::DesktopSearch::start("dev.vesk.test", "unix:path=/nonexistent/bus"));
}

}  // namespace
}  // namespace chat
