/*
 * Reports the pointer's desktop position and whether its primary button is down, asking the X
 * server directly through the window's own connection when built with X11 and running under it,
 * and otherwise falling back on SDL's global mouse state.
 */
#include "vesk_ui/host/desktop_pointer.hpp"

#include <SDL_syswm.h>

#if VESK_UI_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace vesk_ui::host {

DesktopPointer desktop_pointer(SDL_Window* window) {
#if VESK_UI_HAVE_X11
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    Display* d = info.info.x11.display;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return {{double(rx), double(ry)}, (mask & Button1Mask) != 0};
  }
#else
  (void)window;
#endif
  // Reached when there is no window, the back end is not X11, or XQueryPointer fails because the
  // pointer is on another screen.
  int x = 0, y = 0;
  const Uint32 buttons = SDL_GetGlobalMouseState(&x, &y);
  return {{double(x), double(y)}, (buttons & SDL_BUTTON_LMASK) != 0};
}

}  // namespace vesk_ui::host
