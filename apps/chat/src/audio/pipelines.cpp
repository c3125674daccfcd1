#include "audio/pipelines.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace chat {
namespace {

std::atomic<bool> g_unavailable_for_testing{false};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// The launch parser's element, owned (a floating answer is sunk). None when parsing failed,
// including a partly built pipeline that came with an error.
GstElementPtr parse_description(const std::string& description) {
  GError* raw_error = nullptr;
  GstElement* element = gst_parse_launch(description.c_str(), &raw_error);
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (element != nullptr && g_object_is_floating(element)) gst_object_ref_sink(element);
  GstElementPtr owned(element);
  if (error || !owned) return nullptr;
  return owned;
}

// The child named `name` if it is of `type`.
GstElementPtr child_of_type(GstElement* pipeline, const char* name, GType type) {
  GstElementPtr child(gst_bin_get_by_name(GST_BIN(pipeline), name));
  if (!child || !G_TYPE_CHECK_INSTANCE_TYPE(child.get(), type)) return nullptr;
  return child;
}

// The automatic elements whose choice is checked: each picks its one child on the way to READY.
bool is_automatic_element(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const std::string_view name = GST_OBJECT_NAME(factory);
  return name == "autoaudiosrc" || name == "autovideosrc" || name == "autoaudiosink";
}

// True when a child element was put there by the automatic element's fallback rather than chosen.
//
// The automatic sources and sink look, on the way to READY, for the element of the highest rank
// that opens, and consider only elements of rank MARGINAL or more. When none opens (or none is
// installed) they quietly put a placeholder in its place and merely warn: autoaudiosrc a live
// silent audiotestsrc, autovideosrc a videotestsrc of colour bars, autoaudiosink a fakesink. The
// placeholders keep their factories' rank NONE, so a picked child ranked below MARGINAL can only
// be a placeholder. A test element whose rank was raised on purpose (GST_PLUGIN_FEATURE_RANK=
// audiotestsrc:MAX, as the tests do) wins the ranked search like any device and counts as chosen.
// The names GStreamer gives the two kinds of child ("fake-auto-..." against "...-actual-...")
// are not relied on.
bool child_is_fallback(GstElement* child) {
  GstElementFactory* factory = gst_element_get_factory(child);
  return factory == nullptr ||
         gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)) < GST_RANK_MARGINAL;
}

// Calls `visit` for each element in `bin` (recursively when `recurse`) until it answers true.
template <typename Visit>
bool any_element(GstBin* bin, bool recurse, Visit visit) {
  GstIterator* it = recurse ? gst_bin_iterate_recurse(bin) : gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  bool found = false;
  for (bool more = true; more && !found;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        found = visit(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Calls `visit` for the element each automatic element of the pipeline chose, until it answers
// true.
template <typename Visit>
bool any_automatic_choice(GstElement* pipeline, Visit visit) {
  if (!GST_IS_BIN(pipeline)) return false;
  return any_element(GST_BIN(pipeline), true, [&](GstElement* element) {
    return is_automatic_element(element) && GST_IS_BIN(element) &&
           any_element(GST_BIN(element), false, visit);
  });
}

// A test source chosen by rank is made live, so that it delivers at the pace of the device it
// stands for (as the automatic sources' own placeholders do); left alone it produces as fast as
// it can. Devices have no such switch.
void pace_like_a_device(GstElement* child) {
  GParamSpec* live = g_object_class_find_property(G_OBJECT_GET_CLASS(child), "is-live");
  if (live != nullptr && G_PARAM_SPEC_VALUE_TYPE(live) == G_TYPE_BOOLEAN &&
      (live->flags & G_PARAM_WRITABLE) != 0)
    g_object_set(child, "is-live", TRUE, nullptr);
}

// PLAYING, where an asynchronous or no-preroll answer counts as success. The pipeline goes to
// READY first, where the automatic elements make their choice, so that an automatic element that
// found no real device fails the start before its placeholder produced anything. An error
// already posted by then (a device that opened and failed at once) counts as failure too.
bool set_playing(Pipeline& pipeline) {
  if (gst_element_set_state(pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return false;
  if (uses_fallback_element(pipeline.get())) return false;
  any_automatic_choice(pipeline.get(), [](GstElement* child) {
    pace_like_a_device(child);
    return false;
  });
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return false;
  }
  return !pipeline.has_failed();
}

std::vector<std::uint8_t> copy_sample_bytes(GstSample* sample, bool* ok) {
  *ok = false;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return {};
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {};
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  *ok = true;
  return bytes;
}

// Calls `take` for each sample waiting in the appsink, without waiting for more. Takes at most
// one queue's worth: a source that is not paced by a clock (a test source, a fast device) refills
// the queue as fast as it is emptied, and the caller's turn must end.
template <typename Take>
void drain_sink(LaunchedPipeline& launched, Take take) {
  launched.pipeline.has_failed();  // keep the bus read
  auto* sink = GST_APP_SINK(launched.sink.get());
  constexpr guint kUnboundedQueueTake = 256;
  guint room = gst_app_sink_get_max_buffers(sink);
  if (room == 0) room = kUnboundedQueueTake;
  for (guint taken = 0; taken < room; ++taken) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 0);
    if (sample == nullptr) break;
    bool ok = false;
    auto bytes = copy_sample_bytes(sample, &ok);
    gst_sample_unref(sample);
    if (ok) take(std::move(bytes));
  }
}

}  // namespace

bool uses_fallback_element(GstElement* pipeline) {
  return any_automatic_choice(pipeline, child_is_fallback);
}

std::string camera_description(std::uint32_t width, std::uint32_t height) {
  return "autovideosrc ! videoconvert ! videoscale ! video/x-raw,format=RGBA,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) +
         " ! appsink name=sink sync=false max-buffers=2 drop=true";
}

std::string screen_description(std::uint32_t node_id, std::uint32_t width, std::uint32_t height) {
  return "pipewiresrc path=" + std::to_string(node_id) +
         " ! videoconvert ! videoscale ! video/x-raw,format=RGBA,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) +
         " ! appsink name=sink sync=false max-buffers=2 drop=true";
}

std::string cue_description(std::uint32_t frequency_hz) {
  return "audiotestsrc num-buffers=8 freq=" + std::to_string(frequency_hz) +
         " volume=0.3 ! audioconvert ! autoaudiosink";
}

Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  if (this != &other) {
    stop();
    pipeline_ = std::move(other.pipeline_);
    failed_ = other.failed_;
  }
  return *this;
}

