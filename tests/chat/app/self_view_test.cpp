// The self view: the video player decodes the camera's H.264 units (OpenH264 both ways) and paints
// the newest picture where layout put it, over the own tile of the compact panel, the expanded
// call and the detached call; without a picture the own tile shows the camera off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/call/call_geometry.hpp"
#include "app/call/call_layout.hpp"
#include "fixture.hpp"
#include "vesk_callstream/encoder.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/video_player/video_player.hpp"

namespace chat::testing {
namespace {

namespace layout = vesk_ui::widget::layout;
using vesk_ui::Rect;
using vesk_ui::offscreen::OffscreenRenderer;
using vesk_ui::widget::video_player::VideoPlayer;

constexpr std::uint32_t kW = 640, kH = 480;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kOrange{230, 120, 30}, kBlue{40, 90, 220}, kGreen{60, 200, 90}, kPink{220, 80, 170};

// A camera picture whose left half is `left` and right half `right`.
std::vector<std::uint8_t> two_halves(Rgb left, Rgb right) {
  std::vector<std::uint8_t> rgba(std::size_t(kW) * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      const Rgb c = x < kW / 2 ? left : right;
      std::uint8_t* p = &rgba[(std::size_t(y) * kW + x) * 4];
      p[0] = std::uint8_t(c.r), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.b), p[3] = 255;
    }
  return rgba;
}

// The camera's encoder, as the media pump runs it.
struct Camera {
  vesk_callstream::encoder::H264Encoder encoder = [] {
    auto e = vesk_callstream::encoder::H264Encoder::create(kW, kH, 30);
    if (!e) std::abort();
    return std::move(*e);
  }();
  std::vector<std::uint8_t> unit(Rgb left, Rgb right) {
    auto encoded = encoder.encode(two_halves(left, right));
    EXPECT_TRUE(encoded && *encoded && !(*encoded)->empty());
    return encoded && *encoded ? std::move(**encoded) : std::vector<std::uint8_t>{};
  }
};

::testing::AssertionResult near(OffscreenRenderer::Rgba got, Rgb want) {
  constexpr int kTolerance = 16;  // YUV 4:2:0 and the codec's rounding
  if (std::abs(got.r - want.r) <= kTolerance && std::abs(got.g - want.g) <= kTolerance &&
      std::abs(got.b - want.b) <= kTolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << int(got.r) << ", " << int(got.g) << ", "
                                       << int(got.b) << "), want (" << want.r << ", " << want.g
                                       << ", " << want.b << ")";
}

// A player laid out at `at` inside a 640 x 400 area, painted alone over black.
struct PlayerFrame {
  VideoPlayer player;
  Rect at{100, 80, 420, 320};

  PlayerFrame() {
    layout::LayoutTree tree;
    layout::Style s;
    s.position = layout::Position::Absolute;
    s.inset_left = layout::Dimension::length(float(at.x0));
    s.inset_top = layout::Dimension::length(float(at.y0));
    s.width = layout::Dimension::length(float(at.width()));
    s.height = layout::Dimension::length(float(at.height()));
    auto leaf = player.build_leaf(tree, s);
    EXPECT_TRUE(leaf);
    layout::Style root;
    root.width = root.height = layout::Dimension::percent(1.0f);
    const layout::NodeId children[] = {*leaf};
    auto node = tree.new_with_children(root, children);
    EXPECT_TRUE(node && tree.compute_layout(*node, {640, 400}));
    EXPECT_EQ(tree.binding(*leaf), &player);
    player.apply_layout(tree, *leaf, 0, 0);
  }
  OffscreenRenderer render(double radius) const {
    vesk_ui::paint::Scene scene(640, 400);
    {
      vesk_ui::paint::Painter painter(scene);
      player.paint(painter, player.rect(), radius);
    }
    OffscreenRenderer out(640, 400);
    EXPECT_TRUE(out.render_resilient(scene, vesk_ui::Color{0, 0, 0, 1}));
    return out;
  }
};

TEST(SelfView, ThePlayerDecodesEachUnitAndPaintsTheNewestPictureOverItsRectangle) {
  PlayerFrame f;
  EXPECT_EQ(f.player.rect(), f.at);
  Camera camera;
  f.player.feed_frame(camera.unit(kOrange, kBlue));  // a keyframe
  ASSERT_TRUE(f.player.has_picture());
  EXPECT_EQ(f.player.picture().width(), kW);
  EXPECT_EQ(f.player.picture().height(), kH);
  {
    const auto out = f.render(14);
    // 640 x 480 covers 320 x 240 exactly: the left half of the rectangle is the left half.
    EXPECT_TRUE(near(out.pixel(180, 200), kOrange));
    EXPECT_TRUE(near(out.pixel(340, 200), kBlue));
    EXPECT_TRUE(near(out.pixel(102, 200), kOrange));
    // Nothing outside the rectangle, nor in its rounded corners.
    EXPECT_TRUE(near(out.pixel(98, 200), {0, 0, 0}));
    EXPECT_TRUE(near(out.pixel(422, 200), {0, 0, 0}));
    EXPECT_TRUE(near(out.pixel(100, 80), {0, 0, 0}));
    EXPECT_TRUE(near(out.pixel(419, 319), {0, 0, 0}));
  }
  // The next unit (a predicted picture) replaces the picture, and the next frame shows it.
  f.player.feed_frame(camera.unit(kGreen, kPink));
  EXPECT_EQ(f.player.frames_fed(), 2u);
  const auto out = f.render(14);
  EXPECT_TRUE(near(out.pixel(180, 200), kGreen));
  EXPECT_TRUE(near(out.pixel(340, 200), kPink));
}

TEST(SelfView, WithoutAPictureThePlayerPaintsNothingAndADamagedUnitKeepsTheLastPicture) {
  PlayerFrame f;
  f.player.feed_frame(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40});
  f.player.feed_frame({});
  EXPECT_EQ(f.player.frames_fed(), 2u);
  EXPECT_FALSE(f.player.has_picture());
  const auto blank = f.render(0);
  for (auto [x, y] : {std::pair{100u, 80u}, {260u, 200u}, {419u, 319u}})
    EXPECT_TRUE(near(blank.pixel(x, y), {0, 0, 0})) << x << ", " << y;

  Camera camera;
  f.player.feed_frame(camera.unit(kOrange, kBlue));
  ASSERT_TRUE(f.player.has_picture());
  const std::uint64_t shown = f.player.picture().id();
  std::vector<std::uint8_t> damaged = camera.unit(kGreen, kPink);
  damaged.resize(damaged.size() / 3);
  f.player.feed_frame(damaged);
  EXPECT_EQ(f.player.picture().id(), shown);
  EXPECT_TRUE(near(f.render(0).pixel(180, 200), kOrange));
}

// A call in voice channel "c_v" with one other member, laid out and drawn at 1280 x 800.
struct SelfViewWindow : AppFixture {
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;

