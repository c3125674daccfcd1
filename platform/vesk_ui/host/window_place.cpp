/*
 * Turns a logical window size into a device-pixel size, shrinks it to fit the usable area and
 * centres it there.
 */
#include "vesk_ui/host/window_place.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_ui::host {

WindowPlace first_window_place(double logical_width, double logical_height, double scale,
                               const Rect& usable) {
  // A non-finite or non-positive scale counts as 1; 1280 logical at 1.5 gives 1920 device pixels.
  const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  auto device = [&](double logical) {
    const double d = std::isfinite(logical) ? std::lround(logical * s) : 1.0;
    return static_cast<int>(std::clamp(d, 1.0, 1e6));
  };
  WindowPlace place;
  place.width = device(logical_width);
  place.height = device(logical_height);
  const double uw = std::floor(usable.width()), uh = std::floor(usable.height());
  // An unknown area, or a NaN one, keeps the unshrunk size and no position.
  if (!(uw >= 1 && uh >= 1)) return place;
  place.width = std::min(place.width, static_cast<int>(uw));
  place.height = std::min(place.height, static_cast<int>(uh));
  place.x = static_cast<int>(std::lround(usable.x0 + (uw - place.width) / 2));
  place.y = static_cast<int>(std::lround(usable.y0 + (uh - place.height) / 2));
  return place;
}

}  // namespace vesk_ui::host
