/*
 * Shared painting helpers as free functions over a Frame. Text calls measure through the frame's
 * text renderer and draw through its painter. Colour helpers work on 8-bit RGB and use the
 * accessibility contrast ratio. The avatar and size helpers read the frame's theme. No state is
 * kept between calls: each result comes only from its arguments, the frame and, for person_color,
 * the app's presence colour table.
 */
#include "app/paint_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/chat_app.hpp"
#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/avatar/avatar.hpp"
#include "vesk_ui/widget/presence.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Rect;
using vesk_ui::Rgb8;

void draw_hairline(Frame& f, double x0, double x1, double y, const Color& color) {
  vesk_ui::paint::Stroke s;
  s.width = 1;
  s.miter_limit = 4;
  f.painter.line({x0, y}, {x1, y}, s, color);
}

TextSize measure_text(const Frame& f, std::string_view text, double size, Weight weight,
                      std::optional<double> wrap) {
  if (text.empty()) return {};
  return f.text.measure_weighted(text, size, weight, wrap);
}

// Goes through measure_up_to with the cap, so shaping can stop once the height passes cap. The
// weight stays at the TextStyle default.
double measure_text_height_up_to(const Frame& f, std::string_view text, double size, double wrap,
                                 double cap) {
  if (text.empty()) return 0;
  vesk_ui::text_render::TextStyle st;
  st.size = size;
  st.wrap_width = wrap;
  return f.text.measure_up_to(text, st, cap).height;
}

TextSize draw_text_weighted(Frame& f, std::string_view text, const Color& color, Weight weight,
                            std::optional<double> wrap, double size, double x, double y) {
  if (text.empty()) return {};
  // Measured with the same weight and wrap as the draw, so callers get the drawn size.
  TextSize s = f.text.measure_weighted(text, size, weight, wrap);
  f.text.draw_text_weighted(f.painter, {x, y}, text, color, weight, wrap, size);
  return s;
}

TextSize draw_text(Frame& f, std::string_view text, const Color& color, double size, double x,
                   double y) {
  return draw_text_weighted(f, text, color, Weight::Regular, std::nullopt, size, x, y);
}

TextSize draw_text_centred(Frame& f, std::string_view text, const Color& color, Weight weight,
                           double size, vesk_ui::Point centre) {
  // Measured unwrapped, then shifted by half its size: text 80 wide and 20 tall centred at (100,
  // 50) starts at (60, 40).
  TextSize s = measure_text(f, text, size, weight);
  return draw_text_weighted(f, text, color, weight, std::nullopt, size, centre.x - s.width / 2,
                            centre.y - s.height / 2);
}

std::string ellipsize_text(const Frame& f, std::string_view text, double size, double width,
                           Weight weight) {
  vesk_ui::text_render::TextStyle st;
  st.size = size;
  st.weight = weight;
  return f.text.ellipsize(text, st, width);
}

namespace {
// Rounds to the nearest integer, then clamps to 0..255, so 255.6 gives 255 and -3 gives 0.
std::uint8_t channel(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}
}  // namespace

