// Two real programs, each in its own X server and data directory, sharing one workspace: one
// joins the other's from the command line, messages typed in either window reach the other's
// store, a member that was stopped catches up on restart, and members that may not or should not
// sync are refused; drafts stay with their writer; both join a voice channel and one sees the
// other's camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../portal/private_bus.hpp"
#include "app/call/call_geometry.hpp"
#include "app/panes.hpp"
#include "doc/access.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "offscreen/png.hpp"
#include "window_session.hpp"
#include "x11_probe.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;

struct Member : Session {
  using Session::Session;
  std::vector<std::string> extra_env;

  std::vector<std::string> member_env() const {
    auto e = env();
    e.push_back("VESK_UI_JOIN_TIMEOUT=4");
    e.insert(e.end(), extra_env.begin(), extra_env.end());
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
    ASSERT_NO_FATAL_FAILURE(write_draft(text));
    key("Return");
  }
  // Clicks the voice channel's row in the sidebar.
  void join_voice(std::string_view name) {
    auto doc = saved(store);
    ASSERT_TRUE(doc);
    const auto channels = doc_read_channels(*doc);
    const Channel* channel = channel_named(channels, name);
    ASSERT_TRUE(channel) << name;
    const std::string id = channel->id;
    auto view = replica(std::move(*doc), "");
    auto row = centre_of(view->app, ui_target::VoiceChannel{id});
    ASSERT_TRUE(row) << "no row for " << name;
    click(*row);
    voice_channel = id;
  }
  // Opens the call over the window, every member's tile in it.
  void expand_call() {
    auto doc = saved(store);
    ASSERT_TRUE(doc);
    auto view = replica(std::move(*doc), "", [&](ChatApp& app) {
      app.call_flags.in_call = true;
      app.call_channel = voice_channel;
      // Where the window puts the call over the conversation.
      const Rect chrome = attached_call_rect(Rect{0, 0, width, height});
      app.floating_placement.set_attached_size(chrome.width(), chrome.height());
      app.floating_placement.set_attached_chrome(12, 40, 12, call_dock_height(app), chrome);
    });
    auto button = centre_of(view->app, ui_target::CallExpand{});
    ASSERT_TRUE(button) << "no Expand button";
    click(*button);
  }
  std::string voice_channel;
  // Pixels of the window near each of `colours` (0xRRGGBB), counted per colour.
  std::vector<int> count_near(const std::vector<std::uint32_t>& colours) {
    std::vector<int> n(colours.size());
    auto px = testing::x11_pixels(x.display(), std::stoul(window), 0, 0, int(width), int(height));
    if (!px) return n;
    auto near = [](std::uint32_t a, std::uint32_t b) {
      for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 40) return false;
      return true;
    };
    for (auto p : *px)
      for (std::size_t i = 0; i < colours.size(); ++i)
        if (near(p, colours[i])) ++n[i];
    return n;
  }
  // Types `text` into the composer of the open channel and leaves it there.
  void write_draft(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(focus_composer());
    type(text);
  }
  // Enter in the composer of the open channel.
  void enter() {
    ASSERT_NO_FATAL_FAILURE(focus_composer());
    key("Return");
  }
  void focus_composer() {
    auto doc = saved(store);
    ASSERT_TRUE(doc);
    auto view = replica(std::move(*doc), "");
    auto composer = centre_of(view->app, ui_target::FocusMain{});
    ASSERT_TRUE(composer);
    click(*composer);
  }
  // Waits until the program has saved `text` as one of its drafts.
  bool keeps_draft(const std::string& text) {
    return eventually([&] { return slurp(local_file()).find(text) != std::string::npos; },
                      kStepLimit);
  }
  fs::path local_file() const { return data / vesk_ui::persist::kLocalStoreFileName; }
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
  a.extra_env = {"USER=ada.lovelace"};
  b.extra_env = {"USER=jose"};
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
  // Each lists the other by the name the workspace gives the user running it.
  for (auto [member, other_name] : {std::pair{&a, "Jose"}, std::pair{&b, "Ada Lovelace"}}) {
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = member->cli({"--peers"}).out;
      return out.find(other_name) != std::string::npos;
    })) << out;
  }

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

// A picture of one colour, as a PNG file.
std::vector<std::uint8_t> solid_png(std::uint32_t w, std::uint32_t h, std::uint32_t argb) {
  std::vector<std::uint32_t> pixels(std::size_t(w) * h, argb);
  auto png = offscreen::encode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * 4), w, h,
      w * 4);
  return png.value();
}

