#include "vesk_ui/theme/theme.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/theme/colors.hpp"

namespace vesk_ui::theme {

// A cool, blue-grey dark theme: three surface steps (rail < window < panel < card < popover),
// one blue accent, presence colours that stay apart for colour-blind users (green, amber, red,
// grey), text at about 14:1 on the window background and muted text at about 6:1. White text on
// the accent and danger fills and danger text on every surface reach 4.5:1, the least for small
// text.
Theme Theme::dark() {
  Theme t;
  t.window_background = Color::hex(0x1b1e24);
  t.panel = Color::hex(0x21252c);
  t.rail = Color::hex(0x15171c);
  t.popover = Color::hex(0x2b3039);
  t.card = Color::hex(0x272b33);
  t.accent = Color::hex(0x3b68ee);
  t.highlight = Color::hex(0xa8c3ff);
  t.link = Color::hex(0x7ab6ff);
  t.text = Color::hex(0xe8ebf1);
  t.muted = Color::hex(0x9ba2ae);
  t.edit_stroke = Color::hex(0x5b8cff, 0.85f);
  t.screen_glyph = Color::hex(0xc6ccd7);
  t.scrim = Color::hex(0x06070a);
  t.online = Color::hex(0x3dbf7d);
  t.idle = Color::hex(0xe3b341);
  t.danger = Color::hex(0xcc3f38);
  t.danger_text = Color::hex(0xff7b72);
  t.offline = Color::hex(0x6b7280);
  t.avatar4 = Color::hex(0xb07cf0);
  t.avatar5 = Color::hex(0x2fb4c8);
  t.popover_shadow = Color::hex(0x000000, 0.45f);
  t.panel_border = Color::hex(0xffffff, 0.09f);
  return t;
}

tokens::colors::Colors Theme::colors() const {
  return {online, window_background, Color::hex(0x3a404b), text};
}

Color Theme::on_surface(const Color& background) const {
  Color light = Color::hex(0xffffff), dark = Color::hex(0x111318);
  return a11y::contrast_ratio(light, background) >= a11y::contrast_ratio(dark, background) ? light
                                                                                           : dark;
}

}  // namespace vesk_ui::theme

namespace vesk_ui::tokens::colors {

Color Colors::lift(double amount) const {
  float t = std::isfinite(amount) ? static_cast<float>(std::clamp(amount, 0.0, 1.0)) : 0.0f;
  Color c = lerp(surface, raised, t);
  // A faint tint of the base keeps lifted controls in the theme's hue.
  c = lerp(c, base, 0.04f * t);
  c.a = 1;
  return c;
}

Color Colors::hairline_on(const Color& background, std::uint8_t alpha) {
  Color ink = a11y::relative_luminance(background) < 0.5 ? Color::hex(0xffffff) : Color::hex(0);
  return ink.with_alpha(alpha / 255.0f);
}

Color Colors::edge_on(const Color& background) {
  Color ink = a11y::relative_luminance(background) < 0.5 ? Color::hex(0xffffff) : Color::hex(0);
  Color c = lerp(background.with_alpha(1), ink, 0.14f);
  c.a = 1;
  return c;
}

}  // namespace vesk_ui::tokens::colors