void Pipeline::stop() {
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  pipeline_.reset();
}

bool Pipeline::has_failed() {
  if (!pipeline_) return true;
  std::unique_ptr<GstBus, GstObjectUnref> bus(gst_element_get_bus(pipeline_.get()));
  if (!bus) return failed_;
  while (GstMessage* message = gst_bus_pop(bus.get())) {
    const auto type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) failed_ = true;
    gst_message_unref(message);
  }
  return failed_;
}

AudioPlayback::~AudioPlayback() {
  if (src_) gst_app_src_end_of_stream(GST_APP_SRC(src_.get()));
}

AudioPlayback& AudioPlayback::operator=(AudioPlayback&& other) noexcept {
  if (this != &other) {
    if (src_) gst_app_src_end_of_stream(GST_APP_SRC(src_.get()));
    src_ = std::move(other.src_);
    pipeline_ = std::move(other.pipeline_);
    running_millis_ = other.running_millis_;
  }
  return *this;
}

bool capture_failed(MicrophoneCapture& capture) {
  return capture.launched.pipeline.has_failed();
}
bool capture_failed(VideoCapture& capture) {
  return capture.launched.pipeline.has_failed();
}
bool playback_failed(AudioPlayback& playback) {
  return playback.pipeline().has_failed();
}

bool gstreamer_available() {
  if (g_unavailable_for_testing.load()) return false;
  GError* raw_error = nullptr;
  const bool ok = gst_init_check(nullptr, nullptr, &raw_error);
  if (raw_error != nullptr) g_error_free(raw_error);
  return ok;
}

void set_gstreamer_unavailable_for_testing(bool unavailable) {
  g_unavailable_for_testing.store(unavailable);
}

std::optional<LaunchedPipeline> launch_pipeline(const std::string& description) {
  if (!gstreamer_available()) return std::nullopt;
  GstElementPtr element = parse_description(description);
  if (!element || !GST_IS_PIPELINE(element.get())) return std::nullopt;
  GstElementPtr sink = child_of_type(element.get(), "sink", GST_TYPE_APP_SINK);
  Pipeline pipeline(std::move(element));
  if (!sink || !set_playing(pipeline)) return std::nullopt;
  return LaunchedPipeline{std::move(pipeline), std::move(sink)};
}

