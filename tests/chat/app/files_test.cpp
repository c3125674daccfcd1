// Every file the program reads at start (the store, the legacy document, "peer-id", the desktop
// identity) in the place of something that is not a usable file: the program says what is wrong,
// then stops or carries on without it; it never aborts and never waits on it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/special_files.hpp"
#include "process.hpp"

namespace chat {
namespace {

using namespace chat::testing;

const fs::path kChat = CHAT_BINARY;

std::vector<std::string> env_for(const fs::path& dir) {
  return {"SDL_VIDEODRIVER=dummy",
          "XDG_DATA_HOME=" + (dir / "xdg").string(),
          "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "VESK_CHAT_DATA=" + (dir / "data").string(),
          "DBUS_SESSION_BUS_ADDRESS",
          "WAYLAND_DISPLAY",
          "ASAN_OPTIONS=detect_leaks=0",
          "VESK_UI_EXIT_AFTER_FRAMES=1"};
}

struct Kind {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::string said;  // how the message describes it
};

// The special kinds every file meets; `huge` is a sparse file of that many bytes.
std::vector<Kind> kinds(std::uintmax_t huge, std::string huge_said) {
  return {
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "is a directory"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
      {"a socket", [](const fs::path& p) { ASSERT_TRUE(make_socket(p)); }, "is a socket"},
      {"a symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       "is a symbolic link that loops"},
      {"a huge file",
       [huge](const fs::path& p) {
         std::ofstream(p).put('x');
         fs::resize_file(p, huge);
       },
       huge_said},
  };
}

// Runs the program once on a directory where `place(dir)` put something; no abort, no hang.
RunResult run_with(const std::function<void(const fs::path&)>& place, const AppDir& dir) {
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "config" / "vesk");
  place(dir.path());
  auto r = run_limited(kChat, {}, env_for(dir.path()), dir.path(), "run");
  EXPECT_NE(r.code, kTimedOut) << "the program hung";
  EXPECT_LT(r.code, 128) << r.err;  // no signal, no abort
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  return r;
}

TEST(AppStartFiles, AStoreThatIsNoFileStopsTheProgramWithAMessage) {
  for (const auto& k : kinds(std::uintmax_t(3) << 30, "is larger than 1 GiB")) {
    SCOPED_TRACE(k.what);
    AppDir dir;
    const fs::path store = dir.path() / "data" / "workspace.store";
    auto r = run_with([&](const fs::path&) { k.make(store); }, dir);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open the workspace store: " + store.string() + " " + k.said),
              std::string::npos)
        << r.err;
    EXPECT_NE(fs::symlink_status(store).type(), fs::file_type::not_found);  // left as it was
  }
}

TEST(AppStartFiles, ALegacyDocumentThatIsNoFileIsNotImported) {
  for (const auto& k : kinds(std::uintmax_t(3) << 30, "is larger than 1 GiB")) {
    SCOPED_TRACE(k.what);
    AppDir dir;
    const fs::path legacy = dir.path() / "data" / "workspace.automerge";
    auto r = run_with([&](const fs::path&) { k.make(legacy); }, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the legacy document was not imported: " + legacy.string() + " " + k.said),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "workspace.store"));
  }
}

// The id is the user's: whatever stands in the place of "peer-id" is reported and left there, and
// the program does not start under another id.
TEST(AppStartFiles, APeerIdFileThatHoldsNoIdStopsTheProgramAndIsKept) {
  auto table = kinds(50u << 20, "is larger than 65536 bytes");
  table.push_back({"an id with control characters",
                   [](const fs::path& p) { std::ofstream(p) << "u_a\x01\x02z"; },
                   "does not hold an id: it holds a control character"});
  for (const auto& k : table) {
    SCOPED_TRACE(k.what);
    AppDir dir;
    const fs::path peer_id = dir.path() / "data" / "peer-id";
    auto r = run_with([&](const fs::path&) { k.make(peer_id); }, dir);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(peer_id.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("remove it to start under a new id"), std::string::npos) << r.err;
    EXPECT_NE(fs::symlink_status(peer_id).type(), fs::file_type::not_found);
    if (std::string(k.what) == "a directory") {
      EXPECT_TRUE(fs::is_directory(peer_id));
    }
    if (std::string(k.what) == "an id with control characters") {
      EXPECT_EQ(slurp(peer_id), "u_a\x01\x02z");
    }
  }
}

// Each entry of a directory with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  return out;
}

// A start refused for its "peer-id" file stops before the workspace is opened: the data
// directory, with the workspace an earlier start saved in it, is left exactly as it was.
TEST(AppStartFiles, AStartRefusedForItsPeerIdLeavesTheDataDirectoryAsItWas) {
  AppDir dir;
  const fs::path data = dir.path() / "data";
  auto first = run_with([](const fs::path&) {}, dir);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(fs::exists(data / "workspace.store"));
  std::ofstream(data / "peer-id", std::ios::trunc) << "u_a\xc2\x9b" "z";
  // The lock a run leaves goes too: a start that opened the store would make it again.
  fs::remove(data / "workspace.lock");
  const auto before = listing(data);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = run_limited(kChat, {}, env_for(dir.path()), dir.path(), "refused");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("does not hold an id: it holds a control character"), std::string::npos)
      << r.err;
  EXPECT_EQ(listing(data), before);
}

