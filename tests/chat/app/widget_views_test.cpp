// The composer, the popovers and the details panel drawn from the seeded demo workspace into an
// offscreen frame: their hit regions against the geometry the window is specified with, and a
// few pixels.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/turn/screenshot.hpp"
#include "app/turn/startup.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using vesk_ui::Rect;
namespace ut = ui_target;

struct Drawn {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  vesk_ui::text_render::TextRenderer text;
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  std::optional<vesk_ui::paint::Scene> scene;

  explicit Drawn(std::string_view name = "") {
    apply_screenshot_scenario(app, name);
    app.sync(state);
  }
  void draw(double w, double h, float scale = 1) {
    app.app_bounds_ = {0, 0, w, h};
    theme.scale_factor = scale;
    scene.emplace(w, h);
    vesk_ui::paint::Painter painter(*scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
  }
  // The regions recorded from the first one with `first`'s target on, `n` of them.
  std::vector<HitRegion> from(const UiTarget& first, std::size_t n) const {
    const auto& r = app.hit_regions;
    auto it = std::find_if(r.begin(), r.end(), [&](const HitRegion& h) { return h.target == first; });
    if (it == r.end()) return {};
    return {it, it + std::min<std::ptrdiff_t>(n, r.end() - it)};
  }
  // The last region with `target` on (the header has its own button for some targets).
  std::optional<HitRegion> last(const UiTarget& target) const {
    const auto& r = app.hit_regions;
    auto it = std::find_if(r.rbegin(), r.rend(), [&](const HitRegion& h) { return h.target == target; });
    if (it == r.rend()) return std::nullopt;
    return *it;
  }
  std::size_t count(std::size_t index) const {
    return std::count_if(app.hit_regions.begin(), app.hit_regions.end(),
                         [&](const HitRegion& h) { return h.target.index() == index; });
  }
};

TEST(WidgetViews, ComposerRegionsFollowItsFrame) {
  Drawn d;
  d.draw(1280, 800);
  // Wide window, details hidden: the composer spans the content column above a 12 px margin.
  const std::vector<HitRegion> expected = {
      {{330, 712, 1266, 788}, ut::FocusMain{}},
      {{340, 734, 372, 766}, ut::Attach{}},
      {{1212, 734, 1256, 766}, ut::Send{}},
      {{1174, 734, 1206, 766}, ut::ComposerEmoji{{1034, 704}}},
  };
  EXPECT_EQ(d.from(ut::FocusMain{}, 4), expected);
  const Rect input = d.app.composer.layout_rect();
  EXPECT_EQ(input.x0, 378);
  EXPECT_EQ(input.x1, 1168);
  EXPECT_NEAR((input.y0 + input.y1) / 2, 750, 1e-9);
  EXPECT_TRUE(d.app.composer.focused());

  // At other scales and sizes the buttons keep their place relative to the frame.
  for (auto [w, s] : {std::pair{700.0, 1.0f}, {1500.0, 2.0f}, {1280.0, 0.5f}, {1000.0, 3.0f}}) {
    SCOPED_TRACE(testing::Message() << w << " @" << s);
    Drawn e;
    e.draw(w, 800, s);
    auto regions = e.from(ut::FocusMain{}, 4);
    ASSERT_EQ(regions.size(), 4u);
    const Rect r = regions[0].rect;
    EXPECT_EQ(r.y1, 788);
    EXPECT_GE(r.height(), 76 * s - 1e-9);
    const double cy = (r.y0 + r.y1) / 2;
    EXPECT_EQ(regions[2].rect, (Rect{r.x1 - 54, cy - 16, r.x1 - 10, cy + 16}));
    EXPECT_EQ(regions[3].rect.x1, r.x1 - 60);
  }
}

TEST(WidgetViews, EditingLeavesTheComposerInactiveAndViewOnlyRemovesIt) {
  Drawn edit("edit");
  edit.draw(1280, 800);
  EXPECT_EQ(edit.count(17), 1u);  // FocusMain is still there
  EXPECT_FALSE(edit.app.composer.focused());

  Drawn locked;
  locked.app.composer.select(0, 0);
  vesk_ui::paint::Scene scene(1280, 800);
  vesk_ui::paint::Painter painter(scene);
  vesk_ui::widget::PaintCtx ctx{painter, locked.theme, locked.text};
  locked.app.app_bounds_ = {0, 0, 1280, 800};
  locked.app.draw_with_presence(
      ctx, locked.state, vesk_ui::presence::PresenceCtx::empty(),
      vesk_ui::permissions::PermissionContext::restricted());
  for (std::size_t index : {17u, 19u, 21u, 22u}) EXPECT_EQ(locked.count(index), 0u) << index;
  EXPECT_FALSE(locked.app.composer.focused());
}

TEST(WidgetViews, EmojiPickerGrid) {
  Drawn d;
  d.app.emoji_picker_open = true;
  d.app.emoji_anchor = {600, 300};
  d.draw(1280, 800);
  auto regions = d.from(ut::Dismiss{}, 100);
  ASSERT_EQ(regions.size(), 55u);  // the scrim region, 6 frequent and 4 x 12 emoji
  EXPECT_EQ(regions[0].rect, (Rect{0, 0, 1280, 800}));
  const double cell = 296.0 / 7, y = 800 - 625.7142857142857;
  EXPECT_EQ(regions[1].rect, (Rect{612, y + 52, 612 + cell - 4, y + 52 + cell - 4}));
  EXPECT_EQ(regions[1].target, UiTarget(ut::EmojiChoice{"👍"}));
  // "Smileys" starts one row and a 6 px gap below, after its 16 px label.
  const double smileys = y + 52 + cell + 6 + 16;
  EXPECT_EQ(regions[7].rect.y0, smileys);
  EXPECT_EQ(regions[14].rect, (Rect{612, smileys + cell, 612 + cell - 4, smileys + 2 * cell - 4}));
  EXPECT_EQ(regions.back().target, UiTarget(ut::EmojiChoice{"🧩"}));
}

TEST(WidgetViews, AttachmentPickerRows) {
  Drawn d("attach");
  d.draw(1280, 800);
  const std::vector<HitRegion> expected = {
      {{0, 0, 1280, 800}, ut::Dismiss{}},
      {{336, 582, 684, 628}, ut::AttachPick{"vesk-demo://call-grid"}},
      {{336, 634, 684, 680}, ut::AttachPick{"vesk-demo://shared-shot"}},
  };
  EXPECT_EQ(d.from(ut::Dismiss{}, 3), expected);

  // Nine entries show six rows at scale 1 and two at 1.6; a pending import shows none.
  d.app.picker_entries.resize(9, d.app.picker_entries[0]);
  d.draw(1280, 800);
  EXPECT_EQ(d.count(23), 6u);
  d.draw(1280, 800, 1.6f);
  EXPECT_EQ(d.count(23), 2u);
  d.app.pending_import = PendingImport{"c", "u", 1};
  d.draw(1280, 800);
  EXPECT_EQ(d.count(23), 0u);
}

TEST(WidgetViews, DetailsPanelControls) {
  Drawn people("people");
  people.draw(1280, 800);
  EXPECT_EQ(people.last(ut::ToggleRightFlap{}),
            (HitRegion{{1240, 12, 1268, 40}, ut::ToggleRightFlap{}}));

  Drawn thread("people");
  thread.app.open_thread = "m_concept";
  thread.draw(1280, 800);
  EXPECT_EQ(thread.from(ut::CloseThread{}, 1),
            (std::vector<HitRegion>{{{1224, 8, 1268, 52}, ut::CloseThread{}}}));
  const std::vector<HitRegion> composer = {
      {{932, 712, 1268, 788}, ut::FocusThread{}},
      {{1214, 734, 1258, 766}, ut::Send{}},
      {{1176, 734, 1208, 766}, ut::ComposerEmoji{{1036, 704}}},
  };
  EXPECT_EQ(thread.from(ut::FocusThread{}, 3), composer);

  // Compact at scale 1: the thread covers the window and "← Back" sits at the top left.
  thread.draw(900, 800);
  EXPECT_EQ(thread.from(ut::CloseThread{}, 1)[0].rect, (Rect{12, 10, 78, 42}));
  thread.draw(1300, 800, 1.3f);  // compact, scale above 1.25: the square at the top right
  const double q = 44 * 1.2, s = double(1.3f);
  EXPECT_EQ(thread.from(ut::CloseThread{}, 1)[0].rect,
            (Rect{1300 - 12 - q, 8 * s, 1300 - 12, 8 * s + q}));
}

TEST(WidgetViews, ScrimAndSelectionPixels) {
  Drawn d("people");
  d.app.composer.set_text("            ");
  d.app.composer.select(0, 12);
  d.draw(900, 800);  // compact: the details panel over a scrim
  vesk_ui::offscreen::OffscreenRenderer out(900, 800);
  ASSERT_TRUE(out.render_resilient(*d.scene, d.theme.window_background));

  auto blend = [](vesk_ui::Color under, vesk_ui::Color over, double a) {
    auto ch = [&](float u, float o) { return int(std::lround((u + (o - u) * a) * 255)); };
    return std::array{ch(under.r, over.r), ch(under.g, over.g), ch(under.b, over.b)};
  };
  auto near = [](vesk_ui::offscreen::OffscreenRenderer::Rgba p, std::array<int, 3> c) {
    return std::abs(p.r - c[0]) <= 2 && std::abs(p.g - c[1]) <= 2 && std::abs(p.b - c[2]) <= 2;
  };
  // Below the composer's frame the window background shows through the scrim at 0.55.
  const auto scrim = blend(d.theme.window_background, d.theme.scrim, 0.55);
  EXPECT_TRUE(near(out.pixel(330, 796), scrim));

  // The composer's selected blanks over the card colour, under the same scrim.
  const Rect input = d.app.composer.layout_rect();
  const auto sel = blend(d.theme.card, d.theme.accent, 0.38);
  const vesk_ui::Color selected = vesk_ui::Color::rgba8(sel[0], sel[1], sel[2]);
  EXPECT_TRUE(near(out.pixel(std::uint32_t(input.x0 + 16), std::uint32_t(input.y0 + 12)),
                   blend(selected, d.theme.scrim, 0.55)));
}

}  // namespace
}  // namespace chat
