/*
 * Stateless helpers that turn a rectangle and colours into Painter fills and strokes; each returns
 * before painting when the rectangle is empty, a length or width is not positive, or there are no
 * steps.
 */
#include "vesk_ui/paint/surface.hpp"

#include <algorithm>

namespace vesk_ui::paint::surface {

void card(Painter& p, const Rect& r, double radius, const Color& fill, const Color& edge) {
  if (r.is_empty()) return;
  p.fill_rounded_rect(r, radius, fill);
  if (edge.a > 0) edge_outline(p, r, radius, edge);
}

void separator(Painter& p, double x0, double x1, double y, const Color& color, double width) {
  if (!(x1 > x0) || !(width > 0)) return;
  p.fill_rect({x0, y - width / 2, x1, y + width / 2}, color);
}

void separator_vertical(Painter& p, double x, double y0, double y1, const Color& color,
                        double width) {
  if (!(y1 > y0) || !(width > 0)) return;
  p.fill_rect({x - width / 2, y0, x + width / 2, y1}, color);
}

void shadow(Painter& p, const Rect& r, double radius, const Color& color, double spread,
            double offset_y, int steps) {
  if (r.is_empty() || steps <= 0) return;
  const Color step = color.multiply_alpha(1.0f / float(steps));
  // The largest ring is drawn first. With spread 8 and 4 steps, d runs 8, 6, 4, 2, and each ring
  // gets a quarter of the alpha, so alpha builds up where more rings overlap.
  for (int i = steps; i >= 1; --i) {
    double d = spread * double(i) / double(steps);
    p.fill_rounded_rect(r.translated(0, offset_y).inset(-d), radius + d, step);
  }
}

void edge_outline(Painter& p, const Rect& r, double radius, const Color& color, double width) {
  if (r.is_empty()) return;
  // Insetting by half the width keeps the stroke inside r. The radius shrinks to match but never
  // goes below zero.
  const double h = width / 2;
  p.stroke_rounded_rect(r.inset(h), std::max(radius - h, 0.0), width, color);
}

}  // namespace vesk_ui::paint::surface
