// The media pump: release out of a call, capture and send, the receiving rules, the send limits.
#include <gtest/gtest.h>

#include <limits>

#include "call_fixture.hpp"
#include "p2p/addr.hpp"

namespace chat {
namespace {

using testing::CallFixture;
using testing::frame_from;
using testing::RecordingTransport;

// In a call, with a recording transport and only what a case switches on.
struct InCall : CallFixture {
  // Set by record() in the constructor, before joining, so every frame of the call goes through
  // it.
  RecordingTransport& rec;
  // Muted and audio only, so nothing is captured until a case turns something on.
  InCall() : rec(record()) {
    app.call_flags.muted = true;
    app.call_flags.audio_only = true;
    join_voice_channel(app, state, "c_standup");
  }
  // Playback pushes so far: each received microphone frame played advances it by 20 ms.
  std::uint64_t played() const { return app.playback ? app.playback->running_millis() / 20 : 0; }
};

// Each turn outside a call clears the status, images, order records and send counter, and releases
// every device.
TEST(MediaPump, OutOfACallEveryTurnReleasesEverything) {
  CallFixture f;
  f.app.call_status = "x";
  f.app.camera_images["u_mara"] = RgbaImage{{1, 2, 3, 4}, 1, 1, {}};
  f.app.screen_images["u_mara"] = RgbaImage{{1, 2, 3, 4}, 1, 1, {}};
  f.app.send_counter = 7;
  f.app.last_sequence[{"u_mara", MediaKind::Camera}] = 3;
  for (int turn = 0; turn < 2; ++turn) {
    f.sync();
    EXPECT_FALSE(f.app.call_status);
    EXPECT_TRUE(f.app.camera_images.empty() && f.app.screen_images.empty());
    EXPECT_TRUE(f.app.last_sequence.empty());
    EXPECT_EQ(f.app.send_counter, 0u);
    EXPECT_FALSE(f.app.mic_capture || f.app.playback || f.app.camera_capture);
    // Gives the second turn a non-zero counter, showing the clearing repeats on every turn and not
    // just once.
    f.app.send_counter = 5;
  }
}

// Capture follows the flags turn by turn.
TEST(MediaPump, MuteStopsTheMicrophoneAndUnmuteStartsItOnTheNextTurn) {
  InCall f;
  f.sync();
  EXPECT_FALSE(f.app.mic_capture);
  f.app.call_flags.muted = false;
  f.sync();
  EXPECT_TRUE(f.app.mic_capture);
  f.app.call_flags.muted = true;
  f.sync();
  EXPECT_FALSE(f.app.mic_capture);
  // Deafened or without permission it stays off too.
  f.app.call_flags = CallFlags{true, false, false, false, true, true, false};
  f.sync();
  EXPECT_FALSE(f.app.mic_capture);
  f.app.call_flags.deafened = false;
  f.deny_writes();
  f.sync();
  EXPECT_FALSE(f.app.mic_capture);
}

// Sequence i carries media_timestamp(i, 20). Example: i = 9 is 180 ms, which is 0 s and
// 180,000,000 ns.
TEST(MediaPump, SentFramesCountFromZeroAtTwentyMillisecondsEach) {
  InCall f;
  f.app.call_flags.muted = false;
  // Waits at most 200 turns, 10 ms apart, for ten frames.
  for (int i = 0; i < 200 && f.rec.sent.size() < 10; ++i) {
    f.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(f.rec.sent.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const MediaFrame& fr = f.rec.sent[i];
    EXPECT_EQ(fr.label, "u_me");
    EXPECT_EQ(fr.kind, MediaKind::Microphone);
    EXPECT_EQ(fr.sequence, i);
    EXPECT_EQ(fr.timestamp, media_timestamp(i, 20));
    EXPECT_FALSE(fr.payload.empty());
  }
  EXPECT_EQ(f.rec.sent[0].timestamp, MediaTimestamp{});
  // 9 × 20 ms = 180 ms, under one second, so the seconds part stays 0.
  EXPECT_EQ(f.rec.sent[9].timestamp, (MediaTimestamp{0, 180'000'000}));
}

// The camera brings the self view with it. Each encoded unit is both sent and fed to the self
// view.
TEST(MediaPump, CameraPicturesAreEncodedSentAndShownAsTheSelfView) {
  InCall f;
  EXPECT_FALSE(f.app.call_video);  // audio only: no camera, no self view
  f.app.call_flags.audio_only = false;
  f.sync();
  ASSERT_TRUE(f.app.camera_capture);
  ASSERT_TRUE(f.app.call_video);  // the player comes with the camera, before its first picture
  for (int i = 0; i < 300 && f.rec.sent.empty(); ++i) {
    f.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(f.rec.sent.empty());
  EXPECT_EQ(f.rec.sent[0].kind, MediaKind::Camera);
  EXPECT_EQ(f.rec.sent[0].timestamp, MediaTimestamp{});
  // Every unit sent was fed to the self view, which decoded the camera's picture.
  EXPECT_EQ(f.app.call_video->frames_fed(), f.rec.sent.size());
  ASSERT_TRUE(f.app.call_video->has_picture());
  EXPECT_EQ(f.app.call_video->picture().width(), 640u);
  EXPECT_EQ(f.app.call_video->picture().height(), 480u);
  // Audio only stops the camera and drops the self view on the next turn.
  f.app.call_flags.audio_only = true;
  f.sync();
  // Audio only also drops the encoder, not just the capture and the self view.
  EXPECT_FALSE(f.app.camera_capture || f.app.camera_encoder || f.app.call_video);
  // Back on, then out of the call: leaving releases the self view with everything else.
  f.app.call_flags.audio_only = false;
  f.sync();
  EXPECT_TRUE(f.app.call_video);
  f.app.clear_call();
  f.sync();
  EXPECT_FALSE(f.app.camera_capture || f.app.call_video);
}

// Each (label, kind) pair keeps the last sequence played; only frames newer than it play.
TEST(MediaPump, OrderCheckPerSenderAndKind) {
  InCall f;
  auto mic = [](std::uint64_t seq) { return frame_from("u_mara", MediaKind::Microphone, seq); };
  // 5, 4, 5, 6 play as 5 and 6.
  f.rec.incoming = {mic(5), mic(4), mic(5), mic(6)};
  f.sync();
  EXPECT_EQ(f.played(), 2u);
  EXPECT_EQ((f.app.last_sequence[{"u_mara", MediaKind::Microphone}]), 6u);
  // A fresh start (sequence 0, time 0) is always taken and resets the record.
  f.rec.incoming = {mic(0), mic(1)};
  f.sync();
  EXPECT_EQ(f.played(), 4u);
  EXPECT_EQ((f.app.last_sequence[{"u_mara", MediaKind::Microphone}]), 1u);
  // Sequence 0 with a non-zero time is an ordinary, old frame.
  MediaFrame stale = mic(0);
  // 1,000,000 ns is 1 ms, so this is not a fresh start. 0 is older than the recorded 1 and is
  // dropped.
  stale.timestamp = {0, 1'000'000};
  f.rec.incoming = {stale};
  f.sync();
  EXPECT_EQ(f.played(), 4u);
  // Own frames are dropped; another member's record is separate.
  f.rec.incoming = {frame_from("u_me", MediaKind::Microphone, 9),
                    frame_from("u_theo", MediaKind::Microphone, 1)};
  // Frames under the own label never play or make a record. The other member's sequence 1 plays
  // against its own empty record, bringing the count to 5.
  f.sync();
  EXPECT_EQ(f.played(), 5u);
  EXPECT_FALSE(f.app.last_sequence.contains({"u_me", MediaKind::Microphone}));
}

// Deafened, nothing plays and playback is not even created, yet the record still moves to 3. After
// undeafening, 3 is a repeat and only 4 plays.
TEST(MediaPump, DeafenedDropsSoundButAdvancesTheRecord) {
  InCall f;
  f.app.call_flags.deafened = true;
  f.rec.incoming = {frame_from("u_mara", MediaKind::Microphone, 3)};
  f.sync();
  EXPECT_FALSE(f.app.playback);
  EXPECT_EQ((f.app.last_sequence[{"u_mara", MediaKind::Microphone}]), 3u);
  f.app.call_flags.deafened = false;
  f.rec.incoming = {frame_from("u_mara", MediaKind::Microphone, 3),
                    frame_from("u_mara", MediaKind::Microphone, 4)};
  f.sync();
  EXPECT_EQ(f.played(), 1u);
}

// Every camera frame from one sender goes through one decoder, and screen frames go through one
// receiver. A later camera frame with a short payload adds no decoder and leaves the 64×48 picture
// in place, but its sequence still counts.
TEST(MediaPump, OneDecoderAndOneReceiverPerSender) {
  InCall f;
  auto encoder = vesk_callstream::encoder::H264Encoder::create(64, 48, 30);
  ASSERT_TRUE(encoder);
  // 64 × 48 pixels at 4 bytes each is 12,288 bytes, all set to 200.
  std::vector<std::uint8_t> rgba(64 * 48 * 4, 200);
  auto unit = encoder->encode(rgba);
  // Both layers of the result must hold a value for there to be a unit to send.
  ASSERT_TRUE(unit && *unit);
  f.rec.incoming = {frame_from("u_mara", MediaKind::Camera, 1, **unit),
                    frame_from("u_mara", MediaKind::ScreenSharing, 1, **unit),
                    frame_from("u_mara", MediaKind::Camera, 2, {0, 0, 0, 1, 9})};
  f.sync();
  EXPECT_EQ(f.app.camera_decoders.size(), 1u);
  EXPECT_EQ(f.app.screen_receivers.size(), 1u);
  ASSERT_TRUE(f.app.camera_images.contains("u_mara"));
  EXPECT_EQ(f.app.camera_images["u_mara"].width, 64u);
  EXPECT_EQ(f.app.camera_images["u_mara"].height, 48u);
  EXPECT_EQ(f.app.camera_images["u_mara"].pixels.size(), 64u * 48 * 4);
  ASSERT_TRUE(f.app.screen_images.contains("u_mara"));
  EXPECT_EQ((f.app.last_sequence[{"u_mara", MediaKind::Camera}]), 2u);
  EXPECT_EQ((f.app.last_sequence[{"u_mara", MediaKind::ScreenSharing}]), 1u);
}

// Produces a ticket whose public key is 32 copies of fill, with no other address given.
std::string key_ticket(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  p2p::EndpointAddr addr{p2p::PublicKey(bytes), {}};
  return addr.to_json();
}

// A label is only a claim: over the network it must come from the key of the member's ticket.
TEST(MediaPump, FramesMustComeFromTheKeyTheLabelledMemberPublished) {
  const std::string mara_key = p2p::PublicKey(std::array<std::uint8_t, 32>{}).to_string();
  struct Case {
    const char* name;
    const char* label;
    std::string sender_key;
    bool played;
  };
  // The key of 32 ones matches u_theo's published ticket. Nobody publishes the key of 32 twos.
  std::array<std::uint8_t, 32> ones{};
  ones.fill(1);
  std::array<std::uint8_t, 32> twos{};
  twos.fill(2);
  const std::string theo_key = p2p::PublicKey(ones).to_string();
  const std::string stranger = p2p::PublicKey(twos).to_string();
  const Case cases[] = {
      {"member's own key", "u_theo", theo_key, true},
      {"another member's key", "u_mara", theo_key, false},
      {"a key no member published", "u_theo", stranger, false},
      {"a label that is no member", "u_nobody", theo_key, false},
      {"a member without a key-bearing ticket", "u_priya", theo_key, false},
      {"looped back, no key", "u_mara", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InCall f;
    // u_priya's ticket carries no key, so frames under that label cannot be matched to a key.
    doc_join_call(f.doc(), "c_standup", "u_theo");
    doc_set_call_ticket(f.doc(), "c_standup", "u_theo", key_ticket(1));
    doc_join_call(f.doc(), "c_standup", "u_mara");
    doc_set_call_ticket(f.doc(), "c_standup", "u_mara", key_ticket(0));
    doc_join_call(f.doc(), "c_standup", "u_priya");
    doc_set_call_ticket(f.doc(), "c_standup", "u_priya", "sim://local");
    MediaFrame fr = frame_from(c.label, MediaKind::Microphone, 4);
    fr.sender_key = c.sender_key;
    f.rec.incoming = {fr};
    f.sync();
    // A frame that plays pushes exactly once; a refused one pushes nothing.
    EXPECT_EQ(f.played(), c.played ? 1u : 0u);
    // A refused frame leaves no trace in the order record either.
    EXPECT_EQ(f.app.last_sequence.contains({c.label, MediaKind::Microphone}), c.played);
  }
}

// One byte over the limit refuses the frame, stops that kind, withdraws its publication and leaves
// the counter alone. A frame exactly at the limit is still sent.
TEST(MediaPump, OversizedFramesStopTheirMediaWithANotice) {
  struct Case {
    MediaKind kind;
    const char* notice;
  };
  const Case cases[] = {
      {MediaKind::Microphone,
       "Microphone stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte media limit"},
      {MediaKind::Camera,
       "Camera stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte media limit"},
      {MediaKind::ScreenSharing,
       "Screen sharing stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 byte media "
       "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    InCall f;
    f.app.call_flags.muted = false;
    f.app.call_flags.audio_only = false;
    // Only the screen case shares, so only it has a screen stream to stop.
    f.app.call_flags.sharing = c.kind == MediaKind::ScreenSharing;
    publish_screen_share(f.app, f.state);
    f.sync();  // starts the microphone and camera
    // Publishing the kind first makes its withdrawal visible in the published records.
    f.app.media_transport->publish(c.kind);
    // The counter stays at 4, which shows that a refused frame uses up no sequence.
    f.app.send_counter = 4;
    // kMaxMediaPayloadBytes + 1 is 2,097,153, the size named in each notice.
    bool sent = send_media_frame(f.app, "u_me", c.kind, 0, 0,
                                 std::vector<std::uint8_t>(kMaxMediaPayloadBytes + 1));
    EXPECT_FALSE(sent);
    EXPECT_EQ(f.app.call_status, c.notice);
    EXPECT_EQ(f.app.send_counter, 4u);
    // Nothing over the limit reaches the transport.
    EXPECT_TRUE(f.rec.sent.empty() || f.rec.sent.back().payload.size() <= kMaxMediaPayloadBytes);
    const auto& published = f.rec.records.published();
    EXPECT_EQ(std::count(published.begin(), published.end(), c.kind), 0);
    switch (c.kind) {
      case MediaKind::Microphone:
        EXPECT_FALSE(f.app.mic_capture);
        break;
      case MediaKind::Camera:
        EXPECT_FALSE(f.app.camera_capture || f.app.camera_encoder);
        // audio_only is still false, so the next turn starts the camera again.
        f.sync();  // restarted on the next turn
        EXPECT_TRUE(f.app.camera_capture);
        break;
      case MediaKind::ScreenSharing:
        EXPECT_FALSE(f.app.call_flags.sharing);
        // Sharing is switched off and its publication is left pending. The next turn dispatches
        // "Stop presenting".
        EXPECT_TRUE(f.app.publish_share_pending);
        f.begin();
        f.sync();  // publishes the sharing flag as false
        EXPECT_FALSE(f.app.publish_share_pending);
        EXPECT_EQ(f.dispatched(), std::vector<std::string>{"Stop presenting"});
        break;
    }
    // A frame at the limit goes out.
    EXPECT_TRUE(send_media_frame(f.app, "u_me", c.kind, 0, 0,
                                 std::vector<std::uint8_t>(kMaxMediaPayloadBytes)));
  }
}

// Once the counter reaches its maximum, every send is refused with the same notice and everything
// published is withdrawn. Only leaving resets the counter and the notice.
TEST(MediaPump, TheSequenceLimitStopsAllMediaUntilTheCallIsLeft) {
  InCall f;
  f.app.call_flags.sharing = true;
  for (MediaKind k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenSharing})
    f.app.media_transport->publish(k);
  f.app.send_counter = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(send_media_frame(f.app, "u_me", MediaKind::Microphone, 0, 0, {1}));
    EXPECT_EQ(f.app.call_status,
              "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.");
  }
  EXPECT_TRUE(f.rec.records.published().empty());
  EXPECT_FALSE(f.app.call_flags.sharing);
  EXPECT_TRUE(f.app.publish_share_pending);
  EXPECT_TRUE(f.rec.sent.empty());
  // Leaving, then one turn, clears the counter and the status.
  run_call_command(f.app, f.state, ui_target::CallLeave{});
  f.sync();
  EXPECT_EQ(f.app.send_counter, 0u);
  EXPECT_FALSE(f.app.call_status);
}

// Trace: 31 × 33 = 1023 ms, which is 1 s and 23,000,000 ns. For max/2 × 20, the product does not
// fit in 64 bits, so the result saturates at max milliseconds, split into max/1000 seconds and 615
// ms in nanoseconds.
TEST(MediaPump, TimeStampsSaturate) {
  EXPECT_EQ(media_timestamp(0, 33), MediaTimestamp{});
  EXPECT_EQ(media_timestamp(31, 33), (MediaTimestamp{1, 23'000'000}));
  auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(media_timestamp(max / 2, 20),
            (MediaTimestamp{max / 1000, static_cast<std::uint32_t>((max % 1000) * 1'000'000)}));
}

}  // namespace
}  // namespace chat
