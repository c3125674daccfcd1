// Two members in one call, each app with its own workspace document and its own QUIC endpoint
// on loopback. They learn each other's call records the way a merged document would bring them,
// then every turn of sync moves real media: live test sources, Opus, H.264 and QUIC.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "actions/dispatch.hpp"
#include "app/input/app_resources.hpp"
#include "call_fixture.hpp"
#include "quic_transport/quic_transport.hpp"
#include "vesk_ui/host/ports.hpp"
#include "vesk_ui/palette/runner.hpp"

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

// The roads by which the local user's call can be changed. Each runs one of "join", "mute",
// "unmute", "deafen" and "leave" for the call of c_huddle; false when the road has no such
// command (the host only ever asks to leave).
struct Road {
  const char* name;
  bool (*run)(Member& m, std::string_view what);
};

// The call resource's spec with that id, as the palette and the desktop search find it.
std::optional<vesk_actions::ActionSpec> call_spec(Member& m, std::string_view id) {
  auto resource = resolve_app_resource(m.app, m.state, "chat.call:c_huddle");
  if (!resource) return std::nullopt;
  const auto* spec = resource->find_action(id);
  if (!spec) return std::nullopt;
  return *spec;
}

bool by_window(Member& m, std::string_view what) {
  if (what == "join") join_voice_channel(m.app, m.state, "c_huddle");
  if (what == "mute" || what == "unmute") run_call_command(m.app, m.state, ui_target::CallMute{});
  if (what == "deafen") run_call_command(m.app, m.state, ui_target::CallDeafen{});
  if (what == "leave") run_call_command(m.app, m.state, ui_target::CallLeave{});
  return true;
}

bool by_palette(Member& m, std::string_view what) {
  auto spec = call_spec(m, what);
  EXPECT_TRUE(spec) << what;
  if (!spec) return false;
  auto answer = vesk_ui::palette::run_action_spec(
      m.app, m.state, {"chat.call:c_huddle", "chat.call", "Call"}, *spec);
  EXPECT_EQ(answer.kind, vesk_ui::palette::RunAnswer::Kind::Handled) << answer.text;
  return true;
}

// The spec's payload decoded by the registered "chat.action" decoder and applied by the executor.
bool by_executor(Member& m, std::string_view what) {
  auto spec = call_spec(m, what);
  EXPECT_TRUE(spec) << what;
  if (!spec) return false;
  auto payload = spec->payload();
  EXPECT_TRUE(payload);
  vesk_actions::ActionRegistry registry;
  register_chat_action_kind(registry, m.app.asker());
  auto typed = registry.decode(payload->kind, payload->payload);
  EXPECT_TRUE(typed);
  vesk_actions::LocalTransport transport;
  const auto& actor = m.state.actor_id();
  EXPECT_TRUE(vesk_actions::dispatch_by(m.state.document(), **typed, *payload, transport,
                                        actor.bytes()));
  return true;
}

bool by_host(Member& m, std::string_view what) {
  namespace hm = vesk_ui::host_messages;
  if (what != "leave") return false;
  m.app.receive_host_message(hm::HostMessage{hm::SessionEvent{0, std::string("s1")}});
  m.app.receive_host_message(hm::HostMessage{hm::ContinuationMessage{hm::continuation::Leave{"s1"}}});
  return true;
}

