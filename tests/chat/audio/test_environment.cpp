// Pins the GStreamer element choice and the leak suppressions for this program itself, so that
// the tests behave the same whether or not the runner passes the shared test environment.
#include <cstdlib>

namespace {

struct PinGstElements {
  PinGstElements() {
    // autoaudiosrc, autoaudiosink and autovideosrc pick test elements instead of devices.
    setenv("GST_PLUGIN_FEATURE_RANK", "audiotestsrc:MAX,fakeaudiosink:MAX,videotestsrc:MAX", 1);
  }
} pin_gst_elements;

}  // namespace

// GLib and GStreamer keep process-lifetime caches that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgstreamer-1.0\nleak:libgio-2.0\n"
         "leak:libdbus\n";
}
