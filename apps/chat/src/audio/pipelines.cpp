#include "audio/pipelines.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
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

// PLAYING, where an asynchronous or no-preroll answer counts as success. An error already
// posted by then (a device that opened and failed at once) counts as failure too.
bool set_playing(Pipeline& pipeline) {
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
