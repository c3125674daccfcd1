#include "audio/pipelines.hpp"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/gst_ranks.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing_gst::kAudioSinks;
using testing_gst::kAudioSources;
using testing_gst::kVideoSources;
using testing_gst::RankScope;

// Waits (bounded) until `done` holds, giving GStreamer's threads time to work.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

GstState current_state(GstElement* element) {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &state, nullptr, 0);
  return state;
}

class Pipelines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gstreamer_available()); }
  void TearDown() override { set_gstreamer_unavailable_for_testing(false); }
};

TEST(PipelineDescriptions, PlaceholdersAreFilledInOrder) {
  EXPECT_EQ(screen_description(42, 1280, 960),
            "pipewiresrc path=42 ! videoconvert ! videoscale ! "
            "video/x-raw,format=RGBA,width=1280,height=960 ! appsink name=sink sync=false "
            "max-buffers=2 drop=true");
  EXPECT_EQ(camera_description(640, 480),
            "autovideosrc ! videoconvert ! videoscale ! "
            "video/x-raw,format=RGBA,width=640,height=480 ! appsink name=sink sync=false "
            "max-buffers=2 drop=true");
  EXPECT_EQ(cue_description(523),
            "audiotestsrc num-buffers=8 freq=523 volume=0.3 ! audioconvert ! autoaudiosink");
  EXPECT_STREQ(kMicrophoneDescription,
               "autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 "
               "! opusenc ! appsink name=sink sync=false max-buffers=8 drop=true");
  EXPECT_STREQ(kPlaybackDescription,
               "appsrc name=src is-live=true format=time ! opusdec ! audioconvert ! "
               "audioresample ! autoaudiosink");
}

TEST_F(Pipelines, LaunchRefusesWhatIsNotAPipelineWithAnAppsink) {
  const char* bad[] = {
      "no-such-element ! appsink name=sink",                  // does not parse
      "appsink name=sink",                                    // one element, not a pipeline
      "fakesrc ! appsink name=other",                         // no element named sink
      "fakesrc ! fakesink name=sink",                         // "sink" is not an appsink
      "filesrc location=/nonexistent/x ! appsink name=sink",  // fails to start
  };
  for (const char* description : bad) {
    SCOPED_TRACE(description);
    EXPECT_FALSE(launch_pipeline(description));
  }
}

// The microphone's Opus packets play back through the playback pipeline with 20 ms stamps.
TEST_F(Pipelines, MicrophonePacketsPlayBackWithTwentyMillisecondStamps) {
  auto mic = start_audio_capture();
  ASSERT_TRUE(mic);
  std::vector<std::vector<std::uint8_t>> packets;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : drain_capture_packets(*mic)) packets.push_back(std::move(p));
    return packets.size() >= 3;
  }));
  for (const auto& p : packets) EXPECT_FALSE(p.empty());

  auto playback = start_audio_playback();
  ASSERT_TRUE(playback);
  std::mutex mutex;
  std::vector<GstClockTime> stamps;
  GstPad* pad = gst_element_get_static_pad(playback->source(), "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* ctx = static_cast<std::pair<std::mutex*, std::vector<GstClockTime>*>*>(data);
        std::lock_guard lock(*ctx->first);
        ctx->second->push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
        return GST_PAD_PROBE_OK;
      },
      new std::pair<std::mutex*, std::vector<GstClockTime>*>(&mutex, &stamps),
      [](gpointer data) {
        delete static_cast<std::pair<std::mutex*, std::vector<GstClockTime>*>*>(data);
      });
  gst_object_unref(pad);

  for (int i = 0; i < 3; ++i) push_playback_packet(*playback, packets[i]);
  push_playback_packet(*playback, {});  // ignored: the running time stays
  EXPECT_EQ(playback->running_millis(), 60u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return stamps.size() >= 3;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(stamps[0], 0u);
    EXPECT_EQ(stamps[1], 20 * GST_MSECOND);
    EXPECT_EQ(stamps[2], 40 * GST_MSECOND);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(playback_failed(*playback));  // opusdec took the packets
}

