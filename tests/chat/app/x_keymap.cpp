// Xlib stays in this file: its macros clash with names in the app's headers.
#include "x_keymap.hpp"

#include <X11/Xlib.h>

namespace chat::testing {

// Gives `keysym` a keycode of its own for good. xdotool would otherwise bind a spare keycode for
// the moment of the key press and take it back, and a program that reads the event after that
// finds nothing there.
bool bind_keysym(const std::string& display, unsigned long keysym_value) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
  int spare = -1;
  for (int k = max; k >= min && spare < 0; --k) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(k - min) * per + i] == NoSymbol;
    if (empty) spare = k;
  }
  XFree(map);
  if (spare >= 0) {
    KeySym keysym = keysym_value;
    XChangeKeyboardMapping(d, spare, 1, &keysym, 1);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return spare >= 0;
}

}  // namespace chat::testing
