// The call's geometry: the grid and stage layouts, the control bar and the roster.
#include <gtest/gtest.h>

#include "app/call/call_layout.hpp"
#include "fixture.hpp"

namespace chat::testing {
namespace {

using vesk_ui::Rect;

// grid_tiles splits the area into n tiles; with a gap of clamp(400 * 0.05, 6, 16) = 16, two tiles
// in 1200 x 400 are (1200 - 16) / 2 = 592 wide and the second starts at 608.
TEST(CallLayout, GridChoosesColumnsAndCentresTheLastRow) {
  struct Case {
    const char* what;
    Rect area;
    std::size_t n;
    std::vector<Rect> expected;
  };
  // Gaps: clamp(min(W, H) * 0.05, 6, 16).
  const std::vector<Case> cases{
      {"one tile is one column", Rect{0, 0, 800, 450}, 1, {Rect{0, 0, 800, 450}}},
      {"two tiles in a wide area go side by side", Rect{0, 0, 1200, 400}, 2,
       {Rect{0, 0, 592, 400}, Rect{608, 0, 1200, 400}}},
      {"an area one pixel wide lays out nothing", Rect{0, 0, 1, 500}, 3, {}},
  };
  // Each corner is compared within 1e-9; the tile count comes first, so an empty layout checks
  // nothing more.
  for (const auto& c : cases) {
    auto tiles = grid_tiles(c.area, c.n);
    ASSERT_EQ(tiles.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      EXPECT_NEAR(tiles[i].x0, c.expected[i].x0, 1e-9) << c.what << " tile " << i;
      EXPECT_NEAR(tiles[i].y0, c.expected[i].y0, 1e-9) << c.what << " tile " << i;
      EXPECT_NEAR(tiles[i].x1, c.expected[i].x1, 1e-9) << c.what << " tile " << i;
      EXPECT_NEAR(tiles[i].y1, c.expected[i].y1, 1e-9) << c.what << " tile " << i;
    }
  }
  // Five tiles in a 2:1 area: rows of three and two, the second row centred.
  auto five = grid_tiles(Rect{0, 0, 1200, 600}, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_DOUBLE_EQ(five[0].y0, five[2].y0);
  EXPECT_GT(five[3].y0, five[0].y0);
  EXPECT_DOUBLE_EQ(five[3].y0, five[4].y0);
  // The second row's left margin equals its right margin.
  EXPECT_NEAR(five[3].x0 - 0, 1200 - five[4].x1, 1e-9);
}

// Even 5000 tiles stay at least 1 wide and no wider than 1.5 times their height.
TEST(CallLayout, StripTilesShrinkButStayWithinBounds) {
  for (std::size_t n : {1u, 4u, 60u, 5000u}) {
    auto t = stage_tiles(Rect{0, 0, 1000, 600}, n);
    ASSERT_TRUE(t.stage);
    ASSERT_EQ(t.tiles.size(), n);
    for (const auto& r : t.tiles) {
      EXPECT_GE(r.width(), 1.0) << n;
      EXPECT_LE(r.width(), 1.5 * r.height() + 1e-9) << n;
    }
  }
  // The strip is 24 % of the height, between 88 and 190, and starts 14 below the stage.
  auto t = stage_tiles(Rect{0, 0, 1000, 600}, 2);
  // For a height of 600 the strip is 0.24 * 600 = 144, inside [88, 190]; the stage ends 14 above
  // it at 442.
  EXPECT_DOUBLE_EQ(t.stage->y1, 600 - 144 - 14);
  EXPECT_DOUBLE_EQ(t.tiles[0].y0, 600 - 144);
}

// A call in c_v at 1280 x 800 with no refresh: only the flags, the channel and the bounds are set.
struct CallFixture : AppFixture {
  CallFixture() {
    workspace("ws", "W");
    voice_channel("c_v", "ws", "Huddle");
    user("u_me", "Me Myself");
    user("u_b", "Bea");
    app.call_flags.in_call = true;
    app.call_channel = "c_v";
    app.app_bounds_ = Rect{0, 0, 1280, 800};
  }
};

// Mute shows active while muted; the fifth button is the danger one.
TEST(CallLayout, BarButtonsFollowTheFlagsAndThePermission) {
  CallFixture fx;
  fx.app.call_flags.muted = true;
  auto bar = call_control_buttons(fx.app);
  ASSERT_EQ(bar.buttons.size(), 5u);
  EXPECT_TRUE(bar.buttons[0].active);
  EXPECT_EQ(bar.buttons[0].target, UiTarget{ui_target::CallMute{}});
  EXPECT_TRUE(bar.buttons[4].danger);
  for (const auto& b : bar.buttons) EXPECT_TRUE(b.enabled);

  fx.app.permissions = vesk_ui::permissions::PermissionContext::restricted();
  bar = call_control_buttons(fx.app);
  // Restricted permissions disable the first three buttons and leave the last two enabled.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bar.buttons[i].enabled, i >= 3) << i;
}

TEST(CallLayout, UnmeasuredLabelsCountEightPerCharacter) {
  CallBarMetrics m;
  // "Leave" counts 5 * 8 + 26 = 66, and "Gå ut", 5 characters but 6 bytes, counts the same, so the
  // count is of characters.
  EXPECT_DOUBLE_EQ(call_button_width(m, "chat-call-leave", "Leave"), 8 * 5 + 26);
  EXPECT_DOUBLE_EQ(call_button_width(m, "chat-call-leave", "Gå ut"), 8 * 5 + 26);
  // A measured label with the same text gives its own width instead of the estimate.
  m.labels = std::vector<MeasuredLabel>{
      {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"Leave", 77}};
  EXPECT_DOUBLE_EQ(call_button_width(m, "chat-call-leave", "Leave"), 77);
}

}  // namespace
}  // namespace chat::testing
