// The call's desktop window on a real X server: the program runs under Xvfb, joins a voice channel,
// and xdotool drags the floating call's grip out of the window; a second top-level window named
// "Active call" appears, follows the pointer and stays when the button is let go; a click in it
// reaches the call. Closing it (as a window manager would: WM_DELETE_WINDOW) returns the call to
// the main window, from where it can be dragged out again.
//
// Every step waits for its effect on the screen (a window, its geometry, its pixels), never for
// a fixed time, so a slow machine only makes the test slower.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/call/call_layout.hpp"
#include "app/panes.hpp"
#include "app/turn/screenshot.hpp"
#include "app/turn/startup.hpp"
#include "app/views/views.hpp"
#include "process.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"
#include "x11_probe.hpp"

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

// A private X server. Xvfb picks a free display number itself and writes it to its standard
// output (-displayfd), so tests running at once never share a server. It must not reset when its
// last client leaves (-noreset): the probe below is such a client, and the program connecting
// while the server resets would be refused ("x11 not available").
struct Xvfb {
  Child child;
  std::string display;
  explicit Xvfb(const fs::path& dir) {
    child = spawn("/usr/bin/Xvfb",
                  {"-displayfd", "1", "-screen", "0",
                   std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24", "-nolisten",
                   "tcp", "-noreset"},
                  {}, dir, "xvfb");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(child.pid, nullptr, WNOHANG) != 0) {
        child.pid = -1;  // it ended (and is reaped): no server
        return;
      }
      const std::string out = slurp(child.out);
      if (!out.empty() && out.back() == '\n') {
        const std::string d = ":" + out.substr(0, out.size() - 1);
        if (x11_display_opens(d)) {
          display = d;
          return;
        }
      }
      std::this_thread::sleep_for(50ms);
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

// Generous: a sanitized build on a loaded machine takes seconds for its first frames.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Where things are in the first interactive frame, worked out offscreen from the same state: the
// home workspace's voice channel, and once in that call the panel around the floating surface.
struct Spots {
  vesk_ui::Point lounge;
  vesk_ui::Rect surface;  // the floating call's own tile
  vesk_ui::Rect panel;    // the panel around it: the desktop window's area
  vesk_ui::Point grip() const { return {surface.center().x, panel.y0 + 15}; }
  // The summary line below the tile toggles the participants list, and with it the dock.
  vesk_ui::Point toggle_in_window() const {
    return {panel.width() / 2, surface.y0 - panel.y0 + surface.height() + 19};
  }
};
std::optional<Spots> spots() {
  ChatApp app = seeded_app_state();
  apply_screenshot_scenario(app, "starter");
  vesk_ui::state::State state;
  app.sync(state);
  app.app_bounds_ = {0, 0, double(kWindowW), double(kWindowH)};
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  vesk_ui::paint::Scene scene(kWindowW, kWindowH);
  vesk_ui::paint::Painter painter(scene);
  vesk_ui::widget::PaintCtx ctx{painter, theme, text};
  app.draw(ctx, state);
  Spots s;
  bool found = false;
  for (const auto& r : app.hit_regions)
    if (const auto* v = std::get_if<ui_target::VoiceChannel>(&r.target); v && v->id == "c_lounge") {
      s.lounge = r.rect.center();
      found = true;
    }
  if (!found) return std::nullopt;
  s.surface = attached_call_rect(app.app_bounds());
  // Widened by the chrome: 12 on the sides, the title band above, the dock below (list open).
  s.panel = {s.surface.x0 - 12, s.surface.y0 - 40, s.surface.x1 + 12, s.surface.y1 + 156};
  return s;
}

struct Pixels {
  std::vector<std::uint32_t> values;
  bool uniform() const {
    return std::all_of(values.begin(), values.end(), [&](auto v) { return v == values.front(); });
  }
  bool operator==(const Pixels&) const = default;
};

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
  auto log = [&] { return "\n--- the program's errors:\n" + slurp(app.err); };

  std::optional<unsigned long> main;
  ASSERT_TRUE(eventually([&] { return (main = find_window(x, "dev.vesk.chat")).has_value(); }))
      << log();
  std::optional<X11Geometry> main_at;
  ASSERT_TRUE(eventually([&] { return (main_at = x11_geometry(x.display, *main)).has_value(); }));
  auto screen = [&](vesk_ui::Point p) {
    return std::to_string(main_at->x + int(p.x)) + " " + std::to_string(main_at->y + int(p.y));
  };
  auto pixels = [&](unsigned long window, const vesk_ui::Rect& r) {
    auto v = x11_pixels(x.display, window, int(r.x0), int(r.y0), int(r.width()), int(r.height()));
    return Pixels{v.value_or(std::vector<std::uint32_t>{})};
  };
  // The title band of the panel, inside its rounded corners.
  const vesk_ui::Rect band{where->panel.x0 + 16, where->panel.y0 + 6, where->panel.x1 - 16,
                           where->panel.y0 + 26};