std::optional<MicrophoneCapture> start_audio_capture() {
  auto launched = launch_pipeline(kMicrophoneDescription);
  if (!launched) return std::nullopt;
  return MicrophoneCapture{std::move(*launched)};
}

std::vector<std::vector<std::uint8_t>> drain_capture_packets(MicrophoneCapture& capture) {
  std::vector<std::vector<std::uint8_t>> packets;
  drain_sink(capture.launched,
             [&](std::vector<std::uint8_t> bytes) { packets.push_back(std::move(bytes)); });
  return packets;
}

std::optional<VideoCapture> start_camera_capture(std::uint32_t width, std::uint32_t height) {
  auto launched = launch_pipeline(camera_description(width, height));
  if (!launched) return std::nullopt;
  return VideoCapture{std::move(*launched), width, height};
}

std::optional<VideoCapture> start_screen_capture(std::uint32_t node_id, std::uint32_t width,
                                                 std::uint32_t height) {
  auto launched = launch_pipeline(screen_description(node_id, width, height));
  if (!launched) return std::nullopt;
  return VideoCapture{std::move(*launched), width, height};
}

std::optional<std::vector<std::uint8_t>> pull_latest_frame(VideoCapture& capture) {
  std::optional<std::vector<std::uint8_t>> latest;
  drain_sink(capture.launched, [&](std::vector<std::uint8_t> bytes) { latest = std::move(bytes); });
  return latest;
}

std::optional<AudioPlayback> start_audio_playback() {
  if (!gstreamer_available()) return std::nullopt;
  GstElementPtr element = parse_description(kPlaybackDescription);
  if (!element || !GST_IS_PIPELINE(element.get())) return std::nullopt;
  GstElementPtr src = child_of_type(element.get(), "src", GST_TYPE_APP_SRC);
  Pipeline pipeline(std::move(element));
  if (!src) return std::nullopt;
  GstCaps* caps =
      gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1,
                          "channel-mapping-family", G_TYPE_INT, 0, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(src.get()), caps);
  gst_caps_unref(caps);
  gst_app_src_set_stream_type(GST_APP_SRC(src.get()), GST_APP_STREAM_TYPE_STREAM);
  g_object_set(src.get(), "format", GST_FORMAT_TIME, nullptr);
  if (!set_playing(pipeline)) return std::nullopt;
  return AudioPlayback(std::move(pipeline), std::move(src));
}

void push_playback_packet(AudioPlayback& playback, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !playback.src_) return;
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  if (buffer == nullptr) return;
  buffer = gst_buffer_make_writable(buffer);
  if (buffer == nullptr) return;
  GST_BUFFER_PTS(buffer) = playback.running_millis_ * GST_MSECOND;
  GST_BUFFER_DURATION(buffer) = kPlaybackPacketMillis * GST_MSECOND;
  playback.running_millis_ += kPlaybackPacketMillis;
  // Takes the buffer; a flushing or ended source simply drops it.
  gst_app_src_push_buffer(GST_APP_SRC(playback.src_.get()), buffer);
}

CueWatch::CueWatch(GstElement* pipeline) : ref_(std::make_unique<GWeakRef>()) {
  g_weak_ref_init(ref_.get(), pipeline);
}

CueWatch::CueWatch(CueWatch&& other) noexcept : ref_(std::move(other.ref_)) {}

CueWatch& CueWatch::operator=(CueWatch&& other) noexcept {
  if (this != &other) {
    if (ref_) g_weak_ref_clear(ref_.get());
    ref_ = std::move(other.ref_);
  }
  return *this;
}

CueWatch::~CueWatch() {
  if (ref_) g_weak_ref_clear(ref_.get());
}

GstElementPtr CueWatch::lock() const {
  if (!ref_) return nullptr;
  return GstElementPtr(static_cast<GstElement*>(g_weak_ref_get(ref_.get())));
}

CueWatch play_tone(bool enabled, int cue_kind) {
  if (!enabled || !gstreamer_available()) return {};
  GstElementPtr pipeline =
      parse_description(cue_description(cue_kind == 0 ? kJoinCueHz : kLeaveCueHz));
  if (!pipeline) return {};
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  CueWatch watch(pipeline.get());
  auto worker_ref = std::make_unique<CueWatch>(pipeline.get());
  std::thread([ref = std::move(worker_ref)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCueStopMillis));
    if (GstElementPtr alive = ref->lock()) gst_element_set_state(alive.get(), GST_STATE_NULL);
  }).detach();
  return watch;
}

}  // namespace chat