TEST_F(Pipelines, DrainOfIdleCaptureIsEmpty) {
  auto launched = launch_pipeline("appsrc name=src ! appsink name=sink sync=false");
  ASSERT_TRUE(launched);
  MicrophoneCapture idle{std::move(*launched)};
  EXPECT_TRUE(drain_capture_packets(idle).empty());
  EXPECT_FALSE(idle.launched.pipeline.has_failed());
}

TEST_F(Pipelines, PullLatestFrameKeepsOnlyTheNewest) {
  auto launched = launch_pipeline(
      "appsrc name=src format=time caps=video/x-raw,format=RGBA,width=2,height=1,framerate=0/1 "
      "! appsink name=sink sync=false max-buffers=3 drop=true");
  ASSERT_TRUE(launched);
  GstElementPtr src(gst_bin_get_by_name(GST_BIN(launched->pipeline.get()), "src"));
  for (std::uint8_t picture = 1; picture <= 3; ++picture) {
    const std::uint8_t pixels[8] = {picture, 0, 0, 255, picture, 0, 0, 255};
    GstBuffer* buffer = gst_buffer_new_memdup(pixels, sizeof pixels);
    GST_BUFFER_PTS(buffer) = picture * GST_MSECOND;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer), GST_FLOW_OK);
  }
  // appsink holds back end-of-stream until it is drained, so count what reached it instead.
  ASSERT_TRUE(eventually([&] {
    guint64 queued = 0;
    g_object_get(src.get(), "current-level-buffers", &queued, nullptr);
    return queued == 0;
  }));
  std::this_thread::sleep_for(50ms);

  VideoCapture capture{std::move(*launched), 2, 1};
  auto frame = pull_latest_frame(capture);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 8u);
  EXPECT_EQ((*frame)[0], 3);
  EXPECT_FALSE(pull_latest_frame(capture));  // the older two were discarded
}

TEST_F(Pipelines, CameraGivesRgbaPicturesOfTheRequestedSize) {
  auto camera = start_camera_capture(kCameraWidth, kCameraHeight);
  ASSERT_TRUE(camera);  // autovideosrc picks videotestsrc in this environment
  EXPECT_EQ(camera->width, 640u);
  std::optional<std::vector<std::uint8_t>> frame;
  ASSERT_TRUE(eventually([&] { return (frame = pull_latest_frame(*camera)).has_value(); }));
  EXPECT_EQ(frame->size(), 640u * 480u * 4u);
}

TEST_F(Pipelines, ScreenCaptureWithoutPipeWireGivesNone) {
  // No PipeWire daemon runs here: the start fails quietly.
  EXPECT_FALSE(start_screen_capture(42, 1280, 960));
}

TEST_F(Pipelines, CaptureThatStopsReportsItAndKeepsWhatArrived) {
  auto launched = launch_pipeline(
      "audiotestsrc num-buffers=2 ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
      "appsink name=sink sync=false max-buffers=8 drop=true");
  ASSERT_TRUE(launched);
  MicrophoneCapture mic{std::move(*launched)};
  std::size_t packets = 0;
  ASSERT_TRUE(eventually([&] {
    packets += drain_capture_packets(mic).size();
    return capture_failed(mic);
  }));
  EXPECT_GT(packets, 0u);
  EXPECT_TRUE(drain_capture_packets(mic).empty());
}

TEST_F(Pipelines, CueStopsItselfAfter260Milliseconds) {
  auto join = play_tone(true, 0);
  auto leave = play_tone(true, 1);
  for (auto* cue : {&join, &leave}) {
    // Either the cue still exists until its worker stops it, or it is gone already.
    ASSERT_TRUE(eventually(
        [&] {
          GstElementPtr p = cue->lock();
          return !p || current_state(p.get()) == GST_STATE_NULL;
        },
        3000ms));
  }
  EXPECT_FALSE(play_tone(false, 0).lock());  // disabled: nothing plays
}

