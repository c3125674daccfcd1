// The chat program as a user starts it: the window on a fresh data directory, restarts, a second
// instance, the screenshot mode and the command line.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>

#include "app/turn/startup.hpp"
#include "common/scoped_env.hpp"
#include "identity/identity.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "process.hpp"
#include "vesk_ui/state/persist.hpp"

namespace chat {
namespace {

using namespace chat::testing;
using chat::testing::ScopedEnv;

const fs::path kChat = CHAT_BINARY;

// The environment of every run: headless, private data and blob directories, no desktop session
// (the loopback transport). Interactive runs skip the leak report: the GL driver the window loads
// is unloaded before it, and its allocations show as unknown modules.
std::vector<std::string> base_env(const fs::path& dir) {
  return {"SDL_VIDEODRIVER=dummy",
          "XDG_DATA_HOME=" + (dir / "xdg").string(),
          "VESK_CHAT_DATA=" + (dir / "data").string(),
          "DBUS_SESSION_BUS_ADDRESS",
          "WAYLAND_DISPLAY",
          "VESK_UI_EXIT_AFTER_FRAMES"};
}
std::vector<std::string> window_env(const fs::path& dir, bool bounded = true) {
  auto env = base_env(dir);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (bounded) env.push_back("VESK_UI_EXIT_AFTER_FRAMES=1");
  return env;
}

// The document in the data directory, opened as the next start would.
automerge::Document stored_document(const fs::path& data) {
  auto opened = vesk_ui::persist::open_in(data, nullptr);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  return opened ? std::move(opened->document) : automerge::Document{};
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 |
           std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return {be(16), be(20)};
}

TEST(AppProgram, FirstStartSeedsTheHomeWorkspaceAndARestartFindsIt) {
  AppDir dir;
  auto first = run(kChat, {}, window_env(dir.path()), dir.path(), "first");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(fs::exists(dir.path() / "data" / vesk_ui::persist::kStoreFileName));

  std::vector<Workspace> before;
  {
    auto doc = stored_document(dir.path() / "data");
    EXPECT_TRUE(doc_is_seeded(doc));
    before = doc_read_workspaces(doc);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].name, "My Workspace");
    // The local user's record, from the identity kept in the data directory.
    auto id = slurp(dir.path() / "data" / "peer-id");
    auto people = doc_read_people(doc);
    EXPECT_TRUE(std::any_of(people.begin(), people.end(),
                            [&](const Person& p) { return id.find(p.id) != std::string::npos; }));
  }

  auto second = run(kChat, {}, window_env(dir.path()), dir.path(), "second");
  ASSERT_EQ(second.code, 0) << second.err;
  auto doc = stored_document(dir.path() / "data");
  // Found again, not seeded a second time.
  EXPECT_EQ(doc_read_workspaces(doc), before);
}

// Without a display the program's own message comes first, with no library's complaint about
// a missing runtime directory before it.
TEST(AppProgram, WithoutADisplayOnlyTheProgramSpeaks) {
  AppDir dir;
  auto env = base_env(dir.path());
  std::erase(env, std::string("SDL_VIDEODRIVER=dummy"));
  for (const char* unset : {"SDL_VIDEODRIVER", "DISPLAY", "XDG_RUNTIME_DIR"}) env.push_back(unset);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  auto r = run(kChat, {}, env, dir.path(), "headless");
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(r.err.starts_with("chat: no display")) << r.err;
  EXPECT_NE(r.err.find("DISPLAY is not set"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("XDG_RUNTIME_DIR"), std::string::npos) << r.err;
}

TEST(AppProgram, ASecondInstanceIsRefused) {
  AppDir dir;
  Child first = spawn(kChat, {}, window_env(dir.path(), false), dir.path(), "first");
  const fs::path store = dir.path() / "data" / vesk_ui::persist::kStoreFileName;
  ASSERT_TRUE(eventually([&] { return fs::exists(store) && fs::file_size(store) > 0; }));
  auto second = run(kChat, {}, window_env(dir.path()), dir.path(), "second");
  EXPECT_NE(second.code, 0);
  EXPECT_NE(second.err.find("already"), std::string::npos) << second.err;
  ::kill(first.pid, SIGKILL);
  wait_for(first);
  // With the first gone its lock goes too.
  auto third = run(kChat, {}, window_env(dir.path()), dir.path(), "third");
  EXPECT_EQ(third.code, 0) << third.err;
}

TEST(AppProgram, TerminationClosesTheWindowAndKeepsTheDocument) {
  AppDir dir;
  Child c = spawn(kChat, {}, window_env(dir.path(), false), dir.path(), "window");
  const fs::path store = dir.path() / "data" / vesk_ui::persist::kStoreFileName;
  // The store opens before the window, empty; the seeded document is saved after the window's
  // first turn, so once it is on disk the window is up and takes signals. Read without the lock
  // the program holds.
  ASSERT_TRUE(eventually(
      [&] {
        auto bytes = vesk_ui::persist::read_local_file(store, 64 << 20);
        if (!bytes || !*bytes) return false;
        auto doc = vesk_ui::persist::load_intact_prefix(**bytes);
        return doc && doc_is_seeded(doc->document);
      },
      std::chrono::seconds(120)))
      << slurp(c.err);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_for(c), 0) << slurp(c.err);
  auto doc = stored_document(dir.path() / "data");
  EXPECT_EQ(doc_read_workspaces(doc).size(), 1u);
}

