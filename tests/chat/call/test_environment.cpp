// Pins the GStreamer element choice and the leak suppressions for this program itself, so that
// the tests behave the same whether or not the runner passes the shared test environment.
#include <cstdlib>

namespace {

struct PinGstElements {
  PinGstElements() {
    // The live test sources (a tone at the pace of a microphone, colour bars at 30 frames a
    // second) outrank every device, so autoaudiosrc and autovideosrc choose them, and
    // autoaudiosink plays into a fake sink that keeps time like a real one.
    setenv("GST_PLUGIN_FEATURE_RANK", "audiotestsrc:MAX,videotestsrc:MAX,fakeaudiosink:MAX", 1);
  }
} pin_gst_elements;

}  // namespace

// GLib and GStreamer keep process-lifetime caches that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgstreamer-1.0\nleak:libgio-2.0\n"
         "leak:libdbus\n";
}
