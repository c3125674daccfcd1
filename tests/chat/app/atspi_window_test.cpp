// The real program in Xvfb on a private session bus with at-spi2-core's bus launcher and
// registry, read and driven the way a screen reader does: pyatspi, the standard client library,
// finds the channel rows, the messages and the Send button by role and name with their extents
// inside the window, types into the composer through EditableText, presses Send through its
// action and opens a channel through its row's action; the store then holds the message.
// Without an accessibility bus the program runs as before and says so in one line at most.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "../portal/private_bus.hpp"
#include "app/turn/startup.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"
#include "process.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"
#include "window_session.hpp"

namespace chat {
namespace {

using namespace chat::testing;

// The pyatspi client script, given at build time; Desktop::client runs it with the program's pid
// as its first argument.
const fs::path kClient = ATSPI_CLIENT;
// The at-spi2-core bus launcher; when it is absent the first test skips.
const fs::path kLauncher = "/usr/libexec/at-spi-bus-launcher";
// Debian's Python, which has pyatspi.
const fs::path kPython = "/usr/bin/python3";

// Every run keeps its store and attachments under the test's directory; a bare name with no "="
// keeps that variable out of the program's environment, as the "no session bus" case below relies
// on, and leak detection is off.
std::vector<std::string> app_env(const fs::path& dir) {
  return {"XDG_DATA_HOME=" + (dir / "xdg").string(),
          "VESK_CHAT_DATA=" + (dir / "data").string(),
          "VESK_CHAT_ATTACH_DIR=" + (dir / "attach").string(),
          "WAYLAND_DISPLAY",
          "AT_SPI_BUS_ADDRESS",
          "NO_AT_BRIDGE",
          "VESK_UI_EXIT_AFTER_FRAMES",
          "ASAN_OPTIONS=detect_leaks=0"};
}

// A first start seeds the home workspace; a second text channel is added to it.
void seed_store(const fs::path& dir) {
  // The seeding run has the dummy video driver, no session bus and stops after one frame, so it
  // needs neither X nor an accessibility bus.
  auto env = app_env(dir);
  env.insert(env.end(), {"SDL_VIDEODRIVER=dummy", "DBUS_SESSION_BUS_ADDRESS",
                         "VESK_UI_EXIT_AFTER_FRAMES=1"});
  auto first = run(kChat, {}, env, dir, "seed");
  ASSERT_EQ(first.code, 0) << first.err;
  auto opened = vesk_ui::persist::open_in(dir / "data", nullptr);
  ASSERT_TRUE(opened) << opened.error();
  vesk_ui::state::State state(std::move(*opened));
  // The channel goes into the stored document itself, before the program under test starts, so it
  // reads "# random" on its first frame.
  doc_write_channel(state.document(), "c_random", "ws_home", "cat_home_text", "random", "",
                    ChannelKind::Text, 1);
  // Written out now, since the program opens the store from disk.
  ASSERT_TRUE(state.flush_and_compact());
}

// Splits on '\n' and drops empty lines: "a\n\nb\n" gives {"a", "b"} (at 0 takes "a", at 2 finds nl
// 2 and skips, at 3 takes "b", at 5 stops) and "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// True only when python3 exists and "import pyatspi" exits 0, run in a throwaway directory.
bool pyatspi_available() {
  if (!fs::exists(kPython)) return false;
  AppDir probe;
  return run(kPython, {"-c", "import pyatspi"}, {}, probe.path(), "probe").code == 0;
}

// Members are built in declaration order, so the directory exists before Xvfb is given its path.
struct Desktop {
  AppDir dir;
  Xvfb x;
  PrivateBus bus;
  Child launcher;
  Child app;

  explicit Desktop(const fs::path& xvfb) : x(xvfb, dir.path()) {}
  // The app is stopped before its launcher; a child whose pid is not positive was never spawned or
  // was already reaped, and is skipped.
  ~Desktop() {
    for (Child* c : {&app, &launcher})
      if (c->pid > 0) {
        ::kill(c->pid, SIGTERM);
        wait_for(*c);
      }
  }
  // The X display and the private session bus; the bare AT_SPI_BUS_ADDRESS keeps an inherited
  // address out, so the accessibility bus is found through the session bus.
  std::vector<std::string> session() const {
    return {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
            "AT_SPI_BUS_ADDRESS"};
  }
  // The accessibility bus answers on the session bus.
  bool a11y_bus_up() {
    // Without dbus-send the bus cannot be asked, and it counts as down.
    auto dbus_send = find_program("dbus-send");
    if (!dbus_send) return false;
    // GetAddress succeeds once the launcher owns org.a11y.Bus; each try is limited to 10 s, all
    // tries to 30 s.
    return eventually(
        [&] {
          return run_limited(*dbus_send,
                             {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.a11y.Bus.GetAddress"},
                             session(), dir.path(), "dbus-send", std::chrono::seconds(10))
                     .code == 0;
        },
        std::chrono::seconds(30));
  }
  // One client command; its JSON answer.
  nlohmann::json client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kClient.string(), std::to_string(app.pid)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_limited(kPython, argv, session(), dir.path(), "client", std::chrono::seconds(120));
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err << "\nprogram:\n" << slurp(app.err);
    // A failed command gives a null value; parsing with exceptions off turns bad output into a
    // discarded value, so the callers' is_object and field checks fail instead of throwing.
    return r.code == 0 ? nlohmann::json::parse(r.out, nullptr, false) : nlohmann::json{};
  }
};

// False for anything but an array; only string elements are compared.
bool contains(const nlohmann::json& list, const std::string& text) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const auto& v) {
           return v.is_string() && v.template get<std::string>() == text;
         });
}

