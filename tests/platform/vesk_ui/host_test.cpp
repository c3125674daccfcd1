// The host: one turn into a scene, the window loop under the dummy video driver (input reaches
// the widget, an idle window sleeps, wake_ui wakes it), and a demo frame written as PNG.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/host/window_place.hpp"
#include "vesk_ui/host/wake.hpp"
#include "vesk_ui/paint/image_store.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace {

using namespace std::chrono_literals;
using vesk_ui::Affine;
using vesk_ui::Color;
using vesk_ui::Rect;
namespace wl = vesk_ui::widget::layout;

// A small stand-in for an app: a sidebar with avatars, a header, messages with emoji and an
// image, a composer with a caret, and an absolutely placed child (like a video tile).
class DemoWidget : public vesk_ui::widget::Widget {
 public:
  int syncs = 0, draws = 0;
  std::string typed;
  Rect bounds, tile;
  std::optional<vesk_ui::paint::Image> picture;

  std::string_view name() const override { return "Demo"; }
  void sync(vesk_ui::state::State&) override { ++syncs; }

  std::expected<wl::NodeId, wl::LayoutError> build_layout(wl::LayoutTree& tree) override {
    wl::Style leaf;
    leaf.position = wl::Position::Absolute;
    leaf.inset_left = wl::Dimension::percent(0.505f);
    leaf.inset_top = wl::Dimension::percent(0.3f);
    leaf.width = wl::Dimension::percent(0.25f);
    leaf.height = wl::Dimension::percent(0.23f);
    auto l = tree.new_leaf(leaf);
    if (!l) return l;
    tile_node_ = *l;
    wl::Style root;
    root.width = wl::Dimension::percent(1);
    root.height = wl::Dimension::percent(1);
    wl::NodeId kids[] = {*l};
    auto r = tree.new_with_children(root, kids);
    if (!r) return r;
    if (auto b = tree.bind(*r, this); !b) return std::unexpected(b.error());
    return r;
  }
  void apply_layout(const wl::LayoutTree& tree, wl::NodeId node, double x, double y) override {
    auto l = tree.layout(node);
    if (!l) return;
    bounds = Rect::from_xywh(x + l->x, y + l->y, l->width, l->height);
    if (auto t = tree.layout(tile_node_))
      tile = Rect::from_xywh(bounds.x0 + t->x, bounds.y0 + t->y, t->width, t->height);
  }
  Rect app_bounds() const override { return bounds; }

  void handle_event(const vesk_ui::widget::Event& e, vesk_ui::widget::Modifiers,
                    vesk_ui::state::State&, bool& handled, double) override {
    if (auto* t = std::get_if<vesk_ui::widget::TextEvent>(&e)) {
      typed += t->text;
      handled = true;
    }
  }