  SelfViewWindow() {
    workspace("ws", "W");
    voice_channel("c_v", "ws", "Huddle");
    user("u_me", "Me Myself");
    user("u_1", "Member 1");
    doc_join_call(doc(), "c_v", "u_me");
    doc_join_call(doc(), "c_v", "u_1");
    app.selected_workspace = "ws";
    refresh();
    app.enter_call("c_v");
  }
  void lay_out() { ASSERT_TRUE(chat::testing::lay_out(app, 1280, 800)); }
  // One frame of the window, or of the floating call's own surface (what the host paints into
  // the detached window).
  OffscreenRenderer render(bool floating_surface = false) {
    vesk_ui::paint::Scene scene(1280, 800);
    {
      vesk_ui::paint::Painter painter(scene);
      vesk_ui::widget::PaintCtx ctx{painter, theme, text};
      if (floating_surface)
        app.paint_floating_call(ctx);
      else
        app.draw(ctx, state);
    }
    OffscreenRenderer out(1280, 800);
    EXPECT_TRUE(out.render_resilient(scene, theme.window_background));
    return out;
  }
};

enum class CallState { Compact, Expanded, Detached };

// Where the own tile is in each state: the floating call's rectangle (the first grid tile when
// expanded).
Rect own_tile(SelfViewWindow& w, CallState state) {
  if (state == CallState::Expanded) {
    EXPECT_EQ(floating_call_rect(w.app), local_tile_rect(w.app));
  }
  return floating_call_rect(w.app);
}

TEST(SelfView, TheOwnTileShowsThePlayerWhereTheFloatingCallIsElseTheCameraOff) {
  Camera camera;
  const std::vector<std::uint8_t> keyframe = camera.unit(kOrange, kBlue);
  for (CallState state : {CallState::Compact, CallState::Expanded, CallState::Detached}) {
    SCOPED_TRACE(int(state));
    SelfViewWindow w;
    w.app.call_flags.expanded = state == CallState::Expanded;
    w.lay_out();
    if (state == CallState::Detached) {
      // Out of the window on the desktop, as the host reports it; the next turn lays out anew.
      const Rect f = floating_call_rect(w.app);
      w.app.floating_placement.detach_to_desktop({760, 300}, {f.width(), f.height()});
      w.lay_out();
    }
    const bool surface = state == CallState::Detached;
    // The first expanded frame measures the bar and the header, and the next turn lays out with
    // them.
    w.render(surface);
    w.lay_out();
    // No player: the camera-off tile.
    const Rect tile = own_tile(w, state);
    ASSERT_GT(tile.width(), 100);
    const std::pair<std::uint32_t, std::uint32_t> left{std::uint32_t(tile.x0 + 0.25 * tile.width()),
                                                       std::uint32_t(tile.y0 + 0.3 * tile.height())};
    const std::pair<std::uint32_t, std::uint32_t> right{
        std::uint32_t(tile.x0 + 0.75 * tile.width()), left.second};
    const auto camera_off = w.render(surface);
    EXPECT_FALSE(near(camera_off.pixel(left.first, left.second), kOrange));

    // A player that has no picture yet leaves the camera-off tile as it is.
    w.app.call_video.emplace();
    w.lay_out();
    EXPECT_EQ(w.app.call_video->rect(), tile);
    const auto waiting = w.render(surface);
    EXPECT_EQ(waiting.pixel(left.first, left.second), camera_off.pixel(left.first, left.second));
    EXPECT_EQ(waiting.pixel(right.first, right.second),
              camera_off.pixel(right.first, right.second));

    // With its first picture the player draws over the whole tile.
    w.app.call_video->feed_frame(keyframe);
    const auto shown = w.render(surface);
    EXPECT_TRUE(near(shown.pixel(left.first, left.second), kOrange));
    EXPECT_TRUE(near(shown.pixel(right.first, right.second), kBlue));
    // The other member's tile is untouched.
    if (state == CallState::Expanded) {
      const Rect other = layout_call_tiles(w.app, 2, call_stage_rect(w.app)).tiles.at(1);
      const auto c = other.center();
      EXPECT_EQ(shown.pixel(std::uint32_t(c.x), std::uint32_t(other.y0 + 20)),
                camera_off.pixel(std::uint32_t(c.x), std::uint32_t(other.y0 + 20)));
    }
  }
}

TEST(SelfView, ExpandingAndCollapsingMovesThePlayerWithTheOwnTile) {
  SelfViewWindow w;
  w.app.call_video.emplace();
  w.lay_out();
  const Rect compact = floating_call_rect(w.app);
  EXPECT_EQ(w.app.call_video->rect(), compact);
  w.app.call_flags.expanded = true;
  w.lay_out();
  EXPECT_EQ(w.app.call_video->rect(), local_tile_rect(w.app));
  EXPECT_NE(w.app.call_video->rect(), compact);
  w.app.call_flags.expanded = false;
  w.lay_out();
  EXPECT_EQ(w.app.call_video->rect(), compact);
}

}  // namespace
}  // namespace chat::testing
