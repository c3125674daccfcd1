/*
 * Probes an X server from outside the program under test: whether a display accepts connections,
 * asking a window to close, where a mapped window sits on the screen, and what pixels it shows.
 * Every call opens its own connection through a unique_ptr whose deleter is XCloseDisplay, so each
 * early return also closes it. Queries that may name a window that is already gone swap in an
 * error handler that ignores errors, sync, and then restore the previous handler.
 */
#include "x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace chat::testing {

namespace {
using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;
// A null pointer when the display cannot be opened; the deleter is only called on a non-null
// pointer.
DisplayPtr open(const std::string& display) {
  return DisplayPtr(XOpenDisplay(display.c_str()), XCloseDisplay);
}
// A missing window must not end the test program through Xlib's default error handler.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

bool x11_display_opens(const std::string& display) { return open(display) != nullptr; }

bool x11_request_close(const std::string& display, unsigned long window) {
  auto d = open(display);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &e) != 0;
  XFlush(d.get());
  return sent;
}

std::optional<X11Geometry> x11_geometry(const std::string& display, unsigned long window) {
  auto d = open(display);
  if (!d) return std::nullopt;
  // XSync below makes the server report any error from these requests while this handler is still
  // installed, before the old one comes back.
  auto previous = XSetErrorHandler(ignore_errors);
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = 0;
  // IsViewable means the window and all its ancestors are mapped; the translation gives the
  // window's origin in root coordinates, so x and y are screen positions.
  const bool ok = XGetWindowAttributes(d.get(), window, &a) != 0 && a.map_state == IsViewable &&
                  XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &x, &y,
                                        &child) != 0;
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  if (!ok) return std::nullopt;
  return X11Geometry{x, y, a.width, a.height};
}

std::optional<std::vector<std::uint32_t>> x11_pixels(const std::string& display,
                                                     unsigned long window, int x, int y, int width,
                                                     int height) {
  auto d = open(display);
  // A zero or negative size returns none before any request is made.
  if (!d || width <= 0 || height <= 0) return std::nullopt;
  auto previous = XSetErrorHandler(ignore_errors);
  // XGetImage returns null when the window is gone or the rectangle lies outside it; the error
  // itself goes to ignore_errors.
  XImage* image =
      XGetImage(d.get(), window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  if (!image) return std::nullopt;
  std::vector<std::uint32_t> out;
  // The product is taken in size_t so large rectangles cannot overflow int.
  out.reserve(std::size_t(width) * std::size_t(height));
  // Row-major: the pixel at column c of row r ends up at index r * width + c. The mask keeps the
  // low 24 bits, which are the colour on a 24-bit screen.
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      out.push_back(std::uint32_t(XGetPixel(image, col, row)) & 0xffffffu);
  XDestroyImage(image);
  return out;
}

}  // namespace chat::testing
