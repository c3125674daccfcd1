// Talking to an X server the way a window manager would, kept apart from the tests because
// Xlib's macros (None, Status, True, ...) clash with GoogleTest's names.
#pragma once

#include <string>

namespace chat::testing {

// True when the display accepts a connection.
bool x11_display_opens(const std::string& display);
// Asks `window` to close (WM_DELETE_WINDOW), as a window manager's close button does.
bool x11_request_close(const std::string& display, unsigned long window);

}  // namespace chat::testing
