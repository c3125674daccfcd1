// Where the main window first opens: its logical size at the scale factor, in device pixels,
// made to fit the display's usable area (the screen less its panels) and centred in it, so that a
// high scale on a small screen never opens a window whose edges lie off the screen.
#pragma once

#include <optional>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::host {

struct WindowPlace {
  // Device pixels; no position when the usable area is not known (the window system centres it).
  std::optional<int> x, y;
  int width = 1;
  int height = 1;
};

// `logical_width` x `logical_height` at `scale` within `usable` (device pixels; empty when not
// known).
WindowPlace first_window_place(double logical_width, double logical_height, double scale,
                               const Rect& usable);

}  // namespace vesk_ui::host
