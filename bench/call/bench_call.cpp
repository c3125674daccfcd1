// Costs of a live call, with real parts: GStreamer's live test sources (silence at a
// microphone's pace, colour bars at 30 pictures a second), Opus, OpenH264 and QUIC on loopback.
//
//   in-call turn:  one sync of one member of a 4-member call, every camera on, turns paced at
//                  60 a second; against the 16.7 ms frame budget. The camera encoder's share is
//                  measured on its own (against the 33 ms camera interval) and taken out.
//   audio latency: from a packet reaching the capture's appsink to the peer pushing it into its
//                  playback, both members turning at 60 a second on their own threads.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/call/call.hpp"
#include "app/call/media_pump.hpp"
#include "app/turn/startup.hpp"
#include "common/ratio_reporter.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"
#include "quic_transport/quic_transport.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using namespace chat;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// One turn at 60 a second, 16,667 µs; both paced loops add it to a running deadline rather than
// sleeping it after each turn, so time spent inside a turn does not push later turns back.
constexpr auto kTurn = std::chrono::microseconds(16'667);
constexpr const char* kChannel = "c_huddle";

// Converts any steady_clock duration to fractional milliseconds, so 16'667 µs becomes 16.667.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value so the caller's order survives the sort; picks the nearest rank by
// rounding p×(n−1), so with 300 samples p 0.99 gives index 296, and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// One call participant with its own UI state, app and QUIC media transport; without a camera it
// joins audio-only, and if the transport cannot start the whole process aborts.
struct Member {
  vesk_ui::state::State state;
  ChatApp app = initial_app_state();
  Member(std::string id, bool camera) {
    app.local_identity = LocalIdentity{id, id, "XX", 1};
    app.call_flags.audio_only = !camera;
    auto quic = QuicMediaTransport::start();
    if (!quic) std::abort();
    app.media_transport = std::move(*quic);
    app.sync(state);  // seeds the demo workspaces
    join_voice_channel(app, state, kChannel);
  }
  // Writes the other member's membership and media ticket into this member's own document, which
  // is how this member finds the peer to send to and receive from.
  void learn(Member& other) {
    const std::string& id = other.app.local_identity.id;
    doc_join_call(state.document(), kChannel, id);
    doc_set_call_ticket(state.document(), kChannel, id, *other.app.media_transport->ticket());
  }
};

// Every ordered pair learns once, so four members make twelve learn calls; pointers are compared,
// so no member learns itself.
void meet(std::vector<std::unique_ptr<Member>>& members) {
  for (auto& a : members)
    for (auto& b : members)
      if (a != b) a->learn(*b);
}

// --- encoder anchor ------------------------------------------------------------------------------

double g_encode_ms = 0;

// Pulls 30 pictures from the live colour-bar source, polling every 5 ms, then encodes them in
// turn; main reads the mean time back as the per-picture encoder cost.
void BM_CameraEncode640x480(benchmark::State& st) {
  auto capture = start_camera_capture(kCameraWidth, kCameraHeight);
  if (!capture) return st.SkipWithError("no camera source");
  std::vector<std::vector<std::uint8_t>> pictures;
  while (pictures.size() < 30) {
    if (auto p = pull_latest_frame(*capture)) pictures.push_back(std::move(*p));
    std::this_thread::sleep_for(5ms);
  }
  auto encoder = vesk_callstream::encoder::H264Encoder::create(kCameraWidth, kCameraHeight, 30);
  if (!encoder) return st.SkipWithError("no encoder");
  std::size_t i = 0;
  for (auto _ : st) {
    auto unit = encoder->encode(pictures[i++ % pictures.size()]);
    benchmark::DoNotOptimize(unit);
  }
}
// The fixed iteration count puts "/iterations:150" in the benchmark's name, which main uses to
// look up its time.
BENCHMARK(BM_CameraEncode640x480)->Unit(benchmark::kMillisecond)->Iterations(150);

// --- one in-call turn ----------------------------------------------------------------------------

std::vector<double> g_turn_ms;
double g_encodes_per_turn = 0, g_decoded_per_turn = 0;

void BM_InCallTurn4Members(benchmark::State& st) {
  std::vector<std::unique_ptr<Member>> members;
  for (const char* id : {"u_a", "u_b", "u_c", "u_d"})
    members.push_back(std::make_unique<Member>(id, true));
  meet(members);
  Member& me = *members[0];
  me.app.call_video.emplace();  // its feed count is the number of camera units encoded
  // Warm up until every member's picture has reached the measured one.
  auto warm_end = Clock::now() + 20s;
  // Three pictures means one from each of the other three members; the loop gives up after 20 s.
  while (me.app.camera_images.size() < 3 && Clock::now() < warm_end) {
    for (auto& m : members) m->app.sync(m->state);
    std::this_thread::sleep_for(kTurn);
  }
  if (me.app.camera_images.size() < 3) return st.SkipWithError("pictures did not arrive");
  g_turn_ms.clear();
  // Taken after warm-up so the encodes made while warming are not counted.
  const std::size_t fed_before = me.app.call_video->frames_fed();
  std::uint64_t decoded = 0, turns = 0;
  auto next = Clock::now();
  for (auto _ : st) {
    // If a turn overran, the deadline is already past and sleep_until returns at once, so the pace
    // catches up instead of drifting.
    next += kTurn;
    std::this_thread::sleep_until(next);
    // The other members sync outside the timed part, so what they send is waiting when the
    // measured member turns.
    for (std::size_t i = 1; i < members.size(); ++i) members[i]->app.sync(members[i]->state);
    // A copy from before the turn; a picture counts as decoded when its label is new or its pixels
    // changed.
    auto images_before = me.app.camera_images;
    auto start = Clock::now();
    me.app.sync(me.state);
    auto took = Clock::now() - start;
    // With manual time only the measured member's sync counts, not the sleep or the other members'
    // turns.
    st.SetIterationTime(std::chrono::duration<double>(took).count());
    g_turn_ms.push_back(ms(took));
    for (const auto& [label, image] : me.app.camera_images) {
      auto it = images_before.find(label);
      if (it == images_before.end() || it->second.pixels != image.pixels) ++decoded;
    }
    ++turns;
  }
  // Camera units fed during the measured turns, over the turn count: 150 units over 300 turns
  // gives 0.5 a turn.
  const double encodes = double(me.app.call_video->frames_fed() - fed_before);
  g_encodes_per_turn = turns ? encodes / double(turns) : 0;
  g_decoded_per_turn = turns ? double(decoded) / double(turns) : 0;
}
BENCHMARK(BM_InCallTurn4Members)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// --- end-to-end audio latency --------------------------------------------------------------------

std::vector<double> g_latency_ms, g_sender_wait_ms;

// The probe runs on a GStreamer streaming thread, so the times it appends are guarded by the
// mutex; they stay in arrival order.
struct ArrivalLog {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
};

// Two audio-only members; the listener is muted so the only packets on the wire are the talker's.
void BM_AudioLatencyOverQuic(benchmark::State& st) {
  std::vector<std::unique_ptr<Member>> members;
  members.push_back(std::make_unique<Member>("u_talker", false));
  members.push_back(std::make_unique<Member>("u_listener", false));
  meet(members);
  Member& talker = *members[0];
  Member& listener = *members[1];
  listener.app.call_flags.muted = true;

  // The capture starts here rather than in the first turn, so that the probe sees its first packet.
  ArrivalLog arrivals;
  talker.app.mic_capture = start_audio_capture();
  if (!talker.app.mic_capture) return st.SkipWithError("no microphone source");
  // The probe sits on the appsink's sink pad and stamps every buffer as it reaches the appsink.
  GstPad* pad = gst_element_get_static_pad(talker.app.mic_capture->launched.sink.get(), "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer log) {
        auto* l = static_cast<ArrivalLog*>(log);
        std::lock_guard lock(l->mutex);
        l->at.push_back(Clock::now());
        return GST_PAD_PROBE_OK;
      },
      &arrivals, nullptr);
  // gst_element_get_static_pad returned a reference, released here; the probe stays installed on
  // the pad.
  gst_object_unref(pad);

  std::vector<Clock::time_point> pushed;       // by sequence, at the listener
  std::vector<Clock::time_point> sent_turn;    // by sequence, the talker's turn that sent it
  std::atomic<bool> stop{false};
  // The benchmark's argument is the run length in seconds (10 here).
  const auto run_for = std::chrono::seconds(st.range(0));
  std::mt19937 rng(7);
  // A fixed seed gives the same offset, between 0 and 16,666 µs, between the two members' turns on
  // every run.
  auto phase = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 16'666)(rng));

  for (auto _ : st) {
    std::thread talker_thread([&] {
      auto next = Clock::now();
      auto end = next + run_for;
      while (Clock::now() < end) {
        auto turn_start = Clock::now();
        auto before = talker.app.send_counter;
        talker.app.sync(talker.state);
        // Each packet sent in this turn is stamped with the turn's start, one entry per step of
        // send_counter, so the index matches the sequence.
        for (auto s = before; s < talker.app.send_counter; ++s) sent_turn.push_back(turn_start);
        next += kTurn;
        std::this_thread::sleep_until(next);
      }
      // Atomic because the listener loop on the benchmark thread reads it to know when to stop.
      stop = true;
    });
    std::this_thread::sleep_for(phase);
    auto next = Clock::now();
    while (!stop) {
      listener.app.sync(listener.state);
      auto now = Clock::now();
      // Each 20 ms of playback counts as one packet pushed: 1000 ms gives 50, so pushed grows to
      // 50 entries stamped with this turn's time.
      std::uint64_t played = listener.app.playback ? listener.app.playback->running_millis() / 20 : 0;
      while (pushed.size() < played) pushed.push_back(now);
      next += kTurn;
      std::this_thread::sleep_until(next);
    }
    talker_thread.join();
  }

  // Held to the end so the probe thread cannot append while the arrival times are read.
  std::lock_guard lock(arrivals.mutex);
  auto heard = listener.app.last_sequence.find({"u_talker", MediaKind::Microphone});
  // The last heard sequence plus one must equal the packets pushed, which holds only if sequences
  // start at 0 with none missing.
  if (heard == listener.app.last_sequence.end() || heard->second + 1 != pushed.size()) {
    st.SkipWithError("sequences did not line up: packets were lost or reordered");
    return;
  }
  // Entries are paired by index, and index i is sequence i; the shortest of the three lists bounds
  // the pairs.
  std::size_t n = std::min({pushed.size(), arrivals.at.size(), sent_turn.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // Latency runs from the appsink arrival to the listener's push; the sender wait is from
    // arrival to the talker turn that sent the packet.
    g_latency_ms.push_back(ms(pushed[i] - arrivals.at[i]));
    g_sender_wait_ms.push_back(ms(sent_turn[i] - arrivals.at[i]));
  }
  st.counters["packets"] = double(n);
}
BENCHMARK(BM_AudioLatencyOverQuic)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The live test sources stand in for microphone and camera, asked for by rank.
  setenv("GST_PLUGIN_FEATURE_RANK", "audiotestsrc:MAX,videotestsrc:MAX,fakeaudiosink:MAX", 1);
  gst_init(nullptr, nullptr);
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;

  const double budget = 1000.0 / 60.0;
  // If the encoder benchmark is missing from the report, g_encode_ms stays 0 and the headroom
  // prints as 0.
  if (auto enc = reporter.time("BM_CameraEncode640x480/iterations:150")) g_encode_ms = *enc;
  std::printf("\ncamera encoder (640x480, OpenH264): %.2f ms a picture; camera interval 33 ms "
              "-> %.1fx headroom\n",
              g_encode_ms, g_encode_ms > 0 ? 33.0 / g_encode_ms : 0.0);
  if (!g_turn_ms.empty()) {
    double mean = 0;
    for (double v : g_turn_ms) mean += v;
    mean /= double(g_turn_ms.size());
    // The mean turn less the encodes' share: a 4 ms mean with 0.5 encodes of 6 ms each gives 1 ms.
    double excl = mean - g_encodes_per_turn * g_encode_ms;
    std::printf("in-call turn, 4 members, cameras on: mean %.2f ms, p50 %.2f ms, p99 %.2f ms "
                "(%.2f encodes and %.2f decoded pictures a turn)\n",
                mean, percentile(g_turn_ms, 0.5), percentile(g_turn_ms, 0.99), g_encodes_per_turn,
                g_decoded_per_turn);
    // Headroom is the 16.67 ms budget over that: 1 ms gives 16.7x.
    std::printf("  without the encoder: %.2f ms a turn; frame budget 16.7 ms -> %.1fx "
                "(goal: under 3 ms -> %s)\n",
                excl, excl > 0 ? budget / excl : 0.0, excl < 3.0 ? "met" : "missed");
  }
  if (!g_latency_ms.empty()) {
    double p50 = percentile(g_latency_ms, 0.5), p99 = percentile(g_latency_ms, 0.99);
    double wait50 = percentile(g_sender_wait_ms, 0.5);
    std::printf("audio latency, capture appsink -> peer's playback push over QUIC (%zu packets): "
                "p50 %.1f ms, p99 %.1f ms (goal: p99 under 40 ms -> %s; 40/p99 = %.2fx)\n",
                g_latency_ms.size(), p50, p99, p99 < 40 ? "met" : "missed", 40.0 / p99);
    std::printf("  of which waiting for the turns: the sender's turn p50 %.1f ms, p99 %.1f ms "
                "(up to one 16.7 ms interval per side, two sides: up to 33.3 ms)\n",
                wait50, percentile(g_sender_wait_ms, 0.99));
  }
  return 0;
}
