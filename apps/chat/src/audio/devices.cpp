#include "audio/devices.hpp"

#include <alsa/asoundlib.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>

#include "audio/pipelines.hpp"

namespace chat {
namespace {

constexpr unsigned kMicrophones = 1;
constexpr unsigned kOutputs = 2;
constexpr unsigned kCameras = 4;

struct DeviceClass {
  const char* classes;
  unsigned bit;
};
constexpr DeviceClass kWatched[] = {
    {"Audio/Source", kMicrophones}, {"Audio/Sink", kOutputs}, {"Video/Source", kCameras}};

// ALSA prints every failed open of a card (a machine without sound prints a screenful on each
// start of a pipeline); its handler is process-wide.
void alsa_to_log(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  spdlog::debug("alsa {}:{} {}: {} (error {})", file ? file : "", line, function ? function : "",
                text, err);
}

// GStreamer's own log (its warnings about probing devices among it) joins the program's.
void gst_to_log(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                const gchar* function, gint line, GObject*, GstDebugMessage* message, gpointer) {
  if (level > GST_LEVEL_WARNING) return;
  spdlog::debug("gstreamer {} {}:{} {}: {}", gst_debug_category_get_name(category),
                file ? file : "", line, function ? function : "",
                gst_debug_message_get(message));
}

}  // namespace

void keep_device_chatter_off_stderr() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&alsa_to_log);
    // OpenAL (behind GStreamer's openal elements) prints its failed opens itself and offers no
    // handler to take them; its level is read when the library loads, with the first pipeline.
    setenv("ALSOFT_LOGLEVEL", "0", 0);
    // Someone who asked for GStreamer's log (GST_DEBUG) gets it where GStreamer prints it.
    if (g_getenv("GST_DEBUG") != nullptr) return;
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&gst_to_log, nullptr, nullptr);
  });
}

std::unique_ptr<DeviceWatch> DeviceWatch::start() {
  if (!gstreamer_available()) return nullptr;
  keep_device_chatter_off_stderr();
  std::unique_ptr<DeviceWatch> watch(new DeviceWatch());
  watch->monitor_ = gst_device_monitor_new();
  if (watch->monitor_ == nullptr) return nullptr;
  for (const auto& c : kWatched) gst_device_monitor_add_filter(watch->monitor_, c.classes, nullptr);
  GstBus* bus = gst_device_monitor_get_bus(watch->monitor_);
  // Handled on the provider's thread as it posts, so nobody has to look at the bus per turn.
  gst_bus_set_sync_handler(bus, &DeviceWatch::on_message, watch.get(), nullptr);
  gst_object_unref(bus);
  if (!gst_device_monitor_start(watch->monitor_)) return nullptr;
  // The devices there at the start are no change.
  watch->started_ = true;
  return watch;
}

DeviceWatch::~DeviceWatch() {
  if (monitor_ == nullptr) return;
  if (started_) gst_device_monitor_stop(monitor_);
  GstBus* bus = gst_device_monitor_get_bus(monitor_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(monitor_);
}

GstBusSyncReply DeviceWatch::on_message(GstBus*, GstMessage* message, gpointer self) {
  auto* watch = static_cast<DeviceWatch*>(self);
  GstDevice* device = nullptr;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
      gst_message_parse_device_added(message, &device);
      break;
    case GST_MESSAGE_DEVICE_REMOVED:
      gst_message_parse_device_removed(message, &device);
      break;
    case GST_MESSAGE_DEVICE_CHANGED:
      gst_message_parse_device_changed(message, &device, nullptr);
      break;
    default:
      break;
  }
  if (device != nullptr) {
    if (watch->started_)
      for (const auto& c : kWatched)
        if (gst_device_has_classes(device, c.classes)) watch->changed_.fetch_or(c.bit);
    gst_object_unref(device);
  }
  return GST_BUS_DROP;
}

DeviceChanges DeviceWatch::take_changes() {
  if (changed_.load(std::memory_order_relaxed) == 0) return {};
  const unsigned bits = changed_.exchange(0);
  return DeviceChanges{(bits & kMicrophones) != 0, (bits & kOutputs) != 0, (bits & kCameras) != 0};
}

}  // namespace chat
