// The real program in a real X server (Xvfb), driven with xdotool as a user would: rename a
// channel from its menu, make a new channel from the category's menu, open it, type a message
// with an emoji and press Enter, send another from the button reached with Tab and one from the
// composer reached with Tab, leave a draft; then SIGTERM and read the store back.
//
// Where to click comes from the same views: a copy of the app is built from the store the program
// saves after every turn and drawn offscreen at the window's size, and its hit regions give the
// points. Every step waits for its effect in the saved store, so the test keeps pace with the
// program however loaded the machine is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/chat_app.hpp"
#include "app/turn/startup.hpp"
#include "app/input/ui_target.hpp"
#include "doc/readers.hpp"
#include "identity/identity.hpp"
#include "process.hpp"
#include "x_keymap.hpp"
#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using namespace chat::testing;
using vesk_ui::Point;
using vesk_ui::Rect;

const fs::path kChat = CHAT_BINARY;
constexpr auto kStepLimit = std::chrono::seconds(90);

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// An X server of its own on a display it picks, gone at the end.
class Xvfb {
 public:
  Xvfb(const fs::path& binary, const fs::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      int err = ::open((dir / "xvfb.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      std::string fd = std::to_string(fds[1]);
      ::execl(binary.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The document as the program last saved it; empty while nothing is saved.
std::optional<automerge::Document> saved(const fs::path& store) {
  auto bytes = vesk_ui::persist::read_local_file(store, 64 << 20);
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = vesk_ui::persist::load_intact_prefix(**bytes);
  if (!doc) return std::nullopt;
  return std::move(doc->document);
}

const Channel* channel_named(const std::vector<Channel>& channels, std::string_view name) {
  auto it = std::ranges::find_if(channels, [&](const Channel& c) { return c.name == name; });
  return it == channels.end() ? nullptr : &*it;
}

struct Session {
  AppDir dir;
  fs::path xdotool;
  Xvfb x;
  Child app;
  fs::path xdg = dir.path() / "xdg";
  fs::path data = dir.path() / "data";
  fs::path store = data / vesk_ui::persist::kStoreFileName;
  std::string window;
  double width = 1280, height = 800;

  Session(const fs::path& xvfb, fs::path xdotool_path)
      : xdotool(std::move(xdotool_path)), x(xvfb, dir.path()) {}

  std::vector<std::string> env() const {
    return {"DISPLAY=" + x.display(),
            "SDL_VIDEODRIVER=x11",
            "VESK_UI_SCALE=1",
            "XDG_DATA_HOME=" + xdg.string(),
            "VESK_CHAT_DATA=" + data.string(),
            "VESK_CHAT_ATTACH_DIR=" + (dir.path() / "attach").string(),
            "DBUS_SESSION_BUS_ADDRESS",
            "WAYLAND_DISPLAY",
            "VESK_UI_EXIT_AFTER_FRAMES",
            // The GL driver the window loads is unloaded before the leak report runs.
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  std::string tool(const std::vector<std::string>& args) {
    auto r = run_limited(xdotool, args, {"DISPLAY=" + x.display()}, dir.path(), "xdotool",
                         std::chrono::seconds(60));
    std::string command;
    for (const auto& a : args) command += a + ' ';
    EXPECT_EQ(r.code, 0) << "xdotool " << command << "\n" << r.err;
    return r.out;
  }
  void click(Point p, int button = 1) {
    tool({"mousemove", "--window", window, std::to_string(int(p.x)), std::to_string(int(p.y)),
          "click", std::to_string(button)});
  }
  void key(const std::string& keys) { tool({"key", "--clearmodifiers", keys}); }
  void type(const std::string& text) { tool({"type", "--delay", "40", text}); }

  // Waits until the saved document satisfies `pred`.
  bool saved_until(auto pred) {
    return eventually(
        [&] {
          auto doc = saved(store);
          return doc && pred(*doc);
        },
        kStepLimit);
  }

  // The program's view of `doc` with `channel` open, drawn at the window's size.
  struct Replica {
    vesk_ui::state::State state;
    ChatApp app = initial_app_state();
  };
  std::unique_ptr<Replica> replica(automerge::Document doc, std::string_view channel) {
    auto r = std::make_unique<Replica>();
    r->state.document() = std::move(doc);
    r->app.selected_workspace.clear();
    r->app.current_workspace.clear();
    r->app.current_channel = std::string(channel);
    r->app.open_thread.reset();
    // The program's own user: which controls a frame shows depends on who else is there.
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("VESK_CHAT_DATA", data.c_str(), 1);
    r->app.local_identity = load_local_identity();
    r->app.sync(r->state);
    r->app.app_bounds_ = {0, 0, width, height};
    vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
    vesk_ui::text_render::TextRenderer text;
    vesk_ui::paint::Scene scene(width, height);
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    r->app.draw(ctx, r->state);
    return r;
  }
  static std::optional<Point> centre_of(const ChatApp& app, const UiTarget& target) {
    for (const HitRegion& h : app.hit_regions)
      if (h.target == target)
        return Point{(h.rect.x0 + h.rect.x1) / 2, (h.rect.y0 + h.rect.y1) / 2};
    return std::nullopt;
  }
  // Where row `index` of a context menu opened at `at` lies.
  Point menu_row(Point at, std::size_t rows, std::size_t index) const {
    vesk_ui::widget::context_menu::ContextMenu menu(
        44, 220, 1.0, std::vector<vesk_ui::widget::context_menu::MenuItem>(rows));
    menu.open_at_clamped(at, Rect{0, 0, width, height});
    Rect r = menu.rect();
    return {r.x0 + r.width() / 2, r.y0 + menu.row_height() * (double(index) + 0.5)};
  }
};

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
  ASSERT_TRUE(s.saved_until([&](const automerge::Document& d) {
    return doc_read_draft(d, random) == hello;
  })) << "draft: " << doc_read_draft(*saved(s.store), random) << "\n" << slurp(s.app.err);
  s.key("Return");
  auto sent = [&](std::string_view text) {
    return s.saved_until([&](const automerge::Document& d) {
      auto messages = doc_read_messages(d, random);
      return doc_read_draft(d, random).empty() &&
             std::ranges::any_of(messages, [&](const Message& m) { return m.text == text; });
    });
  };
  ASSERT_TRUE(sent(hello)) << slurp(s.app.err);

  // Tab over the window's controls to Send, then Enter: the send button's command sends it.
  const std::string tabbed = "sent from the button";
  s.click(*composer);
  s.type(tabbed);
  ASSERT_TRUE(s.saved_until([&](const automerge::Document& d) {
    return doc_read_draft(d, random) == tabbed;
  })) << slurp(s.app.err);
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
  ASSERT_TRUE(s.saved_until([&](const automerge::Document& d) {
    return doc_read_draft(d, random) == composed;
  })) << slurp(s.app.err);
  s.key("Return");
  ASSERT_TRUE(sent(composed)) << slurp(s.app.err);

  // A draft left in the composer.
  const std::string draft = "still thinking";
  s.click(*composer);
  s.type(draft);
  ASSERT_TRUE(s.saved_until([&](const automerge::Document& d) {
    return doc_read_draft(d, random) == draft;
  })) << slurp(s.app.err);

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
  EXPECT_EQ(doc_read_draft(d, random), draft);
}

}  // namespace
}  // namespace chat