  // The first frame is up once the Lounge row shows its name.
  const vesk_ui::Rect lounge_row{where->lounge.x - 40, where->lounge.y - 8, where->lounge.x + 40,
                                 where->lounge.y + 8};
  ASSERT_TRUE(eventually([&] { return !pixels(*main, lounge_row).uniform(); }))
      << "the window never painted" << log();
  const Pixels before_call = pixels(*main, band);

  // Join the call; the panel appears where the grip will be.
  xdo(x, "mousemove --sync " + screen(where->lounge) + " click 1");
  Pixels in_call;
  ASSERT_TRUE(eventually([&] {
    in_call = pixels(*main, band);
    return !in_call.values.empty() && in_call != before_call && !in_call.uniform();
  })) << "no call panel after clicking Lounge at "
      << screen(where->lounge) << log();
  // The panel fades in; it is settled once two reads a frame apart agree.
  ASSERT_TRUE(eventually([&] {
    Pixels a = pixels(*main, band);
    std::this_thread::sleep_for(50ms);
    in_call = pixels(*main, band);
    return a == in_call;
  }));

  // Holds the grip and moves right until the surface's centre is well past the window's edge;
  // then the call must have its own window while the button is still down.
  const vesk_ui::Point grip = where->grip();
  const double out_by = kWindowW - where->surface.center().x + 80;
  auto drag_out = [&](const char* when) -> std::optional<unsigned long> {
    xdo(x, "mousemove --sync " + screen(grip) + " mousedown 1");
    for (double dx = 40; dx < out_by + 40; dx += 40)
      xdo(x, "mousemove --sync " + screen({grip.x + std::min(dx, out_by), grip.y}));
    std::optional<unsigned long> call;
    EXPECT_TRUE(eventually([&] { return (call = find_window(x, "Active call")).has_value(); }))
        << "no \"Active call\" window " << when << " (grip at " << screen(grip) << ")" << log();
    return call;
  };

  auto call = drag_out("after the first drag");
  ASSERT_TRUE(call);
  EXPECT_NE(*call, *main);
  // The window follows the pointer while the button is held, keeping the grip under it.
  const vesk_ui::Point held{grip.x + out_by + 120, grip.y + 60};
  xdo(x, "mousemove --sync " + screen(held));
  auto under_pointer = [&](const std::optional<X11Geometry>& g) {
    const double x0 = main_at->x + held.x - (grip.x - where->panel.x0);
    const double y0 = main_at->y + held.y - (grip.y - where->panel.y0);
    return g && std::abs(g->x - x0) <= 1 && std::abs(g->y - y0) <= 1;
  };
  std::optional<X11Geometry> held_at;
  EXPECT_TRUE(eventually([&] { return under_pointer(held_at = x11_geometry(x.display, *call)); }))
      << "the call window did not follow the pointer to " << screen(held) << ": it is at "
      << (held_at ? std::to_string(held_at->x) + "," + std::to_string(held_at->y) : "nowhere")
      << log();
  xdo(x, "mouseup 1");

  // Let go, it stays; a click on its summary line reaches the call, whose participants list
  // opens, and the window grows with the dock.
  ASSERT_TRUE(held_at);
  const vesk_ui::Point toggle = where->toggle_in_window();
  xdo(x, "mousemove --sync " + std::to_string(held_at->x + int(toggle.x)) + " " +
             std::to_string(held_at->y + int(toggle.y)) + " click 1");
  EXPECT_TRUE(eventually([&] {
    auto g = x11_geometry(x.display, *call);
    return g && g->height > held_at->height;
  })) << "a click in the call window did not reach the call" << log();
  ASSERT_TRUE(find_window(x, "Active call")) << "the call window closed" << log();

  // Closing the window brings the call back into the main window, panel and grip as before.
  ASSERT_TRUE(x11_request_close(x.display, *call));
  EXPECT_TRUE(eventually([&] { return !find_window(x, "Active call"); }))
      << "the call window stayed open" << log();
  EXPECT_TRUE(eventually([&] { return pixels(*main, band) == in_call; }))
      << "the call panel did not come back into the main window" << log();
  ASSERT_EQ(::waitpid(app.pid, nullptr, WNOHANG), 0) << "the program ended" << log();

  auto again = drag_out("when dragged out a second time");
  xdo(x, "mouseup 1");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace chat::testing
