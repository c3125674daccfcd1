// Where the pointer is on the desktop and whether its primary button is down, for the host's
// handling of a drag that leaves its windows. Kept apart because Xlib's macros clash with ours.
#pragma once

#include <SDL.h>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::host {

struct DesktopPointer {
  Point at;  // desktop pixels
  bool primary_down = false;
};

// Asks the display server where it can (X11, through `window`'s connection); SDL's own global
// state is refreshed only by input events, which stop arriving when the pointer leaves the
// program's windows in the middle of a drag. Elsewhere SDL's state is the best there is.
DesktopPointer desktop_pointer(SDL_Window* window);

}  // namespace vesk_ui::host
