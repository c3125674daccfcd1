/*
 * Each call opens its own short-lived Xlib connection: one only checks that the display is
 * reachable, the other sends a window a WM_PROTOCOLS message carrying WM_DELETE_WINDOW, then
 * flushes and closes.
 */
#include "x11_close.hpp"

#include <X11/Xlib.h>

namespace chat::testing {

bool x11_display_opens(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

bool x11_request_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &e) != 0;
  // Without the flush the event could still sit in Xlib's buffer when the connection closes.
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace chat::testing