TEST(ChatAccessibility, AScreenReaderReadsTheWindowSendsAMessageAndOpensAChannel) {
  auto xvfb = find_program("Xvfb");
  if (!xvfb || !fs::exists(kLauncher) || !pyatspi_available())
    GTEST_SKIP() << "Xvfb, at-spi2-core and python3-pyatspi are installed by scripts/setup test";
  Desktop d(*xvfb);
  ASSERT_FALSE(d.x.display().empty());
  ASSERT_TRUE(d.bus.started());
  seed_store(d.dir.path());
  // --launch-immediately starts the accessibility bus now instead of on first request.
  d.launcher = spawn(kLauncher, {"--launch-immediately"}, d.session(), d.dir.path(), "launcher");
  ASSERT_TRUE(d.a11y_bus_up()) << slurp(d.launcher.err);

  auto env = app_env(d.dir.path());
  for (auto& e : d.session()) env.push_back(e);
  // A real X11 window on Xvfb at scale 1, so its extents are the 1280 x 800 checked below.
  env.insert(env.end(), {"SDL_VIDEODRIVER=x11", "VESK_UI_SCALE=1"});
  d.app = spawn(kChat, {}, env, d.dir.path(), "chat");

  auto tree = d.client({"read"});
  ASSERT_TRUE(tree.is_object()) << slurp(d.app.err);
  EXPECT_EQ(tree["application"], std::string(kAppId));
  EXPECT_EQ(tree["toolkit"], "vesk_ui");
  EXPECT_EQ(tree["root"], "Chat");
  EXPECT_TRUE(contains(tree["channels"], "# general")) << tree.dump();
  EXPECT_TRUE(contains(tree["channels"], "# random")) << tree.dump();
  EXPECT_EQ(tree["send"], "press") << "the Send button and its action";
  EXPECT_EQ(tree["composer"], true) << "the composer, editable";
  // Every element the client found lies within the window's extents.
  EXPECT_EQ(tree["outside_window"], nlohmann::json::array()) << tree.dump();
  // The extents are [x, y, width, height].
  const auto& w = tree["window_extents"];
  EXPECT_EQ(w[2], 1280);
  EXPECT_EQ(w[3], 800);

  auto opened = d.client({"open", "# random"});
  EXPECT_EQ(opened["opened"], "# random");

  const std::string text = "read aloud, sent by action";
  auto sent = d.client({"send", text});
  // The text is ASCII, so its byte count is also its character count and the expected caret
  // offset.
  EXPECT_EQ(sent["caret_after_typing"], int(text.size())) << "the caret follows the typed text";
  tree = d.client({"read"});
  ASSERT_TRUE(tree.is_object());
  // The seeded channel starts empty, so the one message is the one just sent.
  ASSERT_EQ(tree["messages"].size(), 1u) << tree.dump();
  EXPECT_TRUE(tree["messages"][0].get<std::string>().ends_with(": " + text)) << tree.dump();
  EXPECT_EQ(tree["heading"], "# random");
  EXPECT_TRUE(contains(tree["selected_channels"], "# random")) << tree.dump();

  ::kill(d.app.pid, SIGTERM);
  // SIGTERM must end the program with code 0, after which the store on disk holds what was sent.
  ASSERT_EQ(wait_for(d.app), 0) << slurp(d.app.err);
  // Already reaped, so the destructor does not signal it again.
  d.app.pid = -1;
  auto stored = vesk_ui::persist::open_in(d.dir.path() / "data", nullptr);
  ASSERT_TRUE(stored) << stored.error();
  std::vector<std::string> texts;
  for (const Message& m : doc_read_messages(stored->document, "c_random")) texts.push_back(m.text);
  EXPECT_EQ(texts, std::vector<std::string>{text});
  // With a working accessibility bus nothing about accessibility goes to stderr.
  EXPECT_EQ(slurp(d.app.err).find("accessib"), std::string::npos) << slurp(d.app.err);
}

TEST(ChatAccessibility, WithoutAnAccessibilityBusTheProgramRunsAndSaysSoInOneLineAtMost) {
  PrivateBus bus;  // a session bus on which nothing offers the accessibility bus
  ASSERT_TRUE(bus.started());
  const std::string session = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  // The case's extra environment entries, and how many non-empty stderr lines it may print.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::size_t lines;
  };
  // Only a session bus without the accessibility bus earns the one line; no session bus at all and
  // NO_AT_BRIDGE=1 stay silent.
  for (const Case& c : {Case{"no session bus", {"DBUS_SESSION_BUS_ADDRESS"}, 0},
                        Case{"no accessibility bus", {session}, 1},
                        Case{"switched off", {session, "NO_AT_BRIDGE=1"}, 0}}) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so each run seeds its own store.
    AppDir dir;
    auto env = app_env(dir.path());
    env.insert(env.end(), {"SDL_VIDEODRIVER=dummy", "VESK_UI_EXIT_AFTER_FRAMES=1"});
    // Appended last, after the bare names from app_env.
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto r = run_limited(kChat, {}, env, dir.path(), "run", std::chrono::seconds(120));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), c.lines) << r.err;
    // The run still created its store, so the program worked without accessibility.
    EXPECT_TRUE(fs::exists(dir.path() / "data" / vesk_ui::persist::kStoreFileName));
  }
}

}  // namespace
}  // namespace chat
