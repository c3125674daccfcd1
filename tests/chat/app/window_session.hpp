// The real program in its own X server (Xvfb), driven with xdotool as a user would, and the
// document it saves after every turn read back: what the window tests share.
#pragma once

#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/chat_app.hpp"
#include "app/input/ui_target.hpp"
#include "app/turn/startup.hpp"
#include "doc/drafts.hpp"
#include "doc/readers.hpp"
#include "identity/identity.hpp"
#include "process.hpp"
#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

using namespace chat::testing;
using vesk_ui::Point;
using vesk_ui::Rect;

inline const fs::path kChat = CHAT_BINARY;
inline constexpr auto kStepLimit = std::chrono::seconds(90);

inline std::optional<fs::path> find_program(std::string_view name) {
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
inline std::optional<automerge::Document> saved(const fs::path& store) {
  auto bytes = vesk_ui::persist::read_local_file(store, 64 << 20);
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = vesk_ui::persist::load_intact_prefix(**bytes);
  if (!doc) return std::nullopt;
  return std::move(doc->document);
}

// The draft under `key` as the program last saved it beside the document in `data`.
inline std::string saved_draft(const fs::path& data, std::string_view key) {
  auto entries = vesk_ui::state::LocalStore::decode(
      slurp(data / vesk_ui::persist::kLocalStoreFileName));
  if (!entries) return {};
  vesk_ui::state::LocalStore store;
  for (const auto& [k, text] : *entries) store.put(k, text);
  return doc_read_draft(store, key);
}

inline const Channel* channel_named(const std::vector<Channel>& channels, std::string_view name) {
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

  // Waits until the program has saved `text` as the draft under `key`.
  bool draft_until(std::string_view key, std::string_view text) {
    return eventually([&] { return saved_draft(data, key) == text; }, kStepLimit);
  }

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
  std::unique_ptr<Replica> replica(automerge::Document doc, std::string_view channel,
                                   const std::function<void(ChatApp&)>& adjust = {}) {
    auto r = std::make_unique<Replica>();
    r->state.document() = std::move(doc);
    r->app.selected_workspace.clear();
    r->app.current_workspace.clear();
    r->app.current_channel = std::string(channel);
    r->app.open_thread.reset();
    // The program's own user: which controls a frame shows depends on who else is there.
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("VESK_CHAT_DATA", data.c_str(), 1);
    r->app.local_identity = load_local_identity().value();
    r->app.sync(r->state);
    if (adjust) adjust(r->app);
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

}  // namespace chat
