// Capture, playback and sound cues as GStreamer pipelines built from launch descriptions. The
// program exchanges data with them only through an appsink (captures) or an appsrc (playback).
// Everything here is called on the UI thread and never waits on GStreamer's streaming threads.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chat {

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
using GstElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;

// Launch descriptions. {} placeholders are filled by the functions below.
inline constexpr const char* kMicrophoneDescription =
    "autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
    "appsink name=sink sync=false max-buffers=8 drop=true";
inline constexpr const char* kPlaybackDescription =
    "appsrc name=src is-live=true format=time ! opusdec ! audioconvert ! audioresample ! "
    "autoaudiosink";
std::string camera_description(std::uint32_t width, std::uint32_t height);
std::string screen_description(std::uint32_t node_id, std::uint32_t width, std::uint32_t height);
std::string cue_description(std::uint32_t frequency_hz);

inline constexpr std::uint32_t kCameraWidth = 640;
inline constexpr std::uint32_t kCameraHeight = 480;
inline constexpr std::uint32_t kJoinCueHz = 523;
inline constexpr std::uint32_t kLeaveCueHz = 784;
inline constexpr std::uint64_t kPlaybackPacketMillis = 20;
inline constexpr int kCueStopMillis = 260;

// A running pipeline that is set to NULL before its last reference is dropped.
class Pipeline {
 public:
  explicit Pipeline(GstElementPtr pipeline) : pipeline_(std::move(pipeline)) {}
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&& other) noexcept;
  ~Pipeline() { stop(); }

  GstElement* get() const { return pipeline_.get(); }
  // Reads what the pipeline reported since the last look, without waiting (and so keeps its bus
  // from piling up messages); true once it reported an error or the end of its stream. A failed
  // pipeline produces nothing more: release it and start a new one.
  bool has_failed();

 private:
  void stop();
  GstElementPtr pipeline_;
  bool failed_ = false;
};

// A launched pipeline with its appsink named "sink".
struct LaunchedPipeline {
  Pipeline pipeline;
  GstElementPtr sink;  // the appsink; released before the pipeline stops
};

struct MicrophoneCapture {
  LaunchedPipeline launched;
};

struct VideoCapture {
  LaunchedPipeline launched;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Received Opus packets played back to back, 20 ms each, in arrival order.
class AudioPlayback {
 public:
  AudioPlayback(Pipeline pipeline, GstElementPtr src)
      : pipeline_(std::move(pipeline)), src_(std::move(src)) {}
  AudioPlayback(AudioPlayback&&) noexcept = default;
  AudioPlayback& operator=(AudioPlayback&& other) noexcept;
  // Signals end-of-stream on the appsrc, then the pipeline goes to NULL.
  ~AudioPlayback();

  std::uint64_t running_millis() const { return running_millis_; }
  GstElement* source() const { return src_.get(); }
  Pipeline& pipeline() { return pipeline_; }

 private:
  friend void push_playback_packet(AudioPlayback& playback, std::span<const std::uint8_t> bytes);
  Pipeline pipeline_;
  GstElementPtr src_;
  std::uint64_t running_millis_ = 0;
};

// Initialises GStreamer; true on success. Repeating it is harmless.
bool gstreamer_available();

// True when an automatic element of the pipeline (autoaudiosrc, autovideosrc, autoaudiosink)
// found no real element and stands in with its placeholder (a test generator or a fake sink).
// Meaningful from READY on, when those elements have made their choice.
bool uses_fallback_element(GstElement* pipeline);

// Builds the description, which must be a pipeline holding an appsink named "sink", and sets it
// PLAYING. None on any failure, with whatever was built released. An automatic element that
// found no real device is a failure: there is then no camera or microphone, never a test
// picture or silence standing in for one.
std::optional<LaunchedPipeline> launch_pipeline(const std::string& description);

std::optional<MicrophoneCapture> start_audio_capture();
// Every Opus packet waiting in the capture, oldest first; empty when none waits.
std::vector<std::vector<std::uint8_t>> drain_capture_packets(MicrophoneCapture& capture);

std::optional<VideoCapture> start_camera_capture(std::uint32_t width, std::uint32_t height);
std::optional<VideoCapture> start_screen_capture(std::uint32_t node_id, std::uint32_t width,
                                                 std::uint32_t height);
// The newest RGBA picture waiting, older ones discarded; none when nothing arrived.
std::optional<std::vector<std::uint8_t>> pull_latest_frame(VideoCapture& capture);

// None also when autoaudiosink found no real output and would play into its fake sink.
std::optional<AudioPlayback> start_audio_playback();
// Queues one Opus packet with the next 20 ms time stamp; an empty packet is ignored.
void push_playback_packet(AudioPlayback& playback, std::span<const std::uint8_t> bytes);

// True once the pipeline reported an error or the end of its stream (read without waiting). Such
// a capture or playback yields nothing more: release it, and a later start makes a new one.
bool capture_failed(MicrophoneCapture& capture);
bool capture_failed(VideoCapture& capture);
bool playback_failed(AudioPlayback& playback);

// Observes a cue pipeline without keeping it alive; for callers that want to know when it ended.
class CueWatch {
 public:
  CueWatch() = default;
  explicit CueWatch(GstElement* pipeline);
  CueWatch(const CueWatch&) = delete;
  CueWatch& operator=(const CueWatch&) = delete;
  CueWatch(CueWatch&& other) noexcept;
  CueWatch& operator=(CueWatch&& other) noexcept;
  ~CueWatch();
  // The pipeline while it still exists.
  GstElementPtr lock() const;

 private:
  std::unique_ptr<GWeakRef> ref_;
};

// Plays the join cue (kind 0, 523 Hz) or the leave cue (any other kind, 784 Hz) when enabled; a
// short-lived worker stops it 260 ms after its start. The answer may be ignored.
CueWatch play_tone(bool enabled, int cue_kind);

// Makes gstreamer_available answer false from now on (true restores it), as on a machine where
// GStreamer cannot initialise. For tests of the degraded paths.
void set_gstreamer_unavailable_for_testing(bool unavailable);

}  // namespace chat
