// Talking to an X server the way a window manager or a screen reader of pixels would, kept apart
// from the tests because Xlib's macros (None, Status, True, ...) clash with GoogleTest's names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chat::testing {

// True when the display accepts a connection.
bool x11_display_opens(const std::string& display);
// Asks `window` to close (WM_DELETE_WINDOW), as a window manager's close button does.
bool x11_request_close(const std::string& display, unsigned long window);

struct X11Geometry {
  int x = 0, y = 0;  // on the screen
  int width = 0, height = 0;
  bool operator==(const X11Geometry&) const = default;
};
// Where a mapped window is on the screen; none when it is gone or unmapped.
std::optional<X11Geometry> x11_geometry(const std::string& display, unsigned long window);

// The pixels (0xRRGGBB) of a rectangle of `window` (window coordinates), row by row; none when
// the window or the rectangle cannot be read.
std::optional<std::vector<std::uint32_t>> x11_pixels(const std::string& display,
                                                     unsigned long window, int x, int y, int width,
                                                     int height);

}  // namespace chat::testing
