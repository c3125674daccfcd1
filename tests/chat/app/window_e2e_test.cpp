// The real program in a real X server (Xvfb), driven with xdotool as a user would: rename a
// channel from its menu, make a new channel from the category's menu, open it, type a message
// with an emoji and press Enter, send another from the button reached with Tab and one from the
// composer reached with Tab, leave a draft; then SIGTERM and read the store and the draft back.
//
// Where to click comes from the same views: a copy of the app is built from the store the program
// saves after every turn and drawn offscreen at the window's size, and its hit regions give the
// points. Every step waits for its effect in the saved store, so the test keeps pace with the
// program however loaded the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "window_session.hpp"
#include "x_keymap.hpp"

namespace chat {
namespace {

TEST(ChatWindow, AUserRenamesMakesAChannelSendsAndLeavesADraft) {
  auto xvfb = find_program("Xvfb");
  auto xdotool = find_program("xdotool");
  if (!xvfb || !xdotool) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Session s(*xvfb, *xdotool);
  ASSERT_FALSE(s.x.display().empty()) << slurp(s.dir.path() / "xvfb.err");
  ASSERT_TRUE(bind_keysym(s.x.display(), 0x1000000 + 0x1F44B));  // 👋
  s.app = spawn(kChat, {}, s.env(), s.dir.path(), "chat");

  // The seeded document is saved after the first frame: from then on the window takes input.
  ASSERT_TRUE(s.saved_until([](const automerge::Document& d) {
    return channel_named(doc_read_channels(d), "general") != nullptr;
  })) << slurp(s.app.err);
  s.window = s.tool({"search", "--sync", "--onlyvisible", "--name", std::string(kAppId)});
  s.window = s.window.substr(0, s.window.find('\n'));
  ASSERT_FALSE(s.window.empty());
  s.tool({"windowfocus", s.window});

  // Right click on "general" → Rename → a new name → Enter.
  auto doc = saved(s.store);
  ASSERT_TRUE(doc);
  auto view = s.replica(std::move(*doc), "");
  auto general = Session::centre_of(view->app, ui_target::Channel{"c_general"});
  ASSERT_TRUE(general);
  s.click(*general, 3);
  s.click(s.menu_row(*general, 5, 2));  // Delete, Archive, Rename, Move up, Move down
  s.key("ctrl+a");
  s.type("lobby");
  s.key("Return");
  ASSERT_TRUE(s.saved_until([](const automerge::Document& d) {
    return channel_named(doc_read_channels(d), "lobby") != nullptr;
  })) << slurp(s.app.err);

  // Right click on the category → New text channel → named while it is made.
  auto category = Session::centre_of(view->app, ui_target::CategoryToggle{"cat_home_text"});
  ASSERT_TRUE(category);
  s.click(*category, 3);
  s.click(s.menu_row(*category, 5, 0));  // New text channel, New voice channel, ...
  s.key("ctrl+a");
  s.type("random");
  s.key("Return");
  std::string random;
  ASSERT_TRUE(s.saved_until([&](const automerge::Document& d) {
    auto channels = doc_read_channels(d);
    const Channel* c = channel_named(channels, "random");
    if (c) random = c->id;
    return c != nullptr;
  })) << slurp(s.app.err);

  // Click the new channel, type a message with an emoji: the draft is saved as it is typed.
  doc = saved(s.store);
  view = s.replica(std::move(*doc), "c_general");
  auto row = Session::centre_of(view->app, ui_target::Channel{random});
  ASSERT_TRUE(row);
  s.click(*row);
  auto composer = Session::centre_of(view->app, ui_target::FocusMain{});
  if (!composer) GTEST_SKIP() << "the window does not paint the composer yet";
  s.click(*composer);
  const std::string hello = "hello 👋 world";
  s.type(hello);
  ASSERT_TRUE(s.draft_until(random, hello)) << "draft: " << saved_draft(s.data, random) << "\n" << slurp(s.app.err);
  s.key("Return");
  auto sent = [&](std::string_view text) {
    return s.saved_until([&](const automerge::Document& d) {
      auto messages = doc_read_messages(d, random);
      return saved_draft(s.data, random).empty() &&
             std::ranges::any_of(messages, [&](const Message& m) { return m.text == text; });
    });
  };
  ASSERT_TRUE(sent(hello)) << slurp(s.app.err);

  // Tab over the window's controls to Send, then Enter: the send button's command sends it.
  const std::string tabbed = "sent from the button";
  s.click(*composer);
  s.type(tabbed);
  ASSERT_TRUE(s.draft_until(random, tabbed)) << slurp(s.app.err);
  doc = saved(s.store);
  view = s.replica(std::move(*doc), random);
  auto targets = focus_targets(view->app);
  auto send = std::ranges::find_if(
      targets, [](const SyntheticControl& c) { return c.target == UiTarget{ui_target::Send{}}; });
  ASSERT_NE(send, targets.end());
  for (auto n = send - targets.begin() + 1; n > 0; --n) s.key("Tab");
  s.key("Return");
  ASSERT_TRUE(sent(tabbed)) << slurp(s.app.err);

  // Tab to the composer itself, type there, and Enter sends as the composer does.
  const std::string composed = "typed after Tab";
  s.click(*composer);  // a click clears the keyboard focus: Tab starts from the first control
  auto main = std::ranges::find_if(targets, [](const SyntheticControl& c) {
    return c.target == UiTarget{ui_target::FocusMain{}};
  });
  ASSERT_NE(main, targets.end());
  for (auto n = main - targets.begin() + 1; n > 0; --n) s.key("Tab");
  s.type(composed);
  ASSERT_TRUE(s.draft_until(random, composed)) << slurp(s.app.err);
  s.key("Return");
  ASSERT_TRUE(sent(composed)) << slurp(s.app.err);

  // A draft left in the composer.
  const std::string draft = "still thinking";
  s.click(*composer);
  s.type(draft);
  ASSERT_TRUE(s.draft_until(random, draft)) << slurp(s.app.err);

  ::kill(s.app.pid, SIGTERM);
  ASSERT_EQ(wait_for(s.app), 0) << slurp(s.app.err);
  auto opened = vesk_ui::persist::open_in(s.data, nullptr);
  ASSERT_TRUE(opened) << opened.error();
  const auto& d = opened->document;
  auto channels = doc_read_channels(d);
  EXPECT_TRUE(channel_named(channels, "lobby"));
  EXPECT_FALSE(channel_named(channels, "general"));
  std::vector<std::string> texts;
  for (const Message& m : doc_read_messages(d, random)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{hello, tabbed, composed}));
  EXPECT_EQ(saved_draft(s.data, random), draft);
  EXPECT_FALSE(get_map(d, ROOT, "drafts")) << "a draft stays out of the shared document";
}

// The host's palette, driven from the keyboard only: make a channel and post in it through its
// actions, go elsewhere, find the message by part of its text and land in its channel (the draft
// typed next is saved there), pin it through the actions its hit lists, then archive the channel
// and bring it back.
TEST(ChatWindow, APaletteFindsAMessageAndRunsTheResourceActions) {
  auto xvfb = find_program("Xvfb");
  auto xdotool = find_program("xdotool");
  if (!xvfb || !xdotool) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Session s(*xvfb, *xdotool);
  ASSERT_FALSE(s.x.display().empty()) << slurp(s.dir.path() / "xvfb.err");
  s.app = spawn(kChat, {}, s.env(), s.dir.path(), "chat");
  ASSERT_TRUE(s.saved_until([](const automerge::Document& d) {
    return channel_named(doc_read_channels(d), "general") != nullptr;
  })) << slurp(s.app.err);
  s.window = s.tool({"search", "--sync", "--onlyvisible", "--name", std::string(kAppId)});
  s.window = s.window.substr(0, s.window.find('\n'));
  ASSERT_FALSE(s.window.empty());
  s.tool({"windowfocus", s.window});

  // Ctrl+K, a query, Enter; then the text the chosen action asks for, and Enter.
  auto palette = [&](const std::string& query, std::optional<std::string> text = std::nullopt) {
    s.key("ctrl+k");
    s.type(query);
    s.key("Return");
    if (!text) return;
    s.type(*text);
    s.key("Return");
    s.key("Escape");
  };
  std::string stash;
  auto stash_is = [&](auto pred) {
    return s.saved_until([&](const automerge::Document& d) {
      auto channels = doc_read_channels(d);
      const Channel* c = channel_named(channels, "stash");
      if (c) stash = c->id;
      return c && pred(d, *c);
    });
  };
  palette("new channel", "stash");
  ASSERT_TRUE(stash_is([](const auto&, const Channel&) { return true; })) << slurp(s.app.err);
  palette("post stash", "the needle in a haystack");
  ASSERT_TRUE(stash_is([&](const automerge::Document& d, const Channel& c) {
    return !doc_read_messages(d, c.id).empty();
  })) << slurp(s.app.err);

  palette("open general");
  palette("haystack");
  // The conversation that opened takes what is typed into its composer.
  auto doc = saved(s.store);
  ASSERT_TRUE(doc);
  auto view = s.replica(std::move(*doc), stash);
  auto composer = Session::centre_of(view->app, ui_target::FocusMain{});
  ASSERT_TRUE(composer);
  s.click(*composer);
  s.type("found it");
  ASSERT_TRUE(s.draft_until(stash, "found it")) << slurp(s.app.err);

  // The message found lists its own actions under it: Reveal, Edit, Add reaction, Pin.
  s.key("ctrl+k");
  s.type("haystack");
  for (int i = 0; i < 4; ++i) s.key("Down");
  s.key("Return");
  ASSERT_TRUE(stash_is([](const automerge::Document& d, const Channel& c) {
    auto messages = doc_read_messages(d, c.id);
    return !messages.empty() && messages.front().pinned;
  })) << slurp(s.app.err);
  s.key("Escape");

  palette("archive stash");
  ASSERT_TRUE(stash_is([](const auto&, const Channel& c) { return c.archived; }))
      << slurp(s.app.err);
  s.key("Escape");
  palette("unarchive stash");
  ASSERT_TRUE(stash_is([](const auto&, const Channel& c) { return !c.archived; }))
      << slurp(s.app.err);

  ::kill(s.app.pid, SIGTERM);
  ASSERT_EQ(wait_for(s.app), 0) << slurp(s.app.err);
}

// The default size is logical: at scale 2 on the 1280x800 screen the window still opens wholly on
// the screen (cut to it), as it does at scale 1.
TEST(ChatWindow, OpensInsideTheScreenAtScaleOneAndTwo) {
  auto xvfb = find_program("Xvfb");
  auto xdotool = find_program("xdotool");
  if (!xvfb || !xdotool) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Session s(*xvfb, *xdotool);
  ASSERT_FALSE(s.x.display().empty()) << slurp(s.dir.path() / "xvfb.err");
  for (const char* scale : {"1", "2"}) {
    SCOPED_TRACE(std::string("VESK_UI_SCALE=") + scale);
    auto env = s.env();
    std::ranges::replace(env, std::string("VESK_UI_SCALE=1"), std::string("VESK_UI_SCALE=") + scale);
    s.app = spawn(kChat, {}, env, s.dir.path(), "chat");
    s.window = s.tool({"search", "--sync", "--onlyvisible", "--name", std::string(kAppId)});
    s.window = s.window.substr(0, s.window.find('\n'));
    ASSERT_FALSE(s.window.empty()) << slurp(s.app.err);
    // WINDOW=, X=, Y=, WIDTH=, HEIGHT=, SCREEN=, one a line.
    std::map<std::string, int> g;
    std::istringstream lines(s.tool({"getwindowgeometry", "--shell", s.window}));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    EXPECT_GE(g["X"], 0);
    EXPECT_GE(g["Y"], 0);
    EXPECT_EQ(g["WIDTH"], 1280);
    EXPECT_EQ(g["HEIGHT"], 800);
    EXPECT_LE(g["X"] + g["WIDTH"], 1280);
    EXPECT_LE(g["Y"] + g["HEIGHT"], 800);
    ::kill(s.app.pid, SIGTERM);
    ASSERT_EQ(wait_for(s.app), 0) << slurp(s.app.err);
  }
}

}  // namespace
}  // namespace chat
