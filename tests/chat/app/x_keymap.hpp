// Changes to the X server's keyboard map for tests that type into a window.
#pragma once

#include <string>

namespace chat::testing {

// Gives `keysym` a spare keycode of its own on `display` for the rest of the server's life.
bool bind_keysym(const std::string& display, unsigned long keysym);

}  // namespace chat::testing
