// Media through a TURN relay (coturn in a network namespace) against the direct path between the
// same two namespaces, in the same run: throughput of video-sized frames and the p99 latency of
// audio frames, with the ratios. Needs root, iproute2 and coturn; otherwise it says why and skips.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>

#include "common/netns_lab.hpp"
#include "common/ratio_reporter.hpp"
#include "p2p/media_measure.hpp"
#include "quic_transport/quic_transport.hpp"

namespace {

constexpr std::size_t kVideoFrame = 64 * 1024;
constexpr std::size_t kVideoFrames = 2000;

struct PathFigures {
  bench::Throughput video;
  bench::Latency audio;
};
struct Figures {
  std::string skipped;
  PathFigures relay, direct;
};

p2p::RelaySetting relay_at(const std::string& url) {
  auto host = p2p::parse_turn_url(url).value();
  return {url, *p2p::SocketAddr::parse(host.host + ":" + std::to_string(host.port)),
          {test::NetnsLab::kUser, test::NetnsLab::kPassword}};
}

// Two members, A in its namespace dialling B in its own; with `relay`, through the relay only.
struct Members {
  std::unique_ptr<chat::QuicMediaTransport> a, b;
  Members(const test::NetnsLab& lab, bool relay) {
    chat::QuicTransportOptions oa, ob;
    if (relay) {
      oa.relay = relay_at(lab.relay_url());
      ob.relay = relay_at(lab.relay_url_b());
    }
    lab.in(lab.ns_a(), [&] { a = std::move(*chat::QuicMediaTransport::start(oa)); });
    lab.in(lab.ns_b(), [&] { b = std::move(*chat::QuicMediaTransport::start(ob)); });
    b->set_call_tickets({*a->ticket()});
    // Only the entries of the path under test, so neither run waits on the other's.
    auto addr = *p2p::EndpointAddr::from_json(*b->ticket());
    std::erase_if(addr.addrs, [&](const p2p::TransportAddr& t) {
      if (relay) return !std::holds_alternative<p2p::RelayAddr>(t);
      auto* ip = std::get_if<p2p::IpAddr>(&t);
      return !ip || !ip->addr.to_string().starts_with("10.77.3.");
    });
    a->connect(addr.to_json());
  }
};

PathFigures measure(const test::NetnsLab& lab, bool relay) {
  PathFigures out;
  {
    Members m(lab, relay);
    out.video = bench::media_throughput(*m.a, *m.b, kVideoFrame, kVideoFrames);
  }
  {
    Members m(lab, relay);
    out.audio = bench::audio_latency(*m.a, *m.b);
  }
  return out;
}

// Relay first, while the direct link still drops everything; then the direct link is opened.
const Figures& figures() {
  static Figures f = [] {
    Figures out;
    auto lab = test::NetnsLab::create(out.skipped);
    if (!lab) return out;
    out.relay = measure(*lab, true);
    lab->open_direct();
    out.direct = measure(*lab, false);
    return out;
  }();
  return f;
}

void report(benchmark::State& state, const PathFigures& p) {
  if (!figures().skipped.empty()) {
    state.SkipWithError(figures().skipped.c_str());
    return;
  }
  if (!p.video.error.empty()) state.SkipWithError(p.video.error.c_str());
  if (!p.audio.error.empty()) state.SkipWithError(p.audio.error.c_str());
  state.counters["video_MB/s"] = p.video.mbps;
  state.counters["audio_p50_us"] = p.audio.p50_us;
  state.counters["audio_p99_us"] = p.audio.p99_us;
}

void BM_RelayedMedia(benchmark::State& state) {
  for (auto _ : state) report(state, figures().relay);
}
BENCHMARK(BM_RelayedMedia)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectMedia(benchmark::State& state) {
  for (auto _ : state) report(state, figures().direct);
}
BENCHMARK(BM_DirectMedia)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// After the table: the relay against the direct path measured in the same run.
int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  const auto& f = figures();
  if (!f.skipped.empty()) {
    std::printf("\nrelay benchmark skipped: %s\n", f.skipped.c_str());
    return 0;
  }
  std::printf("\nvideo frames of 64 KiB  relay %8.1f MB/s   direct %8.1f MB/s   = %.2fx (goal >= 0.8)\n",
              f.relay.video.mbps, f.direct.video.mbps, f.relay.video.mbps / f.direct.video.mbps);
  std::printf("audio frame latency p99 relay %7.0f us   direct %7.0f us   = %.2fx, %+.2f ms (goal < +5 ms)\n",
              f.relay.audio.p99_us, f.direct.audio.p99_us, f.relay.audio.p99_us / f.direct.audio.p99_us,
              (f.relay.audio.p99_us - f.direct.audio.p99_us) / 1000.0);
  std::printf("audio frame latency p50 relay %7.0f us   direct %7.0f us\n", f.relay.audio.p50_us,
              f.direct.audio.p50_us);
  return 0;
}