  void draw(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State&) override {
    ++draws;
    const auto& th = ctx.theme;
    auto& s = ctx.painter.scene();
    const Affine t = ctx.painter.transform();
    s.fill_rect(t, bounds, th.window_background);
    // Rail and channel list.
    s.fill_rect(t, Rect{0, 0, 68, bounds.y1}, th.rail);
    s.fill_rect(t, Rect{68, 0, 316, bounds.y1}, th.panel);
    for (int i = 0; i < 4; ++i)
      s.fill_rounded_rect(t, Rect::from_xywh(12, 12 + i * 56, 44, 44), i == 0 ? 14 : 22,
                          i == 0 ? th.accent : th.colors().lift(0.72));
    text(ctx, "Acme Design", 84, 18, 16, 3, th.text);
    const char* channels[] = {"# general", "# design-crit", "🔊 huddle"};
    for (int i = 0; i < 3; ++i) {
      if (i == 1)
        s.fill_rounded_rect(t, Rect{76, 52.0 + i * 30, 308, 78.0 + i * 30}, 6,
                            th.colors().lift(0.35));
      text(ctx, channels[i], 88, 56 + i * 30, 14, i == 1 ? 2 : 0, i == 1 ? th.text : th.muted);
    }
    // Header.
    s.fill_rect(t, Rect{316, 0, bounds.x1, 60}, th.window_background);
    text(ctx, "# design-crit", 332, 18, th.title_text_size, 3, th.text);
    vesk_ui::paint::Stroke hair;
    s.line(t, {316, 60}, {bounds.x1, 60}, hair,
           vesk_ui::tokens::colors::Colors::hairline_on(th.window_background, 26));
    // Messages with avatars and a presence dot.
    struct Msg {
      const char* who;
      const char* initials;
      Color colour;
      const char* body;
    } msgs[] = {
        {"Ada", "AL", th.accent, "Shipped the new call grid 🎉 — review welcome 👍🏽"},
        {"Grace", "GH", th.avatar4,
         "Looks great! Flags 🇫🇷 🇯🇵, family 👨‍👩‍👧 and a long line that should "
         "wrap "
         "onto "
         "the "
         "next line inside the message column without overflowing it."},
    };
    double y = 84;
    for (const auto& m : msgs) {
      s.fill_circle(t, {352, y + 18}, 18, m.colour);
      auto ini = vesk_ui::text_render::TextStyle{};
      ini.size = 13;
      ini.weight = vesk_ui::text_render::Weight::Bold;
      auto sz = ctx.text.measure(m.initials, ini);
      ctx.text.draw(s, t.pre_translate(352 - sz.width / 2, y + 18 - sz.height / 2), m.initials,
                    th.on_surface(m.colour), ini);
      s.fill_circle(t, {352 + 13, y + 31}, 7, th.window_background);
      s.fill_circle(t, {352 + 13, y + 31}, 5, th.online);
      text(ctx, m.who, 384, y, 14.5, 2, th.text);
      auto body = vesk_ui::text_render::TextStyle{};
      body.size = 15;
      body.wrap_width = 520;
      auto b = ctx.text.draw(s, t.pre_translate(384, y + 22), m.body, th.text, body);
      y += 22 + b.height + 18;
    }
    if (picture)
      vesk_ui::image_store::paint_image_cover(s, t, *picture, Rect::from_xywh(384, y, 240, 120),
                                              12);
    // A gradient card and a star path.
    vesk_ui::paint::LinearGradient g{{940, 90}, {1180, 200}, {{0, th.accent}, {1, th.avatar5}}};
    s.fill_rounded_rect(t, Rect{940, 90, 1180, 200}, 16, g);
    vesk_ui::paint::Path star;
    for (int i = 0; i < 10; ++i) {
      double r = i % 2 ? 18 : 40, a = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
      if (i == 0)
        star.move_to(1060 + r * std::cos(a), 145 + r * std::sin(a));
      else
        star.line_to(1060 + r * std::cos(a), 145 + r * std::sin(a));
    }
    star.close();
    s.fill_path(t, star, th.idle);
    // The child tile.
    s.fill_rounded_rect(t, tile, 12, th.card);
    vesk_ui::paint::Stroke edge;
    edge.width = 2;
    s.stroke_rounded_rect(t, tile, 12, edge, th.accent);
    text(ctx, "video tile", tile.x0 + 12, tile.y0 + 12, 13, 0, th.muted);
    // Composer with an ellipsized placeholder and a caret.
    Rect comp{330, bounds.y1 - 88, bounds.x1 - 14, bounds.y1 - 12};
    s.fill_rounded_rect(t, comp, 12, th.card);
    s.stroke_rounded_rect(t, comp, 12, hair, th.edit_stroke);
    vesk_ui::text_render::TextStyle cs;
    cs.size = 15;
    std::string shown = typed.empty() ? "Message #design-crit" : typed;
    ctx.text.draw(s, t.pre_translate(comp.x0 + 16, comp.y0 + 14), shown,
                  typed.empty() ? th.muted : th.text, cs);
    auto caret = ctx.text.caret_at(shown, cs, typed.size());
    s.fill_rect(t,
                Rect::from_xywh(comp.x0 + 16 + caret.x, comp.y0 + 14 + caret.y, 1.5, caret.height),
                th.highlight);
    std::string ell = ctx.text.ellipsize(
        "A very long status line that will not fit in the small space given to it", cs, 220);
    ctx.text.draw(s, t.pre_translate(comp.x0 + 16, comp.y0 + 44), ell, th.muted, cs);
  }

