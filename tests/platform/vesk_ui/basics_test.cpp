// Accessibility ids and contrast, the theme's readability, palette lifts, presence colours and
// permissions.
#include <gtest/gtest.h>

#include <set>

#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/widget/permissions.hpp"
#include "vesk_ui/widget/presence.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace {

using vesk_ui::Color;

// keyed_id hashes its parts in order with a separator between them, so both splitting and
// reordering change the id. An empty list hashes nothing.
TEST(UiA11y, KeyedIdsHashEveryPartWithASeparator) {
  using vesk_ui::a11y::keyed_id;
  EXPECT_EQ(keyed_id({}), 0xcbf29ce484222325ull);  // the FNV-1a offset basis
  EXPECT_EQ(keyed_id({"a"}), 0x089bc907b544c769ull);
  EXPECT_EQ(keyed_id({"message-list"}), 0x690ca43936e3ea24ull);
  // Without the separator, "ab" and "a" followed by "b" would feed the hash the same bytes.
  EXPECT_NE(keyed_id({"ab"}), keyed_id({"a", "b"}));
  EXPECT_NE(keyed_id({"m1", "message"}), keyed_id({"message", "m1"}));
}

TEST(UiA11y, ContrastFollowsWcag) {
  using vesk_ui::a11y::contrast_ratio;
  using vesk_ui::a11y::relative_luminance;
  EXPECT_DOUBLE_EQ(relative_luminance(Color::hex(0xffffff)), 1.0);
  EXPECT_DOUBLE_EQ(relative_luminance(Color::hex(0x000000)), 0.0);
  // Contrast is (L1 + 0.05) / (L2 + 0.05) with the lighter luminance on top. White on black gives
  // 1.05 / 0.05 = 21, and equal colours give exactly 1.
  EXPECT_NEAR(contrast_ratio(Color::hex(0xffffff), Color::hex(0x000000)), 21.0, 1e-9);
  // Grey 0x777777 on white sits just under the 4.5:1 AA threshold, at about 4.48.
  EXPECT_NEAR(contrast_ratio(Color::hex(0x777777), Color::hex(0xffffff)), 4.48, 0.01);
  EXPECT_DOUBLE_EQ(contrast_ratio(Color::hex(0x123456), Color::hex(0x123456)), 1.0);
}

TEST(UiTheme, DarkThemeIsReadable) {
  auto t = vesk_ui::theme::Theme::dark();
  using vesk_ui::a11y::contrast_ratio;
  // On each of the four surfaces, body text must reach 7:1 and muted text 4.5:1.
  for (const Color* surface : {&t.window_background, &t.panel, &t.card, &t.popover}) {
    EXPECT_GE(contrast_ratio(t.text, *surface), 7.0);
    EXPECT_GE(contrast_ratio(t.muted, *surface), 4.5);
  }
  EXPECT_GE(contrast_ratio(t.link, t.window_background), 4.5);
  // on_surface picks an ink for a fill: 0x111318 on white, white on black, and at least 3:1 on the
  // accent.
  EXPECT_GE(contrast_ratio(t.on_surface(t.accent), t.accent), 3.0);
  EXPECT_EQ(t.on_surface(Color::hex(0xffffff)), Color::hex(0x111318));
  EXPECT_EQ(t.on_surface(Color::hex(0x000000)), Color::hex(0xffffff));
}

// Every text colour the views write on each fill it lies on reaches WCAG AA for small text
// (4.5:1; the 3:1 allowed from 18 px up is not needed by any pair).
TEST(UiTheme, TextPairsInUseReachWcagAA) {
  const auto t = vesk_ui::theme::Theme::dark();
  // colors() gives the palette whose lift values produce the resting and raised control fills
  // checked below.
  const auto c = t.colors();
  const Color white = Color::hex(0xffffff);
  constexpr double kSmall = 4.5;
  struct Pair {
    const char* what;
    Color ink, fill;
    double least;
  } pairs[] = {
      {"text on the window", t.text, t.window_background, kSmall},
      {"text on the panel", t.text, t.panel, kSmall},
      {"text on the rail", t.text, t.rail, kSmall},
      {"text on a card", t.text, t.card, kSmall},
      {"text on a popover", t.text, t.popover, kSmall},
      {"text on a raised control", t.text, c.lift(1.0), kSmall},
      {"text on a resting control", t.text, c.lift(0.72), kSmall},
      {"muted text on the window", t.muted, t.window_background, kSmall},
      {"muted text on the panel", t.muted, t.panel, kSmall},
      {"muted text on the rail", t.muted, t.rail, kSmall},
      {"muted text on a card", t.muted, t.card, kSmall},
      {"muted text on a popover", t.muted, t.popover, kSmall},
      {"link on the window", t.link, t.window_background, kSmall},
      {"link on a card", t.link, t.card, kSmall},
      {"badge count, Save, Send, jump pill on the accent", white, t.accent, kSmall},
      {"the theme's own ink on the accent", t.on_surface(t.accent), t.accent, kSmall},
      {"badge count and Leave on the danger fill", white, t.danger, kSmall},
      {"the theme's own ink on the danger fill", t.on_surface(t.danger), t.danger, kSmall},
      {"danger status on the window", t.danger_text, t.window_background, kSmall},
      {"danger status on the panel", t.danger_text, t.panel, kSmall},
      {"danger status on a popover", t.danger_text, t.popover, kSmall},
      {"danger status on a card", t.danger_text, t.card, kSmall},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.what);
    EXPECT_GE(vesk_ui::a11y::contrast_ratio(p.ink, p.fill), p.least);
  }
}

