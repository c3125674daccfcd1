// Two real programs, each in its own X server and data directory, sharing one workspace: one
// joins the other's from the command line, messages typed in either window reach the other's
// store, a member that was stopped catches up on restart, and members that may not or should not
// sync are refused.
#include <gtest/gtest.h>

#include "window_session.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

struct Member : Session {
  using Session::Session;

  std::vector<std::string> member_env() const {
    auto e = env();
    e.push_back("VESK_UI_JOIN_TIMEOUT=4");
    return e;
  }
  RunResult cli(const std::vector<std::string>& args) {
    return run_limited(kChat, args, member_env(), dir.path(), "cli", 60s);
  }
  std::string address() {
    auto r = cli({"--address"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // Starts the window and waits until it has saved a workspace and shows.
  void open() {
    app = spawn(kChat, {}, member_env(), dir.path(), "chat");
    ASSERT_TRUE(saved_until([](const automerge::Document& d) {
      return !doc_read_channels(d).empty();
    })) << slurp(app.err);
    window = tool({"search", "--sync", "--onlyvisible", "--name", std::string(kAppId)});
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty());
    tool({"windowfocus", window});
  }
  void stop() {
    ::kill(app.pid, SIGTERM);
    ASSERT_EQ(wait_for(app), 0) << slurp(app.err);
  }
  // Types `text` into the composer of the open channel and sends it.
  void send(const std::string& text) {
    auto doc = saved(store);
    ASSERT_TRUE(doc);
    auto view = replica(std::move(*doc), "");
    auto composer = centre_of(view->app, ui_target::FocusMain{});
    ASSERT_TRUE(composer);
    click(*composer);
    type(text);
    key("Return");
  }
  bool has_message(const std::string& text) {
    return saved_until([&](const automerge::Document& d) {
      for (const auto& c : doc_read_channels(d))
        for (const auto& m : doc_read_messages(d, c.id))
          if (m.text == text) return true;
      return false;
    });
  }
};

struct Tools {
  std::optional<fs::path> xvfb = find_program("Xvfb"), xdotool = find_program("xdotool");
  bool missing() const { return !xvfb || !xdotool; }
};

TEST(Members, JoinThenChatBothWaysAndCatchUpAfterARestart) {
  Tools t;
  if (t.missing()) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Member a(*t.xvfb, *t.xdotool), b(*t.xvfb, *t.xdotool);
  const std::string addr_a = a.address(), addr_b = b.address();
  EXPECT_EQ(a.address(), addr_a) << "the address is kept";
  a.open();
  // Added while a's program runs: it accepts b from then on.
  auto added = a.cli({"--add-peer", addr_b});
  ASSERT_EQ(added.code, 0) << added.err;
  auto joined = b.cli({"--join", addr_a});
  ASSERT_EQ(joined.code, 0) << joined.err << slurp(a.app.err);
  EXPECT_NE(joined.err.find("joined"), std::string::npos) << joined.err;
  b.open();

  a.send("hello from a");
  EXPECT_TRUE(b.has_message("hello from a")) << slurp(b.app.err);
  b.send("hello from b");
  EXPECT_TRUE(a.has_message("hello from b")) << slurp(a.app.err);
  auto peers = a.cli({"--peers"});
  EXPECT_NE(peers.out.find("connected"), std::string::npos) << peers.out;

  b.stop();
  for (const char* text : {"one while apart", "two while apart", "three while apart"}) {
    a.send(text);
    ASSERT_TRUE(a.has_message(text));
  }
  b.open();
  for (const char* text : {"one while apart", "two while apart", "three while apart"})
    EXPECT_TRUE(b.has_message(text)) << text << "\n" << slurp(b.app.err);
  // b's own workspace was never seeded beside the joined one.
  auto doc = saved(b.store);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc_read_workspaces(*doc).size(), doc_read_workspaces(*saved(a.store)).size());
}

TEST(Members, AnUnlistedKeyAndAnUnrelatedWorkspaceAreRefused) {
  Tools t;
  if (t.missing()) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Member a(*t.xvfb, *t.xdotool), b(*t.xvfb, *t.xdotool);
  const std::string addr_a = a.address(), addr_b = b.address();
  a.open();
  // a never added b: the join is refused at the handshake, and nothing is seeded.
  auto join = b.cli({"--join", addr_a});
  EXPECT_EQ(join.code, 1);
  EXPECT_NE(join.err.find("--add-peer"), std::string::npos) << join.err;
  EXPECT_FALSE(saved(b.store) && !doc_read_channels(*saved(b.store)).empty());

  // Two workspaces started on their own: listed both ways, still refused, neither changes.
  b.open();
  ASSERT_EQ(a.cli({"--add-peer", addr_b}).code, 0);
  ASSERT_EQ(b.cli({"--add-peer", addr_a}).code, 0);
  ASSERT_TRUE(eventually([&] {
    return a.cli({"--peers"}).out.find("shares no history") != std::string::npos &&
           b.cli({"--peers"}).out.find("shares no history") != std::string::npos;
  }, 60s)) << slurp(a.app.err) << slurp(b.app.err);
  // The program's log (standard output) says what to do.
  const std::string log_a = slurp(a.app.out) + slurp(a.app.err);
  EXPECT_NE(log_a.find("chat --join"), std::string::npos) << log_a;
  auto da = saved(a.store), db = saved(b.store);
  ASSERT_TRUE(da && db);
  for (const auto& actor : da->authors()) {
    auto theirs = db->authors();
    EXPECT_EQ(std::ranges::find(theirs, actor), theirs.end()) << "a change crossed over";
  }
}

}  // namespace
}  // namespace chat