 private:
  wl::NodeId tile_node_ = 0;
  static void text(vesk_ui::widget::PaintCtx& ctx, std::string_view str, double x, double y,
                   double size, int weight, const Color& c) {
    vesk_ui::text_render::TextStyle st;
    st.size = size;
    st.weight = static_cast<vesk_ui::text_render::Weight>(weight);
    ctx.text.draw(ctx.painter, {x, y}, str, c, st);
  }
};

struct UiHost : ::testing::Test {
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  vesk_ui::presence::PresenceCtx presence = vesk_ui::presence::PresenceCtx::empty();
  vesk_ui::permissions::PermissionContext perms =
      vesk_ui::permissions::PermissionContext::permissive();
  vesk_ui::state::State state;
  vesk_ui::host::TurnInputs inputs() { return {theme, text, presence, perms}; }
  // Runs the window while `script` runs on a helper thread, which then closes the window.
  template <class Script>
  std::expected<void, std::string> run_scripted(vesk_ui::widget::Widget& w,
                                                const vesk_ui::host::LoopOptions& opt,
                                                Script script) {
    std::thread helper([&] {
      script();
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    });
    auto r = vesk_ui::host::run_window(w, state, opt);
    helper.join();
    return r;
  }
};

std::vector<std::uint8_t> demo_png_bytes() {
  // 8 x 4: red left, blue right.
  vesk_ui::paint::Scene s(8, 4);
  s.fill_rect(Affine::identity(), Rect{0, 0, 4, 4}, Color::rgba8(220, 60, 60));
  s.fill_rect(Affine::identity(), Rect{4, 0, 8, 4}, Color::rgba8(60, 90, 220));
  vesk_ui::offscreen::OffscreenRenderer r(8, 4);
  EXPECT_TRUE(r.render_resilient(s));
  return r.encode_png().value();
}

TEST_F(UiHost, OneTurnLaysOutAndPaintsTheDemoFrame) {
  DemoWidget w;
  vesk_ui::image_store::ImageStore images(
      [](std::string_view) -> std::expected<std::vector<std::uint8_t>, std::string> {
        return demo_png_bytes();
      });
  images.request("demo://picture");
  ASSERT_TRUE(images.block_until_idle(3s));
  w.picture = images.get("demo://picture");
  ASSERT_TRUE(w.picture);

  auto scene = vesk_ui::host::run_turn(w, state, {1280, 800}, inputs());
  ASSERT_TRUE(scene) << scene.error().to_string();
  EXPECT_EQ(w.syncs, 1);
  EXPECT_EQ(w.draws, 1);
  EXPECT_EQ(w.bounds, (Rect{0, 0, 1280, 800}));
  EXPECT_NEAR(w.tile.x0, 646.4, 0.01);
  EXPECT_NEAR(w.tile.y0, 240, 0.01);
  EXPECT_NEAR(w.tile.width(), 320, 0.01);

  vesk_ui::offscreen::OffscreenRenderer r(1280, 800);
  ASSERT_TRUE(r.render_resilient(*scene, theme.window_background));
  // The rail, the first rail button (accent) and the tile's fill, where the demo put them.
  auto rail = theme.rail.to_rgb8();
  EXPECT_EQ(r.pixel(4, 700),
            (vesk_ui::offscreen::OffscreenRenderer::Rgba{rail.r, rail.g, rail.b, 255}));
  auto accent = theme.accent.to_rgb8();
  EXPECT_EQ(r.pixel(34, 34),
            (vesk_ui::offscreen::OffscreenRenderer::Rgba{accent.r, accent.g, accent.b, 255}));
  auto card = theme.card.to_rgb8();
  EXPECT_EQ(r.pixel(800, 400),
            (vesk_ui::offscreen::OffscreenRenderer::Rgba{card.r, card.g, card.b, 255}));

  auto png = r.encode_png();
  ASSERT_TRUE(png);
  auto out = std::filesystem::current_path() / "vesk_ui_demo_frame.png";
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  std::cout << "demo frame: " << out << "\n";
}