TEST(AppStartFiles, ARefusedIdentityFileIsReportedWithItsFix) {
  auto table = kinds(1u << 20, "is larger than 64 KiB");
  table.push_back({"a key file others can read",
                   [](const fs::path& p) {
                     std::ofstream(p) << "name = Ada\ned25519-secret-key = "
                                         "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac0"
                                         "31cae7f60\n";
                     ::chmod(p.c_str(), 0644);
                   },
                   "has permissions 0644"});
  for (const auto& k : table) {
    SCOPED_TRACE(k.what);
    AppDir dir;
    const fs::path identity = dir.path() / "config" / "vesk" / "identity";
    auto r = run_with(
        [&](const fs::path&) {
          k.make(identity);
          // Only the row about permissions has them wrong.
          if (k.said != "has permissions 0644" && fs::is_regular_file(fs::symlink_status(identity)))
            fs::permissions(identity, fs::perms::owner_read | fs::perms::owner_write);
        },
        dir);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string warning =
        "warning: the desktop identity is not used: identity file " + identity.string();
    auto at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "said once: " << r.err;
    const std::string reason =
        k.said == "is a symbolic link that loops" ? "Too many levels of symbolic links" : k.said;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    // The fix: chmod for the permissions, otherwise correct or remove the file.
    const std::string fix = std::string(k.what) == "a key file others can read"
                                ? "(chmod 600 " + identity.string() + ")"
                                : "correct or remove " + identity.string();
    EXPECT_NE(r.err.find(fix), std::string::npos) << r.err;
  }
}

TEST(AmDump, RefusesWhatIsNoFileWithoutAborting) {
  for (const auto& k : kinds(0, "")) {
    if (std::string(k.what) == "a huge file") continue;
    SCOPED_TRACE(k.what);
    AppDir dir;
    k.make(dir.path() / "input");
    auto r = run_limited(AM_DUMP, {"input"}, {}, dir.path(), "dump");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("am-dump: cannot read input: "), std::string::npos) << r.err;
  }
}

TEST(AmDump, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // expected on stdout, or "" for none
    const char* err;  // expected on stderr, or "" for none
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: am-dump FILE", ""},
      {{"-h"}, 0, "usage: am-dump FILE", ""},
      {{}, 2, "", "am-dump: missing FILE\nTry 'am-dump --help' for the options."},
      {{"a", "b"}, 2, "", "am-dump: more than one FILE given\nTry 'am-dump --help'"},
      {{"--verbose"}, 2, "", "am-dump: unknown option '--verbose'\nTry 'am-dump --help'"},
      {{"missing.automerge"}, 1, "", "am-dump: cannot read missing.automerge: "},
  };
  AppDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_limited(AM_DUMP, c.args, {}, dir.path(), "dump");
    EXPECT_EQ(r.code, c.code) << r.err;
    if (*c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace chat