// The store as it is on disk while the program runs (read without the lock it holds); an empty
// document until something is there.
automerge::Document document_on_disk(const fs::path& data) {
  auto bytes = vesk_ui::persist::read_local_file(data / vesk_ui::persist::kStoreFileName, 64 << 20);
  if (!bytes || !*bytes) return {};
  auto doc = vesk_ui::persist::load_intact_prefix(**bytes);
  return doc ? std::move(doc->document) : automerge::Document{};
}

std::optional<Person> person(const automerge::Document& doc, const std::string& id) {
  for (auto& p : doc_read_people(doc))
    if (p.id == id) return p;
  return std::nullopt;
}

// A "peer-id" the user wrote is their id as it stands; one that cannot be an id stops the program
// with the reason, and the file stays as it was.
TEST(AppProgram, APeerIdFileIsTakenAsItStandsOrRefusedAndKept) {
  AppDir dir;
  fs::create_directories(dir.path() / "data");
  const fs::path file = dir.path() / "data" / "peer-id";
  { std::ofstream(file) << "u_ada lovelace\n"; }
  auto taken = run(kChat, {}, window_env(dir.path()), dir.path(), "taken");
  ASSERT_EQ(taken.code, 0) << taken.err;
  EXPECT_EQ(slurp(file), "u_ada lovelace\n");
  EXPECT_TRUE(person(stored_document(dir.path() / "data"), "u_ada lovelace"));

  { std::ofstream(file) << "u_ada\tlovelace"; }
  auto refused = run(kChat, {}, window_env(dir.path()), dir.path(), "refused");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(file.string() + " does not hold an id: it holds a control character"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(slurp(file), "u_ada\tlovelace");
}

// VESK_CHAT_DATA set but empty is the current directory: the id made there is kept there.
TEST(AppProgram, AnEmptyDataSettingKeepsItsIdInTheCurrentDirectory) {
  AppDir dir;
  auto env = window_env(dir.path());
  env.push_back("VESK_CHAT_DATA=");
  auto first = run(kChat, {}, env, dir.path(), "first");
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = slurp(dir.path() / "peer-id");
  EXPECT_TRUE(id.starts_with("u_")) << id;
  auto second = run(kChat, {}, env, dir.path(), "second");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(slurp(dir.path() / "peer-id"), id);
  EXPECT_TRUE(person(stored_document(dir.path()), id));
}

// Without USER and USERNAME the name is the account's login name, never "You".
TEST(AppProgram, WithoutUserTheNameIsTheAccountsLoginName) {
  AppDir dir;
  auto env = window_env(dir.path());
  env.push_back("USER");
  env.push_back("USERNAME");
  auto r = run(kChat, {}, env, dir.path(), "unnamed");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected;
  {
    const struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_name);
    ScopedEnv login;
    login.set("USER", pw->pw_name);
    expected = local_display_name();
  }
  ASSERT_FALSE(expected.empty());
  auto me = person(stored_document(dir.path() / "data"), slurp(dir.path() / "data" / "peer-id"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->name, expected);
}

// Online while it runs; ending in order (here on SIGTERM) leaves it offline; the next start is
// online again.
TEST(AppProgram, OnlineWhileRunningOfflineAfterAnOrderlyEnd) {
  AppDir dir;
  const fs::path data = dir.path() / "data";
  std::string id;
  for (const char* tag : {"first", "second"}) {
    SCOPED_TRACE(tag);
    Child c = spawn(kChat, {}, window_env(dir.path(), false), dir.path(), tag);
    ASSERT_TRUE(eventually(
        [&] {
          if (id.empty() && fs::exists(data / "peer-id")) id = slurp(data / "peer-id");
          auto me = id.empty() ? std::nullopt : person(document_on_disk(data), id);
          return me && me->status == PresenceStatus::Online;
        },
        std::chrono::seconds(120)))
        << slurp(c.err);
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_for(c), 0) << slurp(c.err);
    auto me = person(stored_document(data), id);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, PresenceStatus::Offline);
  }
}