TEST_F(UiHost, LoopDeliversInputAndPresentsFrames) {
  DemoWidget w;
  vesk_ui::host::LoopOptions opt;
  opt.width = 640;
  opt.height = 400;
  opt.exit_after_frames = 2;
  int turns = 0;
  opt.after_turn = [&] { ++turns; };
  opt.on_presented = [](std::uint64_t n) {
    if (n != 1) return;
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strcpy(e.text.text, "héllo 😀");
    SDL_PushEvent(&e);
  };
  auto r = vesk_ui::host::run_window(w, state, opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.typed, "héllo 😀");
  EXPECT_EQ(w.draws, 2);
  EXPECT_EQ(w.bounds, (Rect{0, 0, 640, 400}));
  EXPECT_GE(turns, 2);
}

// Lets a helper thread wait until the loop has presented a given number of frames.
struct PresentedFrames {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t presented = 0;
  explicit PresentedFrames(vesk_ui::host::LoopOptions& opt) {
    opt.on_presented = [this](std::uint64_t n) {
      {
        std::lock_guard lock(m);
        presented = n;
      }
      cv.notify_all();
    };
  }
  bool wait_for(std::uint64_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return presented >= n; });
  }
};

TEST_F(UiHost, IdleWindowSleepsUntilWokenOrClosed) {
  DemoWidget w;
  vesk_ui::host::LoopOptions opt;
  opt.width = 320;
  opt.height = 200;
  // The helper acts only once the frame before has been presented, so a slow machine cannot
  // merge the wake into the first frame or the quit into the woken one.
  PresentedFrames frames(opt);
  auto wait_for_frame = [&](std::uint64_t n) { return frames.wait_for(n); };
  auto r = run_scripted(w, opt, [&] {
    // Idle stretches in which a busy loop would keep drawing.
    if (wait_for_frame(1)) {
      std::this_thread::sleep_for(150ms);
      vesk_ui::host::wake_ui();  // one more frame
      if (wait_for_frame(2)) std::this_thread::sleep_for(250ms);
    }
  });
  ASSERT_TRUE(r) << r.error();
  // The first frame and the woken one; a busy loop would have drawn hundreds.
  EXPECT_EQ(w.draws, 2);
}

