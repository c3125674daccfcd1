// The call's desktop window on a real X server: the program runs under Xvfb, joins a voice channel,
// and xdotool drags the floating call's grip out of the window; a second top-level window named
// "Active call" appears. Closing it (as a window manager would: WM_DELETE_WINDOW) returns the call
// to the main window, from where it can be dragged out again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/call_layout.hpp"
#include "app/panes.hpp"
#include "app/screenshot.hpp"
#include "app/startup.hpp"
#include "app/views/views.hpp"
#include "process.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"
#include "x11_close.hpp"

namespace chat::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 2600, kScreenH = 1400;
constexpr int kWindowW = 1280, kWindowH = 800;

bool on_path(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output.
std::string shell(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

struct Xvfb {
  Child child;
  std::string display;
  explicit Xvfb(const fs::path& dir) {
    for (int n = 140; n < 180 && display.empty(); ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      const std::string d = ":" + std::to_string(n);
      child = spawn("/usr/bin/Xvfb",
                    {d, "-screen", "0",
                     std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24",
                     "-nolisten", "tcp"},
                    {}, dir, "xvfb");
      for (int i = 0; i < 100; ++i) {
        if (x11_display_opens(d)) {
          display = d;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (display.empty()) {
        ::kill(child.pid, SIGTERM);
        wait_for(child);
      }
    }
  }
  ~Xvfb() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGTERM);
      wait_for(child);
    }
  }
};

// xdotool on the test's display.
std::string xdo(const Xvfb& x, const std::string& args) {
  return shell("DISPLAY=" + x.display + " xdotool " + args + " 2>/dev/null");
}

std::optional<unsigned long> find_window(const Xvfb& x, const std::string& name) {
  const std::string out = xdo(x, "search --onlyvisible --name '^" + name + "$'");
  if (out.empty()) return std::nullopt;
  return std::stoul(out);
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// Where things are in the first interactive frame: the home workspace's voice channel, and the
// call panel's grip once in that call. Worked out offscreen from the same state.
struct Spots {
  vesk_ui::Point lounge;
  vesk_ui::Point grip;
};
std::optional<Spots> spots() {
  ChatApp app = seeded_app_state();
  apply_screenshot_scenario(app, "starter");
  vesk_ui::state::State state;
  app.sync(state);
  app.app_bounds_ = {0, 0, double(kWindowW), double(kWindowH)};
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  auto draw = [&] {
    vesk_ui::paint::Scene scene(kWindowW, kWindowH);
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
  };
  draw();
  Spots s;
  bool found = false;
  for (const auto& r : app.hit_regions)
    if (const auto* v = std::get_if<ui_target::VoiceChannel>(&r.target); v && v->id == "c_lounge") {
      s.lounge = r.rect.center();
      found = true;
    }
  if (!found) return std::nullopt;
  // The panel's title band lies 40 above the attached surface.
  const vesk_ui::Rect surface = attached_call_rect(app.app_bounds());
  s.grip = {surface.center().x, surface.y0 - 40 + 15};
  return s;
}

TEST(DetachedCallWindow, DragOutAndCloseUnderXvfb) {
  if (!fs::exists("/usr/bin/Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
  auto where = spots();
  ASSERT_TRUE(where) << "no Lounge row in the first frame";

  AppDir dir;
  Xvfb x(dir.path());
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Child app = spawn(CHAT_BINARY, {},
                    {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "VESK_UI_SCALE",
                     "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                     "VESK_CHAT_DATA=" + (dir.path() / "data").string(),
                     "GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX,fakeaudiosink:MAX"},
                    dir.path(), "chat");
  struct Stop {
    Child& c;
    ~Stop() {
      ::kill(c.pid, SIGTERM);
      wait_for(c);
    }
  } stop{app};

  std::optional<unsigned long> main;
  ASSERT_TRUE(eventually([&] { return (main = find_window(x, "dev.vesk.chat")).has_value(); }))
      << slurp(app.err);
  // Window origin on the screen.
  int wx = 0, wy = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string g = xdo(x, "getwindowgeometry " + std::to_string(*main));
    auto at = g.find("Position: ");
    if (at == std::string::npos) return false;
    return std::sscanf(g.c_str() + at, "Position: %d,%d", &wx, &wy) == 2;
  }));
  auto screen = [&](vesk_ui::Point p) {
    return std::to_string(wx + int(p.x)) + " " + std::to_string(wy + int(p.y));
  };
  std::this_thread::sleep_for(500ms);  // the first frames

  // Join the call.
  xdo(x, "mousemove --sync " + screen(where->lounge) + " click 1");
  std::this_thread::sleep_for(1500ms);

  auto drag_out = [&] {
    xdo(x, "mousemove --sync " + screen(where->grip));
    std::this_thread::sleep_for(200ms);
    xdo(x, "mousedown 1");
    for (int dx = 60; dx <= 900; dx += 60) {
      xdo(x, "mousemove --sync " + screen({where->grip.x + dx, where->grip.y}));
      std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(300ms);
    xdo(x, "mouseup 1");
  };

  drag_out();
  std::optional<unsigned long> call;
  ASSERT_TRUE(eventually([&] { return (call = find_window(x, "Active call")).has_value(); }))
      << "no \"Active call\" window after the drag from " << screen(where->grip) << " (Lounge at "
      << screen(where->lounge) << ")\n"
      << slurp(app.err);
  EXPECT_NE(*call, *main);

  ASSERT_TRUE(x11_request_close(x.display, *call));
  EXPECT_TRUE(eventually([&] { return !find_window(x, "Active call"); }))
      << "the call window stayed open";
  ASSERT_EQ(::waitpid(app.pid, nullptr, WNOHANG), 0) << "the program ended\n" << slurp(app.err);

  // Back in the main window: its grip is where it was, and the call can leave again.
  std::this_thread::sleep_for(800ms);
  drag_out();
  EXPECT_TRUE(eventually([&] { return find_window(x, "Active call").has_value(); }))
      << "the call did not come back to the main window";
}

}  // namespace
}  // namespace chat::testing