TEST(AppProgram, HelpListsTheScenesAndBadOptionsAreUsageErrors) {
  AppDir dir;
  auto help = run(kChat, {"--help"}, base_env(dir.path()), dir.path(), "help");
  EXPECT_EQ(help.code, 0);
  std::size_t at = 0;
  for (auto scene : kSceneNames) {
    auto found = help.out.find("  " + std::string(scene) + "\n", at);
    ASSERT_NE(found, std::string::npos) << scene;
    at = found;  // listed in order
  }
  auto bad = run(kChat, {"--frobnicate"}, base_env(dir.path()), dir.path(), "bad");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("--frobnicate"), std::string::npos);
}

TEST(AppScreenshot, WritesThePngAtomicallyAndSaysSo) {
  struct Case {
    std::vector<std::string> args;
    fs::path output;  // relative to the run's directory
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const Case cases[] = {
      {{"--screenshot", "shot.png"}, "shot.png", {1280, 800}},
      {{"--screenshot", "deep/er/shot.png", "--scene", "narrow", "--size", "700x500"},
       "deep/er/shot.png",
       {700, 500}},
      {{"--screenshot", "unknown.png", "--scene", "no-such-scene"}, "unknown.png", {1280, 800}},
      {{"--screenshot", "starter.png", "--scene", "starter", "--size", "320x200"},
       "starter.png",
       {320, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    AppDir dir;
    auto r = run(kChat, c.args, base_env(dir.path()), dir.path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "chat: wrote shot to " + c.output.string() + "\n");
    EXPECT_EQ(png_size(slurp(dir.path() / c.output)), c.size);
    // Nothing but the picture is left beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator((dir.path() / c.output).parent_path())) {
      EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos);
      entries += e.path().filename() == c.output.filename();
    }
    EXPECT_EQ(entries, 1u);
  }
}

TEST(AppScreenshot, MissingOutputFails) {
  AppDir dir;
  auto r = run(kChat, {"--screenshot"}, base_env(dir.path()), dir.path());
  EXPECT_EQ(r.code, 2);  // a usage error
  EXPECT_NE(r.err.find("missing screenshot output"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(AppScreenshot, NonUtf8FileNameWritesThroughChatPng) {
  AppDir dir;
  const std::string name = "shot-\xff\xfe.png";
  auto ok = run(kChat, {"--screenshot", name}, base_env(dir.path()), dir.path(), "ok");
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(png_size(slurp(dir.path() / name)).first, 1280u);
  EXPECT_EQ(ok.out, "chat: wrote shot to " + name + "\n");

  // A rename that cannot happen (the output is a directory with content) names the temporary
  // file, which carries "chat.png" in place of the name, and leaves nothing behind.
  const std::string blocked = "blocked-\xff.png";
  fs::create_directories(dir.path() / blocked / "inside");
  Child c = spawn(kChat, {"--screenshot", blocked}, base_env(dir.path()), dir.path(), "blocked");
  int code = wait_for(c);
  EXPECT_EQ(code, 1);
  const std::string partial = ".chat.png.partial-" + std::to_string(c.pid);
  EXPECT_NE(slurp(c.err).find(partial), std::string::npos) << slurp(c.err);
  EXPECT_FALSE(fs::exists(dir.path() / partial));
}

TEST(AppScreenshot, AFailedShotLeavesNoPartialFile) {
  AppDir dir;
  // An output that is a directory (empty or not), and one inside a directory that is a file.
  fs::create_directories(dir.path() / "adir");
  fs::create_directories(dir.path() / "full" / "inside");
  { std::ofstream(dir.path() / "afile") << "x"; }
  for (std::string output : {"adir", "full", "afile/shot.png"}) {
    SCOPED_TRACE(output);
    auto r = run(kChat, {"--screenshot", output}, base_env(dir.path()), dir.path(), "fail");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace chat
