/*
 * Chooses a button's fill and label colour from its state, paints the rounded fill, and centres
 * the measured label on it. Disabled takes precedence over kind and hover.
 */
#include "vesk_ui/button/button.hpp"

namespace vesk_ui::widget::button {

namespace {

// Lift amounts of the neutral fill: resting, under the pointer, and switched off.
constexpr double kRestLift = 0.5;
constexpr double kHoverLift = 0.62;
constexpr double kDisabledLift = 0.22;

}  // namespace

void Button::draw(paint::Painter& painter, const theme::Theme& theme,
                  const text_render::TextRenderer& text, const Rect& rect) const {
  if (rect.is_empty()) return;
  const auto colors = theme.colors();
  Color fill, ink;
  // A disabled button ignores `hovered` and `kind`, so a disabled primary looks like a disabled
  // secondary.
  if (disabled) {
    fill = colors.lift(kDisabledLift);
    ink = theme.muted;
  } else if (kind == Kind::Primary) {
    // Hovering moves the accent 15% of the way toward the highlight colour.
    fill = hovered ? lerp(theme.accent, theme.highlight, 0.15f) : theme.accent;
    ink = theme.on_surface(fill);
  } else {
    fill = colors.lift(hovered ? kHoverLift : kRestLift);
    ink = theme.text;
  }
  painter.fill_rounded_rect(rect, corner_radius, fill);
  if (label.empty()) return;
  text_render::TextStyle style;
  style.size = text_size;
  const auto size = text.measure(label, style);
  const Point c = rect.center();
  text.draw(painter, {c.x - size.width / 2, c.y - size.height / 2}, label, ink, style);
}

}  // namespace vesk_ui::widget::button