// Paced work between frames: each pump wake runs the pump alone; only a pump that reports a
// change gets a frame (whose sync runs the whole turn).
TEST_F(UiHost, PumpWakesPaintOnlyWhatThePumpReportsChanged) {
  struct PumpWidget : DemoWidget {
    std::atomic<int> pumps{0};
    int changed_at = 0;  // the pump that reports a change
    bool pump(vesk_ui::state::State&) override { return ++pumps == changed_at; }
  } w;
  w.changed_at = 3;
  vesk_ui::host::LoopOptions opt;
  opt.width = 320;
  opt.height = 200;
  PresentedFrames frames(opt);
  auto r = run_scripted(w, opt, [&] {
    frames.wait_for(1);
    for (int i = 0; i < 4; ++i) {
      const int before = w.pumps.load();
      vesk_ui::host::wake_pump();
      vesk_ui::host::wake_pump();  // usually still queued behind the first: one pump for both
      for (int waited = 0; w.pumps.load() == before && waited < 3000; ++waited)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(w.pumps.load(), 4);
  // The first frame and the one the third pump asked for.
  EXPECT_EQ(w.draws, 2);
  EXPECT_EQ(w.syncs, 2);
}

// A widget that names a pace is pumped on the host's own clock, with nobody waking the loop, and
// paints nothing for pumps that change nothing; once it names none the pumps stop.
TEST_F(UiHost, PacedPumpsRunOnTheHostsClockUntilThePaceStops) {
  struct PacedWidget : DemoWidget {
    std::atomic<int> pumps{0};
    std::atomic<bool> paced{true};
    bool pump(vesk_ui::state::State&) override {
      ++pumps;
      return false;
    }
    std::optional<std::chrono::milliseconds> pump_interval() const override {
      if (!paced) return std::nullopt;
      return 10ms;
    }
  } w;
  vesk_ui::host::LoopOptions opt;
  opt.width = 320;
  opt.height = 200;
  PresentedFrames frames(opt);
  int while_paced = 0, after = 0;
  auto r = run_scripted(w, opt, [&] {
    frames.wait_for(1);
    std::this_thread::sleep_for(300ms);
    w.paced = false;
    std::this_thread::sleep_for(50ms);  // the loop sees the change before its next sleep
    while_paced = w.pumps.load();
    std::this_thread::sleep_for(300ms);
    after = w.pumps.load();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(while_paced, 5);  // about 30 at this pace; a loaded machine may fall far behind
  EXPECT_EQ(after, while_paced);
  EXPECT_EQ(w.draws, 1);
}

struct BadLayout : vesk_ui::widget::Widget {
  std::expected<wl::NodeId, wl::LayoutError> build_layout(wl::LayoutTree& tree) override {
    wl::Style s;
    s.width = wl::Dimension::length(-3);
    return tree.new_leaf(s);
  }
};

TEST_F(UiHost, LayoutFailuresComeBackAsTheirKind) {
  BadLayout w;
  auto scene = vesk_ui::host::run_turn(w, state, {100, 100}, inputs());
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().to_string(), "InvalidManualGeometry");
}

TEST(UiHostScale, FromEnvironment) {
  setenv("VESK_UI_SCALE", "2", 1);
  EXPECT_EQ(vesk_ui::host::scale_factor_from_env(), 2.0f);
  setenv("VESK_UI_SCALE", "abc", 1);
  EXPECT_EQ(vesk_ui::host::scale_factor_from_env(), 1.0f);
  setenv("VESK_UI_SCALE", "100", 1);
  EXPECT_EQ(vesk_ui::host::scale_factor_from_env(), 4.0f);
  unsetenv("VESK_UI_SCALE");
  EXPECT_EQ(vesk_ui::host::scale_factor_from_env(), 1.0f);
}

// The default size is logical: the window opens at it times the scale where the screen holds that,
// cut to the usable area where it does not, and always wholly inside that area.
TEST(UiHostWindowPlace, FirstPlaceFitsTheUsableArea) {
  using vesk_ui::Rect;
  struct Case {
    const char* what;
    double scale;
    Rect usable;
    int x, y, width, height;
  };
  const Case cases[] = {
      {"scale 1 on a 1280x800 screen", 1, {0, 0, 1280, 800}, 0, 0, 1280, 800},
      {"scale 2 on a 1280x800 screen", 2, {0, 0, 1280, 800}, 0, 0, 1280, 800},
      {"scale 1.5 on a 1280x800 screen", 1.5, {0, 0, 1280, 800}, 0, 0, 1280, 800},
      {"scale 2 on a 2560x1600 screen", 2, {0, 0, 2560, 1600}, 0, 0, 2560, 1600},
      {"scale 1 on a 1920x1080 screen, centred", 1, {0, 0, 1920, 1080}, 320, 140, 1280, 800},
      {"a panel along the top", 1, {0, 32, 1280, 800}, 0, 32, 1280, 768},
      {"a second screen to the right", 2, {1920, 0, 3200, 800}, 1920, 0, 1280, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto place = vesk_ui::host::first_window_place(1280, 800, c.scale, c.usable);
    ASSERT_TRUE(place.x && place.y);
    EXPECT_EQ(*place.x, c.x);
    EXPECT_EQ(*place.y, c.y);
    EXPECT_EQ(place.width, c.width);
    EXPECT_EQ(place.height, c.height);
  }
  // Not knowing the screen, the size is the one asked for and the window system places it.
  const auto unknown = vesk_ui::host::first_window_place(1280, 800, 2, Rect{});
  EXPECT_FALSE(unknown.x);
  EXPECT_EQ(unknown.width, 2560);
  EXPECT_EQ(unknown.height, 1600);
}

}  // namespace
