// Devices in a call: only real (or explicitly asked for) sources are captured, missing and failing
// devices show in the call panel within a turn, rejoining tries them again; and the pump between
// frames asks for a frame only when what the call shows changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "app/call/call_layout.hpp"
#include "call_fixture.hpp"
#include "common/gst_ranks.hpp"

// Devices the test plugs in and out, told to GStreamer's device monitor as a desktop's sound
// server or udev would tell them.
struct ChatTestDevice {
  GstDevice parent;
};
struct ChatTestDeviceClass {
  GstDeviceClass parent_class;
};
G_DEFINE_TYPE(ChatTestDevice, chat_test_device, GST_TYPE_DEVICE)
void chat_test_device_class_init(ChatTestDeviceClass*) {}
void chat_test_device_init(ChatTestDevice*) {}

struct ChatTestDeviceProvider {
  GstDeviceProvider parent;
};
struct ChatTestDeviceProviderClass {
  GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(ChatTestDeviceProvider, chat_test_device_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {
// The provider the monitor started, while it runs.
std::atomic<GstDeviceProvider*> g_running_provider{nullptr};
}  // namespace

void chat_test_device_provider_class_init(ChatTestDeviceProviderClass* klass) {
  auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
  provider->probe = [](GstDeviceProvider*) -> GList* { return nullptr; };
  provider->start = [](GstDeviceProvider* p) -> gboolean {
    g_running_provider = p;
    return TRUE;
  };
  provider->stop = [](GstDeviceProvider*) { g_running_provider = nullptr; };
  gst_device_provider_class_set_static_metadata(provider, "Chat test devices",
                                                "Source/Sink/Audio/Video", "Plugged in by tests",
                                                "chat tests");
}
void chat_test_device_provider_init(ChatTestDeviceProvider*) {}

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::CallFixture;
using testing::frame_from;
using testing::RecordingTransport;
using testing_gst::RankScope;

// A few real Opus packets from the (test) microphone, for frames that playback can decode.
std::vector<std::vector<std::uint8_t>> opus_packets(std::size_t n) {
  auto mic = start_audio_capture();
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; mic && i < 400 && packets.size() < n; ++i) {
    for (auto& p : drain_capture_packets(*mic)) packets.push_back(std::move(p));
    std::this_thread::sleep_for(5ms);
  }
  return packets;
}

// In a call with microphone and camera on, a recording transport and a member sending sound.
struct Talking : CallFixture {
  RecordingTransport& rec;
  std::vector<std::vector<std::uint8_t>> sound = opus_packets(4);
  std::uint64_t next_sequence = 1;
  Talking() : rec(record()) {
    app.call_flags.muted = false;
    app.call_flags.audio_only = false;
    join_voice_channel(app, state, "c_standup");
  }
  // One turn in which the member's next sound packet arrives.
  void turn_with_sound() {
    if (!sound.empty()) {
      const std::uint64_t sequence = next_sequence++;
      rec.incoming.push_back(frame_from("u_mara", MediaKind::Microphone, sequence,
                                        sound[sequence % sound.size()]));
    }
    sync();
  }
  // Turns until the camera sent a picture (bounded).
  bool camera_sent() {
    for (int i = 0; i < 300; ++i) {
      for (const auto& fr : rec.sent)
        if (fr.kind == MediaKind::Camera) return true;
      sync();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool sent(MediaKind kind) const {
    for (const auto& fr : rec.sent)
      if (fr.kind == kind) return true;
    return false;
  }
};

// What a call shows for each device missing: the rest of the call goes on; a missing camera is a
// camera off and never a test picture; a missing microphone or sound output is said.
TEST(CallDevices, MissingDevicesShowAndNoStandInReachesAPeer) {
  struct Row {
    const char* what;
    GstElementFactoryListType missing;  // 0: every device there
    bool mic, camera, sound;
    const char* notice;
  };
  const Row rows[] = {
      {"every device", 0, true, true, true, nullptr},
      {"no microphone", testing_gst::kAudioSources, false, true, true,
       "Microphone unavailable · leave and rejoin to try again"},
      {"no camera", testing_gst::kVideoSources, true, false, true, nullptr},
      {"no sound output", testing_gst::kAudioSinks, true, true, false,
       "Sound output unavailable · leave and rejoin to try again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Talking f;
    ASSERT_FALSE(f.sound.empty());
    RankScope ranks;
    if (row.missing) ranks.demote_all(row.missing);
    f.turn_with_sound();
    EXPECT_EQ(f.app.mic_capture.has_value(), row.mic);
    EXPECT_EQ(f.app.capture_failed, !row.mic);
    EXPECT_EQ(f.app.camera_capture.has_value(), row.camera);
    EXPECT_EQ(f.app.call_video.has_value(), row.camera);  // else the own tile shows the camera off
    EXPECT_EQ(f.app.camera_unavailable, !row.camera);
    EXPECT_EQ(f.app.playback.has_value(), row.sound);
    EXPECT_EQ(f.app.playback_failed, !row.sound);
    EXPECT_EQ(call_notice(f.app), row.notice ? std::optional<std::string>(row.notice) : std::nullopt);
    EXPECT_EQ(call_roster(f.app).front().talking, row.mic);
    // Later turns do not try again; nothing a missing device would send is ever sent.
    EXPECT_EQ(f.camera_sent(), row.camera);
    for (int i = 0; i < 5; ++i) f.turn_with_sound();
    EXPECT_EQ(f.app.capture_failed, !row.mic);
    EXPECT_EQ(f.app.camera_unavailable, !row.camera);
    EXPECT_EQ(f.app.playback_failed, !row.sound);
    EXPECT_EQ(f.sent(MediaKind::Microphone), row.mic);
  }
}

// A device that fails while running (its pipeline posts an error) shows within the turn; leaving
// and rejoining, or joining the call again, tries the devices again.
TEST(CallDevices, RunningDevicesThatFailShowWithinATurnAndRejoiningTriesAgain) {
  Talking f;
  ASSERT_FALSE(f.sound.empty());
  f.turn_with_sound();
  ASSERT_TRUE(f.app.mic_capture && f.app.camera_capture && f.app.playback);
  testing_gst::post_device_error(f.app.mic_capture->launched.pipeline.get());
  testing_gst::post_device_error(f.app.camera_capture->launched.pipeline.get());
  testing_gst::post_device_error(f.app.playback->pipeline().get());
  f.sync();  // one turn, nothing arriving
  EXPECT_TRUE(f.app.capture_failed);
  EXPECT_TRUE(f.app.camera_unavailable);
  EXPECT_TRUE(f.app.playback_failed);
  EXPECT_FALSE(f.app.mic_capture || f.app.camera_capture || f.app.call_video || f.app.playback);
  EXPECT_EQ(call_notice(f.app),
            "Microphone and sound output unavailable · leave and rejoin to try again");
  f.turn_with_sound();
  EXPECT_FALSE(f.app.mic_capture || f.app.camera_capture || f.app.playback);

  struct Again {
    const char* what;
    void (*act)(Talking&);
  };
  const Again agains[] = {
      {"join the same call again",
       [](Talking& t) { join_voice_channel(t.app, t.state, "c_standup"); }},
      {"leave and rejoin",
       [](Talking& t) {
         t.app.clear_call();
         t.sync();
         join_voice_channel(t.app, t.state, "c_standup");
       }},
  };
  for (const Again& again : agains) {
    SCOPED_TRACE(again.what);
    f.app.capture_failed = f.app.camera_unavailable = f.app.playback_failed = true;
    again.act(f);
    EXPECT_FALSE(f.app.capture_failed || f.app.camera_unavailable || f.app.playback_failed);
    f.turn_with_sound();
    EXPECT_TRUE(f.app.mic_capture && f.app.camera_capture && f.app.playback);
    EXPECT_FALSE(call_notice(f.app));
  }
}

GstDevice* test_microphone() {
  GstCaps* caps = gst_caps_new_empty_simple("audio/x-raw");
  auto* device = GST_DEVICE(g_object_new(chat_test_device_get_type(), "display-name",
                                         "Test microphone", "device-class", "Audio/Source", "caps",
                                         caps, nullptr));
  gst_caps_unref(caps);
  return device;
}

// A microphone missing when the call starts is taken as soon as one is plugged in, and the
// others see the user talking only while sound really comes; one that goes away is marked
// failed again. Nothing is tried on the turns in between.
TEST(CallDevices, AMicrophonePluggedInDuringTheCallIsTakenAndTheFlagsFollow) {
  Talking f;  // GStreamer is up; the watch starts with the call's first turn
  gst_device_provider_register(nullptr, "chattestdevices", GST_RANK_PRIMARY,
                               chat_test_device_provider_get_type());
  auto row = [&] { return *f.member("c_standup", "u_me"); };
  std::optional<RankScope> no_microphone(std::in_place);
  no_microphone->demote_all(testing_gst::kAudioSources);
  for (int i = 0; i < 5; ++i) f.sync();
  EXPECT_TRUE(f.app.capture_failed);
  EXPECT_FALSE(f.sent(MediaKind::Microphone));
  EXPECT_FALSE(row().muted);  // as the user set it
  EXPECT_FALSE(row().talking);
  ASSERT_TRUE(f.app.device_watch);
  ASSERT_NE(g_running_provider.load(), nullptr) << "the watch started no provider";

  // Plugged in.
  no_microphone.reset();
  GstDevice* mic = test_microphone();
  gst_device_provider_device_add(g_running_provider, mic);
  bool sending = false;
  for (int i = 0; i < 1000 && !sending; ++i) {
    f.sync();
    sending = f.sent(MediaKind::Microphone);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sending);
  EXPECT_FALSE(f.app.capture_failed);
  f.sync();
  EXPECT_TRUE(row().talking);
  EXPECT_FALSE(call_notice(f.app));

  // Pulled out: its pipeline fails, and no other microphone is there.
  no_microphone.emplace();
  no_microphone->demote_all(testing_gst::kAudioSources);
  ASSERT_TRUE(f.app.mic_capture);
  testing_gst::post_device_error(f.app.mic_capture->launched.pipeline.get());
  gst_device_provider_device_remove(g_running_provider, mic);
  for (int i = 0; i < 5; ++i) f.sync();
  EXPECT_TRUE(f.app.capture_failed);
  EXPECT_FALSE(f.app.mic_capture);
  EXPECT_FALSE(row().talking);
  EXPECT_EQ(call_notice(f.app), "Microphone unavailable · leave and rejoin to try again");

  // Leaving stops the watch with the call.
  f.app.clear_call();
  f.sync();
  EXPECT_FALSE(f.app.device_watch);
  EXPECT_EQ(g_running_provider.load(), nullptr);
}

// With the automatic elements choosing among the machine's real devices (none, on a machine
// without sound), joining and sitting in a call prints nothing of the libraries' own on stderr:
// the call panel says what is missing.
TEST(CallDevices, ProbingRealDevicesKeepsStderrQuiet) {
  CallFixture f;
  RankScope ranks;  // the test sources and the fake sink back to their own ranks
  for (const char* name : {"audiotestsrc", "videotestsrc", "fakeaudiosink"}) ranks.set(name, 0);
  f.app.call_flags.muted = false;
  f.app.call_flags.audio_only = false;
  std::fflush(stderr);
  const int saved = dup(2);
  std::FILE* capture = std::tmpfile();
  ASSERT_TRUE(capture);
  dup2(fileno(capture), 2);
  join_voice_channel(f.app, f.state, "c_standup");
  for (int i = 0; i < 10; ++i) f.sync();
  f.app.clear_call();
  f.sync();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string printed;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) printed.push_back(static_cast<char>(c));
  std::fclose(capture);
  EXPECT_EQ(printed, "");
}

// Between frames the pump alone runs; it asks for a frame only when the call shows something new.
TEST(CallDevices, ThePumpAsksForAFrameOnlyForWhatTheCallShows) {
  CallFixture f;
  RecordingTransport& rec = f.record();
  f.app.call_flags.muted = true;
  f.app.call_flags.audio_only = true;
  join_voice_channel(f.app, f.state, "c_standup");
  f.sync();
  // Muted, camera off, nothing arriving: nothing to paint, however often it runs.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.app.pump(f.state));
  // Sound arriving plays but shows nothing.
  auto sound = opus_packets(2);
  ASSERT_FALSE(sound.empty());
  rec.incoming = {frame_from("u_mara", MediaKind::Microphone, 1, sound[0])};
  EXPECT_FALSE(f.app.pump(f.state));
  EXPECT_TRUE(f.app.playback);

  // What the pump itself finds out is a change: a device failing, the camera starting (its self
  // view replaces the camera-off tile), each new picture of the self view, the call's end.
  testing_gst::post_device_error(f.app.playback->pipeline().get());
  EXPECT_TRUE(f.app.pump(f.state));
  EXPECT_TRUE(f.app.playback_failed);
  EXPECT_FALSE(f.app.pump(f.state));
  f.app.call_flags.audio_only = false;
  EXPECT_TRUE(f.app.pump(f.state));
  ASSERT_TRUE(f.app.call_video);
  bool picture_changed = false;
  for (int i = 0; i < 300 && !picture_changed; ++i) {
    const std::size_t fed = f.app.call_video->frames_fed();
    const bool changed = f.app.pump(f.state);
    if (f.app.call_video->frames_fed() > fed) picture_changed = changed;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(picture_changed);
  f.app.clear_call();
  EXPECT_TRUE(f.app.pump(f.state));
  EXPECT_FALSE(f.app.pump(f.state));
}

}  // namespace
}  // namespace chat
