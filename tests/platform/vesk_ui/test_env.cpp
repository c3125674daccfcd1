// Shared by the host tests: headless SDL even when the runner does not set it, and the caches
// that font and GLib libraries keep for the whole process are not leaks.
#include <cstdlib>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libpango\n"
         "leak:libharfbuzz\nleak:libfreetype\n";
}

namespace {
struct HeadlessEnv {
  HeadlessEnv() {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
  }
} headless_env;
}  // namespace
