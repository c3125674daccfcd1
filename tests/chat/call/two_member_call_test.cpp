// Two members in one call, each app with its own workspace document and its own QUIC endpoint
// on loopback. They learn each other's call records the way a merged document would bring them,
// then every turn of sync moves real media: live test sources, Opus, H.264 and QUIC.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "call_fixture.hpp"
#include "quic_transport/quic_transport.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::CallFixture;

// Forwards to the QUIC transport and counts what passes, by kind and by sending key.
class CountingTransport : public MediaTransport {
 public:
  explicit CountingTransport(std::unique_ptr<QuicMediaTransport> inner) : inner_(std::move(inner)) {}
  bool is_networked() const override { return inner_->is_networked(); }
  std::optional<std::string> ticket() const override { return inner_->ticket(); }
  bool connect(const std::string& ticket) override { return inner_->connect(ticket); }
  void publish(MediaKind kind) override { inner_->publish(kind); }
  void unpublish(MediaKind kind) override { inner_->unpublish(kind); }
  void add_peer(CallPeer peer) override { inner_->add_peer(std::move(peer)); }
  void set_call_tickets(std::vector<std::string> tickets) override {
    inner_->set_call_tickets(std::move(tickets));
  }
  bool send(MediaFrame frame) override {
    ++sent[static_cast<int>(frame.kind)];
    return inner_->send(std::move(frame));
  }
  std::vector<MediaFrame> poll() override {
    auto frames = inner_->poll();
    for (const auto& f : frames) ++polled_from[f.sender_key];
    return frames;
  }
  std::string key() const { return inner_->key().to_string(); }

  std::array<std::uint64_t, 3> sent{};
  std::map<std::string, std::uint64_t> polled_from;

 private:
  std::unique_ptr<QuicMediaTransport> inner_;
};

struct Member : CallFixture {
  CountingTransport* net = nullptr;
  Member(std::string id) {
    app.local_identity = LocalIdentity{id, id, "XX", 1};
    auto quic = QuicMediaTransport::start();
    EXPECT_TRUE(quic.has_value());
    auto counting = std::make_unique<CountingTransport>(std::move(*quic));
    net = counting.get();
    app.media_transport = std::move(counting);
  }
  // What the other member's document says about its call, brought into this one.
  void learn(Member& other, std::string_view channel) {
    auto row = other.member(channel, other.app.local_identity.id);
    ASSERT_TRUE(row && row->ticket);
    doc_join_call(doc(), channel, other.app.local_identity.id);
    doc_set_call_ticket(doc(), channel, other.app.local_identity.id, *row->ticket);
    doc_set_call_state(doc(), channel, other.app.local_identity.id, row->talking, row->muted,
                       row->deafened, row->audio_only);
  }
};

// Counts the buffers that reach the fake audio sink inside a playback pipeline.
struct SinkCounter {
  std::atomic<int> buffers{0};
  bool attach(GstElement* pipeline) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool found = false;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "fakeaudiosink") {
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer self) {
              static_cast<SinkCounter*>(self)->buffers++;
              return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(pad);
        found = true;
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  }
};