// Whatever road changes the local user's own call, the running call follows it and the
// document shows the same; a peer writing this user's flags changes nothing.
TEST(TwoMemberCall, EveryRoadToTheLocalCallMovesTheMediaAndTheDocumentAlike) {
  Member a("u_alice"), b("u_bob");
  vesk_actions::ActionRegistry registry;  // the palette decodes with the app's decoders
  register_chat_action_kind(registry, a.app.asker());
  a.state.set_action_registry(&registry);
  a.app.call_flags.audio_only = b.app.call_flags.audio_only = true;  // sound only: faster turns
  join_voice_channel(a.app, a.state, "c_huddle");
  join_voice_channel(b.app, b.state, "c_huddle");
  a.learn(b, "c_huddle");
  b.learn(a, "c_huddle");

  auto heard_from_a = [&] { return b.app.last_sequence[{"u_alice", MediaKind::Microphone}]; };
  auto a_row = [&] { return a.member("c_huddle", "u_alice"); };
  auto idle = [&](std::chrono::milliseconds d) { run_turns(a, b, [] { return false; }, d); };
  // A sends sound that B hears, and A plays what B sends.
  auto flowing = [&] {
    const auto from = heard_from_a();
    const auto played = a.app.playback ? a.app.playback->running_millis() : 0;
    return run_turns(a, b, [&] {
      return heard_from_a() > from + 10 && a.app.playback &&
             a.app.playback->running_millis() > played + 200;
    });
  };
  // Over some turns A sends no sound: B's record of it stands still.
  auto silent = [&] {
    idle(200ms);  // what was on its way arrives
    const auto sent = a.net->sent[0];
    const auto heard = heard_from_a();
    idle(500ms);
    return a.net->sent[0] == sent && heard_from_a() == heard && !a.app.mic_capture;
  };

  const Road roads[] = {{"window", by_window},
                        {"palette", by_palette},
                        {"executor", by_executor},
                        {"host", by_host}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(a.app.call_flags.in_call);
    ASSERT_TRUE(flowing());

    if (road.run(a, "mute")) {
      a.sync();
      EXPECT_TRUE(a.app.call_flags.muted);
      EXPECT_TRUE(silent());
      ASSERT_TRUE(a_row());
      EXPECT_TRUE(a_row()->muted);
      EXPECT_FALSE(a_row()->talking);

      // B's document write of A's flags, merged into A's document, changes nothing at A.
      automerge::Document peer = a.doc().fork();
      doc_set_call_state(peer, "c_huddle", "u_alice", true, false, false, true);
      ASSERT_TRUE(a.doc().merge(peer));
      EXPECT_FALSE(a_row()->muted);  // the document took the write...
      EXPECT_TRUE(silent());         // ...the microphone did not
      EXPECT_TRUE(a.app.call_flags.muted);
      EXPECT_TRUE(a_row()->muted);  // and A put the truth back for the others
      EXPECT_FALSE(a_row()->talking);
    }
    if (road.run(a, "unmute")) {
      a.sync();
      EXPECT_FALSE(a.app.call_flags.muted);
      EXPECT_TRUE(flowing());
      EXPECT_FALSE(a_row()->muted);
      EXPECT_TRUE(a_row()->talking);
    }
    if (road.run(a, "deafen")) {
      a.sync();
      EXPECT_TRUE(a.app.call_flags.deafened && a.app.call_flags.muted);
      const auto b_sent = b.net->sent[0];
      EXPECT_TRUE(silent());
      EXPECT_GT(b.net->sent[0], b_sent + 10);  // B kept talking...
      EXPECT_FALSE(a.app.playback);            // ...and nothing of it was played at A
      EXPECT_TRUE(a_row()->deafened && a_row()->muted);
      by_window(a, "unmute");  // unmuting undeafens
    }
    // Leaving ends everything; the road's own join (the window's for the host) brings it back.
    ASSERT_TRUE(road.run(a, "leave"));
    a.sync();
    EXPECT_FALSE(a.app.call_flags.in_call);
    EXPECT_FALSE(a_row());
    EXPECT_TRUE(silent());
    EXPECT_FALSE(a.app.playback);
    if (!road.run(a, "join")) by_window(a, "join");
    a.sync();
    EXPECT_TRUE(a.app.call_flags.in_call);
    ASSERT_TRUE(a_row());
    EXPECT_TRUE(a_row()->ticket);
  }
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// The palette's "Share screen" runs the window's own control: the desktop is asked for a stream,
// and the document says what really runs, also when the desktop says no; "Stop sharing" ends
// it.
TEST(TwoMemberCall, ThePaletteSharesAndStopsTheScreenAsTheWindowsControlDoes) {
  Member a("u_alice");
  vesk_actions::ActionRegistry registry;
  register_chat_action_kind(registry, a.app.asker());
  a.state.set_action_registry(&registry);
  a.app.call_flags.audio_only = true;
  join_voice_channel(a.app, a.state, "c_huddle");
  auto a_row = [&] { return a.member("c_huddle", "u_alice"); };

  // Refused by the desktop: asked once, nothing shared, and the document says so.
  ASSERT_TRUE(by_palette(a, "share-screen"));
  a.sync();
  EXPECT_EQ(a.screen->requests, 1);
  EXPECT_FALSE(a.app.call_flags.sharing);
  EXPECT_FALSE(a_row()->sharing);

  a.screen->answer = ScreenStream{42, 1280, 960};
  ASSERT_TRUE(by_palette(a, "share-screen"));
  a.sync();
  EXPECT_EQ(a.screen->requests, 2);
  EXPECT_TRUE(a.app.call_flags.sharing);
  EXPECT_TRUE(a_row()->sharing);
  EXPECT_FALSE(call_spec(a, "share-screen"));
  ASSERT_TRUE(call_spec(a, "stop-sharing"));
  EXPECT_EQ(call_spec(a, "stop-sharing")->title(), "Stop sharing");

  ASSERT_TRUE(by_palette(a, "stop-sharing"));
  a.sync();
  EXPECT_FALSE(a.app.call_flags.sharing);
  EXPECT_FALSE(a_row()->sharing);
  EXPECT_EQ(a.screen->requests, 2);  // stopping asks nothing
}

}  // namespace
}  // namespace chat