TEST_F(Pipelines, CuePlaysUntilItsStop) {
  const auto start = std::chrono::steady_clock::now();
  auto cue = play_tone(true, 0);
  GstElementPtr p = cue.lock();
  ASSERT_TRUE(p) << "the cue must outlive play_tone";
  GstState target = GST_STATE_VOID_PENDING;
  gst_element_get_state(p.get(), nullptr, &target, 0);
  const bool stopped_early =
      current_state(p.get()) == GST_STATE_NULL && std::chrono::steady_clock::now() - start < 200ms;
  EXPECT_FALSE(stopped_early);
  p.reset();
  ASSERT_TRUE(eventually([&] {
    GstElementPtr again = cue.lock();
    return !again || current_state(again.get()) == GST_STATE_NULL;
  }));
}

// A device is what the automatic element chose by rank; the test generator it falls back to when
// nothing else opens is no device. A test element asked for by its rank counts as chosen.
TEST_F(Pipelines, AutomaticElementsTakeChosenElementsAndRefuseTheirFallback) {
  struct Row {
    const char* what;
    GstElementFactoryListType kind;
    const char* asked;  // the test element raised to the top rank, or none
    bool starts;
  };
  const Row rows[] = {
      {"microphone, test source asked for", kAudioSources, "audiotestsrc", true},
      {"microphone, none: fallback silence", kAudioSources, nullptr, false},
      {"camera, test source asked for", kVideoSources, "videotestsrc", true},
      {"camera, none: fallback colour bars", kVideoSources, nullptr, false},
      {"sound output, fake sink asked for", kAudioSinks, "fakeaudiosink", true},
      {"sound output, none: fallback fake sink", kAudioSinks, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RankScope ranks;
    ranks.demote_all(row.kind);
    if (row.asked) ranks.set(row.asked, GST_RANK_PRIMARY + 1);
    bool started = false;
    if (row.kind == kAudioSources) {
      auto mic = start_audio_capture();
      started = mic.has_value();
      // What was asked for really delivers: Opus packets at the pace of a microphone.
      if (mic) {
        // Paced like a microphone (20 ms packets), not as fast as the encoder can go, which
        // would fill the sink's queue of 8 at every look.
        std::size_t packets = 0;
        const auto end = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < end) {
          packets += drain_capture_packets(*mic).size();
          std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(packets, 0u);
        EXPECT_LT(packets, 100u);
      }
    } else if (row.kind == kVideoSources) {
      auto camera = start_camera_capture(kCameraWidth, kCameraHeight);
      started = camera.has_value();
      if (camera) {
        EXPECT_TRUE(eventually([&] { return pull_latest_frame(*camera).has_value(); }));
      }
    } else {
      auto playback = start_audio_playback();
      started = playback.has_value();
      if (playback) {
        EXPECT_FALSE(playback_failed(*playback));
      }
    }
    EXPECT_EQ(started, row.starts);
  }
}

// An error that a running pipeline posts (a device unplugged, a sound server gone) makes the
// capture or playback count as failed at the next look, which never waits.
TEST_F(Pipelines, ErrorPostedByARunningPipelineIsSeenAtTheNextLook) {
  auto mic = start_audio_capture();
  auto camera = start_camera_capture(kCameraWidth, kCameraHeight);
  auto playback = start_audio_playback();
  ASSERT_TRUE(mic && camera && playback);
  EXPECT_FALSE(capture_failed(*mic));
  EXPECT_FALSE(capture_failed(*camera));
  EXPECT_FALSE(playback_failed(*playback));
  testing_gst::post_device_error(mic->launched.pipeline.get());
  testing_gst::post_device_error(camera->launched.pipeline.get());
  testing_gst::post_device_error(playback->pipeline().get());
  EXPECT_TRUE(capture_failed(*mic));
  EXPECT_TRUE(capture_failed(*camera));
  EXPECT_TRUE(playback_failed(*playback));
}

TEST_F(Pipelines, EverythingIsNoneWhenGStreamerCannotInitialise) {
  set_gstreamer_unavailable_for_testing(true);
  EXPECT_FALSE(gstreamer_available());
  EXPECT_FALSE(start_audio_capture());
  EXPECT_FALSE(start_audio_playback());
  EXPECT_FALSE(start_camera_capture(640, 480));
  EXPECT_FALSE(start_screen_capture(42, 1280, 960));
  EXPECT_FALSE(launch_pipeline("audiotestsrc ! appsink name=sink"));
  EXPECT_FALSE(play_tone(true, 0).lock());
}

}  // namespace
}  // namespace chat
