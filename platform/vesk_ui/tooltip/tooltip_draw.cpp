// Painting of a hover tip: a small card below its anchor (above it when there is no room),
// centred on the anchor and kept inside the window.
#include <algorithm>

#include "vesk_ui/paint/surface.hpp"
#include "vesk_ui/tooltip/tooltip.hpp"

namespace vesk_ui::widget::tooltip {

namespace {
constexpr double kTextSize = 12.5;
constexpr double kPadX = 8;
constexpr double kPadY = 5;
constexpr double kGap = 6;     // between the anchor and the tip
constexpr double kMargin = 4;  // kept free at the window's edges
constexpr double kMaxWidth = 320;
constexpr double kRadius = 6;
}  // namespace

void draw_hover_tooltip(paint::Painter& p, const theme::Theme& theme,
                        const text_render::TextRenderer& text, std::string_view tip,
                        const Rect& anchor, const Rect& window) {
  if (tip.empty()) return;
  text_render::TextStyle st;
  st.size = kTextSize;
  st.wrap_width = std::max(std::min(kMaxWidth, window.width() - 2 * (kMargin + kPadX)), 1.0);
  const auto size = text.measure(tip, st);
  const double w = size.width + 2 * kPadX, h = size.height + 2 * kPadY;
  double x = anchor.center().x - w / 2;
  x = std::max(std::min(x, window.x1 - kMargin - w), window.x0 + kMargin);
  double y = anchor.y1 + kGap;
  if (y + h > window.y1 - kMargin) y = anchor.y0 - kGap - h;
  y = std::max(y, window.y0 + kMargin);
  const Rect box = Rect::from_xywh(x, y, w, h);
  paint::surface::shadow(p, box, kRadius, theme.popover_shadow, 6, 2, 3);
  const Color fill = theme.colors().lift(0.9);
  p.fill_rounded_rect(box, kRadius, fill);
  paint::surface::edge_outline(p, box, kRadius, tokens::colors::Colors::edge_on(fill));
  text.draw(p, {box.x0 + kPadX, box.y0 + kPadY}, tip, theme.text, st);
}

}  // namespace vesk_ui::widget::tooltip
