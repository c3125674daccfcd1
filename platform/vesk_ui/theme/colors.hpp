// Colour tokens derived from a theme: the palette that raised surfaces and hairlines come from.
#pragma once

#include <cstdint>

#include "vesk_ui/color.hpp"

namespace vesk_ui::tokens::colors {

struct Colors {
  Color base;     // the accent-ish base the palette is tinted with
  Color surface;  // the lowest surface (window background)
  Color raised;   // the highest surface a lift reaches
  Color text;     // primary text, for hairlines on dark surfaces

  // A surface lifted by `amount` (0 = `surface`, 1 = `raised`), tinted a little by `base` so
  // lifted controls read as part of the theme. Opaque.
  Color lift(double amount) const;
  // A hairline drawn on `background`: the text colour (on dark) or black (on light) with
  // `alpha` out of 255.
  static Color hairline_on(const Color& background, std::uint8_t alpha);
  // The opaque colour of an edge or separator line on `background`: the background moved a
  // little toward the pole it contrasts with.
  static Color edge_on(const Color& background);
};

}  // namespace vesk_ui::tokens::colors
