// Surface helpers: the raised card, the separator, the soft shadow and the edge outline that
// panels, popovers and chips are built from. Stateless; they paint under the painter's
// transform.
#pragma once

#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/painter.hpp"

namespace vesk_ui::paint::surface {

// A rounded card filled with `fill`; with `edge` alpha above zero it gets a 1-px outline in that
// colour, drawn half a pixel inside so it stays crisp.
void card(Painter& p, const Rect& r, double radius, const Color& fill,
          const Color& edge = Color{0, 0, 0, 0});
// A horizontal separator of `width` from x0 to x1 centred on y.
void separator(Painter& p, double x0, double x1, double y, const Color& color,
               double width = 1);
// A vertical separator from y0 to y1 centred on x.
void separator_vertical(Painter& p, double x, double y0, double y1, const Color& color,
                        double width = 1);
// A soft shadow under `r`: `steps` rounded rectangles growing by `spread` in total, each with a
// share of `color`'s alpha, moved down by `offset_y`.
void shadow(Painter& p, const Rect& r, double radius, const Color& color, double spread = 8,
            double offset_y = 2, int steps = 4);
// A 1-px outline of a rounded rectangle (the edge of a panel or a preview).
void edge_outline(Painter& p, const Rect& r, double radius, const Color& color,
                  double width = 1);

}  // namespace vesk_ui::paint::surface