// A picture attached in one window is painted in the other's: its content travels between the
// two programs, not only the message that refers to it.
TEST(Members, APictureAttachedInOneWindowIsPaintedInTheOther) {
  Tools t;
  if (t.missing()) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Member a(*t.xvfb, *t.xdotool), b(*t.xvfb, *t.xdotool);
  const auto png = solid_png(240, 160, 0xFFFF00FF);
  const std::string blob = norra::blobstore::blob_id_of(png);
  fs::create_directories(a.dir.path() / "attach");
  {
    std::ofstream out(a.dir.path() / "attach" / "pic.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
  a.open();
  ASSERT_EQ(a.cli({"--add-peer", b.address()}).code, 0);
  auto joined = b.cli({"--join", a.address()});
  ASSERT_EQ(joined.code, 0) << joined.err << slurp(a.app.err);
  b.open();

  // The composer's "+", then the file in the picker.
  {
    auto view = a.replica(*saved(a.store), "");
    auto plus = Member::centre_of(view->app, ui_target::Attach{});
    ASSERT_TRUE(plus);
    a.click(*plus);
  }
  const fs::path pic = a.dir.path() / "attach" / "pic.png";
  auto view = a.replica(*saved(a.store), "", [&](ChatApp& app) {
    app.attachment_picker_open = true;
    app.picker_entries = {PickerEntry{pic, "pic.png", png.size(), false}};
  });
  auto entry = Member::centre_of(view->app, ui_target::AttachPick{pic.string()});
  ASSERT_TRUE(entry);
  std::this_thread::sleep_for(500ms);  // the listing is read on a worker
  a.click(*entry);
  ASSERT_TRUE(a.saved_until([&](const automerge::Document& d) {
    for (const auto& c : doc_read_channels(d))
      for (const auto& m : doc_read_messages(d, c.id))
        if (m.attachment) return true;
    return false;
  })) << slurp(a.app.err);

  // The content reaches b's store and b's window paints it without anything done there.
  const fs::path b_blob = b.xdg / "norra" / "blobs" / blob.substr(0, 2) / blob;
  EXPECT_TRUE(eventually([&] { return fs::exists(b_blob); }, kStepLimit))
      << slurp(a.app.err) << slurp(b.app.err);
  int magenta = 0;
  EXPECT_TRUE(eventually([&] {
    magenta = b.count_near({0xFF00FF})[0];
    return magenta > 5000;
  }, kStepLimit)) << "magenta pixels in b's window: " << magenta;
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

std::string person_id(const automerge::Document& d, std::string_view name) {
  for (const Person& p : doc_read_people(d))
    if (p.name == name) return p.id;
  return {};
}

// Unsent words stay with the program that wrote them: neither member's draft reaches the other
// through the sync, a restart or a join, and each finds its own again; a draft an older version
// left in the shared document is shown to nobody. Enter sends exactly what a composer holds, so
// what each member sends shows what its composer held.
TEST(Members, DraftsStayWithTheirWriter) {
  Tools t;
  if (t.missing()) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  Member a(*t.xvfb, *t.xdotool), b(*t.xvfb, *t.xdotool), c(*t.xvfb, *t.xdotool);
  a.extra_env = {"USER=ada.lovelace"};
  b.extra_env = {"USER=jose"};
  c.extra_env = {"USER=cyd"};
  const std::string addr_a = a.address(), addr_b = b.address(), addr_c = c.address();
  a.open();
  ASSERT_EQ(a.cli({"--add-peer", addr_b}).code, 0);
  ASSERT_EQ(a.cli({"--add-peer", addr_c}).code, 0);
  auto joined = b.cli({"--join", addr_a});
  ASSERT_EQ(joined.code, 0) << joined.err << slurp(a.app.err);
  b.open();
  a.send("hello from a");
  ASSERT_TRUE(b.has_message("hello from a")) << slurp(b.app.err);

  const std::string words_a = "ada keeps these words", words_b = "jose keeps these words";
  a.write_draft(words_a);
  b.write_draft(words_b);
  ASSERT_TRUE(a.keeps_draft(words_a)) << slurp(a.app.err);
  ASSERT_TRUE(b.keeps_draft(words_b)) << slurp(b.app.err);
  // a's last change (going offline) reaches b after both drafts were typed.
  a.stop();
  ASSERT_TRUE(b.saved_until([](const automerge::Document& d) {
    for (const Person& p : doc_read_people(d))
      if (p.name == "Ada Lovelace") return p.status == PresenceStatus::Offline;
    return false;
  })) << slurp(b.app.err);
  b.stop();
  for (Member* m : {&a, &b}) {
    const std::string shared = slurp(m->store);
    EXPECT_EQ(shared.find(words_a), std::string::npos) << "a draft reached the shared document";
    EXPECT_EQ(shared.find(words_b), std::string::npos) << "a draft reached the shared document";
  }
  EXPECT_EQ(slurp(a.local_file()).find(words_b), std::string::npos);
  EXPECT_EQ(slurp(b.local_file()).find(words_a), std::string::npos);

  // The shared document gets a draft the way older versions kept them.
  const std::string old_words = "words an older version shared";
  {
    auto opened = vesk_ui::persist::open_in(a.data, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    vesk_ui::state::State state(std::move(*opened));
    Document& d = state.document();
    for (const Channel& ch : doc_read_channels(d))
      (void)d.splice_text(ensure_text(d, ensure_map(d, ROOT, "drafts"), ch.id), 0, 0, old_words);
    ASSERT_TRUE(state.flush_and_compact());
  }

  // After a restart each composer holds its own draft, and Enter sends it.
  a.open();
  b.open();
  a.enter();
  b.enter();
  ASSERT_TRUE(a.has_message(words_b)) << slurp(a.app.err) << slurp(b.app.err);
  ASSERT_TRUE(b.has_message(words_a)) << slurp(a.app.err) << slurp(b.app.err);

  // A newcomer's first composer is empty: what it sends is only what it typed.
  joined = c.cli({"--join", addr_a});
  ASSERT_EQ(joined.code, 0) << joined.err << slurp(a.app.err);
  c.open();
  c.send("hello from c");
  ASSERT_TRUE(a.has_message("hello from c")) << slurp(c.app.err);

  auto doc = saved(a.store);
  ASSERT_TRUE(doc);
  const std::string id_a = person_id(*doc, "Ada Lovelace"), id_b = person_id(*doc, "Jose"),
                    id_c = person_id(*doc, "Cyd");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const Channel& ch : doc_read_channels(*doc))
    for (const Message& m : doc_read_messages(*doc, ch.id))
      if (m.author == id_a || m.author == id_b || m.author == id_c)
        sent.emplace_back(m.author, m.text);
  std::sort(sent.begin(), sent.end());
  auto want = std::vector<std::pair<std::string, std::string>>{
      {id_a, "hello from a"},
      {id_a, words_a},
      {id_b, words_b},
      {id_c, "hello from c"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
}

// Both join "Lounge": each finds the other's ticket in the shared document and the media flow
// between the two programs. a has a camera (the test source asked for by rank); b has none, so
// the colour bars in b's window are a's picture.
TEST(Members, BothJoinTheVoiceChannelAndOneSeesTheOthersCamera) {
  Tools t;
  if (t.missing()) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  testing::PrivateBus bus_a, bus_b;
  if (!bus_a.started() || !bus_b.started()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
  Member a(*t.xvfb, *t.xdotool), b(*t.xvfb, *t.xdotool);
  // A session bus tells the program that a person who may call others runs it.
  a.extra_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_a.address(), "NO_AT_BRIDGE=1",
                 "GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX,videotestsrc:MAX,fakeaudiosink:MAX"};
  b.extra_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_b.address(), "NO_AT_BRIDGE=1",
                 "GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX,fakeaudiosink:MAX"};
  const std::string addr_a = a.address(), addr_b = b.address();
  a.open();
  ASSERT_EQ(a.cli({"--add-peer", addr_b}).code, 0);
  auto joined = b.cli({"--join", addr_a});
  ASSERT_EQ(joined.code, 0) << joined.err << slurp(a.app.err);
  b.open();

  a.join_voice("Lounge");
  b.join_voice("Lounge");
  auto both_in_call = [](const automerge::Document& d) {
    const auto channels = doc_read_channels(d);
    const Channel* lounge = channel_named(channels, "Lounge");
    if (!lounge) return false;
    auto people = doc_read_call_participants(d, lounge->id);
    return people.size() == 2 &&
           std::ranges::all_of(people, [](const CallParticipant& p) { return p.ticket.has_value(); });
  };
  ASSERT_TRUE(a.saved_until(both_in_call)) << slurp(a.app.err);
  ASSERT_TRUE(b.saved_until(both_in_call)) << slurp(b.app.err);

  b.expand_call();
  // The test source's colour bars: yellow, cyan, magenta.
  const std::vector<std::uint32_t> bars{0xFFFF00, 0x00FFFF, 0xFF00FF};
  std::vector<int> seen;
  EXPECT_TRUE(eventually([&] {
    seen = b.count_near(bars);
    return std::ranges::all_of(seen, [](int n) { return n > 150; });
  }, 60s)) << "a's picture never showed in b's window: yellow " << seen[0] << ", cyan " << seen[1]
           << ", magenta " << seen[2] << " pixels\n" << slurp(b.app.out) << slurp(b.app.err);
}

// A member killed in a call: the other stops counting it within the limit (the links' word,
// which the window and --peers both show) and its row no longer makes it a member of the call;
// started again it is in no call and listed in none, and it is back within seconds.
TEST(Members, AMemberKilledInACallIsGoneForTheOtherAndBackInNoCall) {
  Tools t;
  if (t.missing()) GTEST_SKIP() << "Xvfb and xdotool are installed by scripts/setup test";
  testing::PrivateBus bus_a, bus_b;
  if (!bus_a.started() || !bus_b.started()) GTEST_SKIP() << "dbus-daemon is installed by scripts/setup";
  Member a(*t.xvfb, *t.xdotool), b(*t.xvfb, *t.xdotool);
  const std::string gst = "GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX,fakeaudiosink:MAX";
  // A short limit keeps the test short; the shipped one is measured by running the test with
  // VESK_UI_PRESENCE_LIMIT set (20).
  const char* given = std::getenv("VESK_UI_PRESENCE_LIMIT");
  const std::string limit = "VESK_UI_PRESENCE_LIMIT=" + std::string(given && *given ? given : "3");
  a.extra_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_a.address(), "NO_AT_BRIDGE=1", gst, limit};
  b.extra_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_b.address(), "NO_AT_BRIDGE=1", gst, limit};
  const std::string addr_a = a.address(), addr_b = b.address();
  a.open();
  ASSERT_EQ(a.cli({"--add-peer", addr_b}).code, 0);
  auto joined = b.cli({"--join", addr_a});
  ASSERT_EQ(joined.code, 0) << joined.err << slurp(a.app.err);
  b.open();

  auto lounge_users = [](const automerge::Document& d) {
    std::vector<std::string> out;
    const auto channels = doc_read_channels(d);
    if (const Channel* lounge = channel_named(channels, "Lounge"))
      for (const auto& p : doc_read_call_participants(d, lounge->id)) out.push_back(p.user);
    return out;
  };
  a.join_voice("Lounge");
  std::string user_a;
  ASSERT_TRUE(a.saved_until([&](const automerge::Document& d) {
    auto users = lounge_users(d);
    if (users.size() == 1) user_a = users[0];
    return users.size() == 1;
  }));
  b.join_voice("Lounge");
  std::string user_b;
  ASSERT_TRUE(a.saved_until([&](const automerge::Document& d) {
    for (const auto& u : lounge_users(d))
      if (u != user_a) user_b = u;
    return !user_b.empty();
  })) << slurp(a.app.err);
  auto peers_say = [&](std::string_view word) {
    return eventually([&] { return a.cli({"--peers"}).out.find(word) != std::string::npos; }, 60s);
  };
  ASSERT_TRUE(peers_say("  connected"));

  ::kill(b.app.pid, SIGKILL);
  wait_for(b.app);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(peers_say("last seen"));
  const auto gone = std::chrono::steady_clock::now() - killed;

  const auto restarted = std::chrono::steady_clock::now();
  b.open();
  // The row its killed run left is its own to remove: gone from both stores, and no new one.
  auto without_b = [&](const automerge::Document& d) {
    return lounge_users(d) == std::vector<std::string>{user_a};
  };
  EXPECT_TRUE(b.saved_until(without_b)) << slurp(b.app.err);
  EXPECT_TRUE(a.saved_until(without_b)) << slurp(a.app.err);
  EXPECT_TRUE(peers_say("  connected"));
  const auto back = std::chrono::steady_clock::now() - restarted;
  std::cout << "[ figures ] killed in a call: gone for the other after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()
            << " ms (" << limit << "), back and its row gone after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms\n";
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace chat