// Luma PSNR (BT.601 weights), as codecs are measured, leaving out the test pattern's noise block
// (bottom right), which changes from picture to picture.
double psnr_without_noise(const RgbaImage& a, const std::vector<std::uint8_t>& b) {
  auto luma = [](const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
  double sum = 0;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      if (x >= a.width * 3 / 4 && y >= a.height * 3 / 4) continue;
      std::size_t i = (std::size_t(y) * a.width + x) * 4;
      double d = luma(&a.pixels[i]) - luma(&b[i]);
      sum += d * d;
      ++n;
    }
  double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

template <class Done>
bool run_turns(Member& a, Member& b, Done done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    a.sync();
    b.sync();
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TwoMemberCall, MediaFlowsBothWaysThroughRealPartsAndOnlyFromTheListedKey) {
  Member a("u_alice"), b("u_bob");
  b.app.call_flags.muted = true;  // B listens and watches
  b.app.call_flags.audio_only = true;
  join_voice_channel(a.app, a.state, "c_huddle");
  join_voice_channel(b.app, b.state, "c_huddle");
  a.learn(b, "c_huddle");
  b.learn(a, "c_huddle");

  // A's sound reaches B's playback, A's camera B's picture slot.
  SinkCounter played;
  bool attached = false;
  ASSERT_TRUE(run_turns(a, b, [&] {
    if (b.app.playback && !attached) attached = played.attach(b.app.playback->pipeline().get());
    return attached && played.buffers >= 5 && b.app.camera_images.contains("u_alice");
  })) << "played " << played.buffers << ", sent " << a.net->sent[0] << " sound and "
      << a.net->sent[1] << " camera frames";
  EXPECT_GT(b.net->polled_from[a.net->key()], 0u);

  // The picture is A's camera picture: same size, and close to what the source shows.
  const RgbaImage& seen = b.app.camera_images["u_alice"];
  ASSERT_EQ(seen.width, kCameraWidth);
  ASSERT_EQ(seen.height, kCameraHeight);
  auto source = start_camera_capture(kCameraWidth, kCameraHeight);
  ASSERT_TRUE(source);
  std::optional<std::vector<std::uint8_t>> reference;
  for (int i = 0; i < 300 && !reference; ++i) {
    std::this_thread::sleep_for(10ms);
    reference = pull_latest_frame(*source);
  }
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->size(), seen.pixels.size());
  const double psnr = psnr_without_noise(seen, *reference);
  EXPECT_GE(psnr, 30.0);
  RecordProperty("luma_psnr_db", std::to_string(psnr));
  std::printf("luma PSNR of the received picture: %.1f dB\n", psnr);

  // Mute stops A's sound within a turn.
  run_call_command(a.app, a.state, ui_target::CallMute{});
  a.sync();
  EXPECT_FALSE(a.app.mic_capture);
  const auto sound_sent = a.net->sent[0];
  run_turns(a, b, [] { return false; }, 300ms);
  EXPECT_EQ(a.net->sent[0], sound_sent);
  const auto heard = (b.app.last_sequence[{"u_alice", MediaKind::Microphone}]);

  // Two more endpoints speak as A: one that no member listed (its connection is refused), and
  // Carol, a listed member of the call whose connection proves her own key (her frames arrive).
  // B takes none of their frames for A's.
  auto stranger = QuicMediaTransport::start();
  auto carol = QuicMediaTransport::start();
  ASSERT_TRUE(stranger && carol);
  doc_join_call(b.doc(), "c_huddle", "u_carol");
  doc_set_call_ticket(b.doc(), "c_huddle", "u_carol", *(*carol)->ticket());
  b.sync();  // B now lets Carol's key in
  const std::string b_ticket = *b.app.media_transport->ticket();
  auto encoder = vesk_callstream::encoder::H264Encoder::create(64, 48, 30);
  ASSERT_TRUE(encoder);
  auto unit = encoder->encode(std::vector<std::uint8_t>(64 * 48 * 4, 90));
  ASSERT_TRUE(unit && *unit);
  const std::string carol_key = (*carol)->key().to_string();
  std::uint64_t impostor_sequence = 1'000'000;
  ASSERT_TRUE(run_turns(a, b, [&] {
    for (auto* t : {stranger->get(), carol->get()}) {
      t->connect(b_ticket);  // as a member's pump does every turn
      t->send(testing::frame_from("u_alice", MediaKind::Microphone, impostor_sequence));
      t->send(testing::frame_from("u_alice", MediaKind::Camera, impostor_sequence, **unit));
    }
    ++impostor_sequence;
    return b.net->polled_from[carol_key] >= 10;
  }));
  EXPECT_EQ(b.net->polled_from[(*stranger)->key().to_string()], 0u);
  EXPECT_EQ((b.app.last_sequence[{"u_alice", MediaKind::Microphone}]), heard);
  EXPECT_LT((b.app.last_sequence[{"u_alice", MediaKind::Camera}]), 1'000'000u);
  EXPECT_EQ(b.app.camera_images["u_alice"].width, kCameraWidth);

  // Leaving releases every pipeline and codec on the next turn.
  run_call_command(a.app, a.state, ui_target::CallLeave{});
  run_call_command(b.app, b.state, ui_target::CallLeave{});
  a.sync();
  b.sync();
  for (Member* m : {&a, &b}) {
    const ChatApp& app = m->app;
    EXPECT_FALSE(app.mic_capture || app.playback || app.camera_capture || app.screen_capture);
    EXPECT_FALSE(app.camera_encoder || app.screen_sender);
    EXPECT_TRUE(app.camera_decoders.empty() && app.screen_receivers.empty());
    EXPECT_TRUE(app.camera_images.empty() && app.screen_images.empty());
  }
}

}  // namespace
}  // namespace chat
