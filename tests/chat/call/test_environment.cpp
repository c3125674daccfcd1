// Pins the GStreamer element choice and the leak suppressions for this program itself, so that
// the tests behave the same whether or not the runner passes the shared test environment.
#include <cstdlib>

namespace {

struct PinGstElements {
  PinGstElements() {
    // No device source may be picked: autoaudiosrc and autovideosrc then fall back to their live
    // test sources (silence at the pace of a microphone, colour bars at 30 frames a second), and
    // autoaudiosink plays into a fake sink that keeps time like a real one.
    setenv("GST_PLUGIN_FEATURE_RANK",
           "pulsesrc:NONE,alsasrc:NONE,jackaudiosrc:NONE,oss4src:NONE,osssrc:NONE,openalsrc:NONE,"
           "v4l2src:NONE,pipewiresrc:NONE,ximagesrc:NONE,fakeaudiosink:MAX",
           1);
  }
} pin_gst_elements;

}  // namespace

// GLib and GStreamer keep process-lifetime caches that LeakSanitizer reports.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgstreamer-1.0\nleak:libgio-2.0\n"
         "leak:libdbus\n";
}