Rgb8 mix_color(Rgb8 a, Rgb8 b, double t) {
  // A NaN or infinite t mixes nothing and returns a. With t = 0.5, mixing 0 toward 255 gives
  // lround(127.5) = 128.
  t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
  auto m = [t](std::uint8_t x, std::uint8_t y) { return channel(x + (double(y) - x) * t); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

Rgb8 brighten_color(Rgb8 c, int k) {
  // A negative k darkens. Each channel saturates at 0 or 255 instead of wrapping.
  auto up = [k](std::uint8_t v) { return channel(double(v) + k); };
  return {up(c.r), up(c.g), up(c.b)};
}

double contrast(Rgb8 a, Rgb8 b) {
  return vesk_ui::a11y::contrast_ratio(Color::from_rgb8(a), Color::from_rgb8(b));
}

Rgb8 ensure_text_contrast(Rgb8 x, Rgb8 against, Rgb8 fallback, double ratio) {
  if (contrast(x, against) >= ratio) return x;
  const Rgb8 white{255, 255, 255}, black{0, 0, 0};
  // Against a dark background (relative luminance under 0.5) it tries mixing toward white first,
  // then black. Against a light one it tries black first.
  const bool dark = vesk_ui::a11y::relative_luminance(Color::from_rgb8(against)) < 0.5;
  Rgb8 best = x;
  double best_ratio = contrast(x, against);
  for (Rgb8 pole : {dark ? white : black, dark ? black : white}) {
    // There are 24 steps per pole, each k/24 of the way. The first mix that reaches ratio is
    // returned; otherwise the best ratio seen across both poles is remembered.
    for (int k = 1; k <= 24; ++k) {
      Rgb8 m = mix_color(x, pole, k / 24.0);
      double r = contrast(m, against);
      if (r >= ratio) return m;
      if (r > best_ratio) best = m, best_ratio = r;
    }
  }
  // If no mix reaches ratio, the fallback wins only when it is strictly better than the best mix.
  // A tie keeps the mix.
  return contrast(fallback, against) > best_ratio ? fallback : best;
}

Rgb8 ensure_background_contrast(Rgb8 bg, Rgb8 colour, Rgb8 against, double ratio) {
  if (contrast(bg, against) >= ratio) return bg;
  // Mixes the background toward colour in 16 steps. If none clears ratio, bg is abandoned and
  // colour itself is returned, repaired as text against `against`, with colour as its own
  // fallback.
  for (int k = 1; k <= 16; ++k) {
    Rgb8 m = mix_color(bg, colour, k / 16.0);
    if (contrast(m, against) >= ratio) return m;
  }
  return ensure_text_contrast(colour, against, colour, ratio);
}

Rgb8 person_color(const ChatApp& app, std::string_view user_id) {
  // The colour the presence context assigned wins over the one derived from the id.
  if (auto it = app.presence_colors.find(user_id); it != app.presence_colors.end())
    return it->second;
  return vesk_ui::presence::user_color(user_id).to_rgb8();
}

Color name_color_on(const vesk_ui::theme::Theme& t, std::uint64_t index, const Color& under) {
  // 4.5 is the WCAG AA ratio for body text. The theme's text colour is the fallback when no mix of
  // the palette colour gets there.
  return Color::from_rgb8(ensure_text_contrast(avatar_palette_color(t, index).to_rgb8(),
                                               under.to_rgb8(), t.text.to_rgb8(), 4.5));
}

Color avatar_palette_color(const vesk_ui::theme::Theme& t, std::uint64_t index) {
  // Any index is accepted: 9 maps to case 1, the online colour.
  switch (index % 8) {
    case 0:
      return t.accent;
    case 1:
      return t.online;
    case 2:
      return t.link;
    case 3:
      return t.idle;
    case 4:
      return t.avatar4;
    case 5:
      return t.avatar5;
    case 6:
      return t.highlight;
    default:
      return t.danger;
  }
}

Color presence_color(const vesk_ui::theme::Theme& t, PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Online:
      return t.online;
    case PresenceStatus::Idle:
      return t.idle;
    case PresenceStatus::Dnd:
      return t.danger;
    case PresenceStatus::Offline:
      break;
  }
  // Offline, and any value outside the listed enumerators, falls through to the offline colour.
  return t.offline;
}

void paint_avatar(Frame& f, std::string_view initials, std::uint64_t palette_index,
                  std::optional<PresenceStatus> presence, double cx, double cy, double r) {
  vesk_ui::widget::avatar::Avatar::draw_at(f.painter, f.text, Rect{cx - r, cy - r, cx + r, cy + r},
                                          initials, avatar_palette_color(f.theme, palette_index));
  if (!presence) return;
  // A value outside the four enumerators paints no dot. presence_color would give such a value the
  // offline colour.
  switch (*presence) {
    case PresenceStatus::Online:
    case PresenceStatus::Idle:
    case PresenceStatus::Dnd:
    case PresenceStatus::Offline:
      break;
    default:
      return;  // not a status the dot knows
  }
  const vesk_ui::Point dot{cx + 0.72 * r, cy + 0.72 * r};
  // The ring is drawn first and is 2 px wider than the dot, so the dot stands apart from the disc
  // beneath it.
  f.painter.fill_circle(dot, 0.32 * r + 2, f.theme.window_background);
  f.painter.fill_circle(dot, 0.32 * r, presence_color(f.theme, *presence));
}

double label_row_height(const Frame& f) {
  // Never less than 22 px. Otherwise it is a 12-size line plus the theme's line spacing above and
  // below.
  return std::max(vesk_ui::text_metrics::line_height_px(12, f.theme.scale_factor) +
                      2 * f.theme.line_spacing,
                  22.0);
}

double name_line_height(const Frame& f) {
  // Measuring "Ag" gives a height that includes both an ascender and a descender.
  return measure_text(f, "Ag", 14.5, Weight::Semibold).height + f.theme.line_spacing;
}

double reaction_row_height(const Frame& f) {
  return std::max(2 * f.theme.line_spacing + measure_text(f, "Ag", 12.5).height, 26.0);
}

double footer_height(const Frame& f) {
  return std::max(measure_text(f, "Ag", 13).height + measure_text(f, "Ag", 11).height +
                      2 * f.theme.padding,
                  56.0);
}

StackPlace centre_stack(const Rect& r, double a, double b, double c, double d) {
  double e = r.y0 + d;
  // e starts at r.y0 + d and moves down by half the free space, but never above its start.
  // Example: y0 = 0, y1 = 400, a = 40, b = 20, c = 60, d = 10. Then e = 10, the stack is 110, free
  // space = 400 - 20 - 60 - 10 - 110 = 200, and e = 110. This gives a disc centre of 150, a disc
  // bottom of 190 and a text top of 200.
  e = std::max(e + (r.y1 - 2 * d - c - e - (b + 2 * a + d)) / 2, e);
  return {a + e, 2 * a + d + e, 2 * a + e};
}

vesk_ui::Size add_category_chip_size(const Frame& f, std::string_view label) {
  // At least 106 wide. At least as tall as the larger of the theme's minimum control height and
  // 22. A label 60 wide with a gap of 8 still gets 106.
  TextSize s = measure_text(f, label, 11);
  return {std::max(s.width + 2 * f.theme.gap, 106.0),
          std::max(s.height + 2 * f.theme.line_spacing,
                   std::max(double(f.theme.min_control_height), 22.0))};
}

vesk_ui::paint::Image paintable_picture(const RgbaImage& picture) {
  return vesk_ui::paint::Image::from_rgba8(picture.width, picture.height, picture.pixels);
}

vesk_ui::paint::Image picture_image(const RgbaImage& picture) {
  // Reuses the image made when the picture arrived while it is valid. Otherwise a new image is
  // built from the pixels on every call.
  if (picture.paintable.is_valid()) return picture.paintable;
  return vesk_ui::paint::Image::from_rgba8(picture.width, picture.height, picture.pixels);
}

}  // namespace chat