TEST(UiTheme, LiftsRiseFromTheSurfaceAndHairlinesFollowTheBackground) {
  auto c = vesk_ui::theme::Theme::dark().colors();
  using vesk_ui::a11y::relative_luminance;
  // lift(0) is the surface itself, and larger amounts grow lighter. Amounts beyond 1 are clamped
  // to 1, and lift(0.5) is fully opaque.
  EXPECT_EQ(c.lift(0), c.surface);
  EXPECT_LT(relative_luminance(c.lift(0.35)), relative_luminance(c.lift(0.72)));
  EXPECT_EQ(c.lift(5), c.lift(1));  // clamped
  EXPECT_EQ(c.lift(0.5).a, 1.0f);
  using vesk_ui::tokens::colors::Colors;
  // hairline_on answers white over a dark background and black over a light one. Its alpha
  // argument is on a 0–255 scale and becomes the fraction 26/255 here.
  EXPECT_EQ(Colors::hairline_on(Color::hex(0x101010), 26), Color::hex(0xffffff, 26 / 255.0f));
  EXPECT_EQ(Colors::hairline_on(Color::hex(0xf0f0f0), 26), Color::hex(0x000000, 26 / 255.0f));
}

TEST(UiPresence, ColoursAreStableAndOverridable) {
  using vesk_ui::presence::PresenceCtx;
  using vesk_ui::presence::user_color;
  // user_color depends only on the id. A PresenceCtx override replaces it only when a colour was
  // given, and unknown ids fall back to user_color.
  EXPECT_EQ(user_color("u_ada"), user_color("u_ada"));
  PresenceCtx ctx("u_me", "Me");
  ctx.set_user("u_ada", {"Ada", Color::hex(0x102030)});
  ctx.set_user("u_bob", {"Bob", std::nullopt});
  EXPECT_EQ(ctx.color_for("u_ada"), Color::hex(0x102030));
  EXPECT_EQ(ctx.color_for("u_bob"), user_color("u_bob"));
  EXPECT_EQ(ctx.color_for("u_unknown"), user_color("u_unknown"));
  EXPECT_EQ(ctx.name_of("u_ada"), "Ada");
  EXPECT_FALSE(ctx.name_of("u_unknown"));
  // The constructor's first argument becomes the context's own id, which self_id returns as an
  // optional.
  EXPECT_EQ(*ctx.self_id(), "u_me");
  EXPECT_TRUE(PresenceCtx::empty().is_empty());
  EXPECT_FALSE(ctx.is_empty());
  // The ids of a workspace spread over several colours.
  std::set<std::uint32_t> seen;
  // Forty ids must produce at least eight distinct colours. Each colour is packed as red, green
  // and blue bytes into one integer for the set.
  for (int i = 0; i < 40; ++i) {
    auto c = user_color("user-" + std::to_string(i)).to_rgb8();
    seen.insert(c.r << 16 | c.g << 8 | c.b);
  }
  EXPECT_GE(seen.size(), 8u);
}

TEST(UiPermissions, PermissiveAllowsAllRestrictedOnlyWhatItWasGiven) {
  using vesk_ui::permissions::PermissionContext;
  using vesk_ui::permissions::RequestKind;
  // permissive starts with every kind shown allowed, and deny removes one. restricted starts with
  // LoadImage and WriteDocument refused, and allow adds one back.
  auto open = PermissionContext::permissive();
  EXPECT_TRUE(open.is_permissive());
  for (auto k : {RequestKind::LoadImage, RequestKind::WriteDocument, RequestKind::Network,
                 RequestKind::Media})
    EXPECT_TRUE(open.check(k));
  auto view_only = PermissionContext::permissive();
  view_only.deny(RequestKind::WriteDocument);
  EXPECT_FALSE(view_only.check(RequestKind::WriteDocument));
  // A request may also carry a target string besides its kind. With only WriteDocument denied, an
  // image load with a target is still allowed.
  EXPECT_TRUE(view_only.check({RequestKind::LoadImage, "vesk-demo://call-grid"}));
  auto locked = PermissionContext::restricted();
  EXPECT_FALSE(locked.check(RequestKind::LoadImage));
  locked.allow(RequestKind::LoadImage);
  EXPECT_TRUE(locked.check(RequestKind::LoadImage));
  EXPECT_FALSE(locked.check(RequestKind::WriteDocument));
}

}  // namespace
