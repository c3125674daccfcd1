// Media through a TURN relay (coturn in a network namespace) against the direct path between the
// same two namespaces, in the same run: throughput of video-sized frames and the p99 latency of
// audio frames, with the ratios. Needs root, iproute2 and coturn; otherwise it says why and skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/netns_lab.hpp"
#include "common/ratio_reporter.hpp"
#include "p2p/media_measure.hpp"
#include "quic_transport/quic_transport.hpp"

namespace {

constexpr std::size_t kVideoFrame = 64 * 1024;
constexpr std::size_t kVideoFrames = 2000;

// Each path is measured this many times, the two paths taking turns, so that a change in the
// machine's load reaches both; the figures are the medians.
constexpr int kRounds = 3;

struct PathFigures {
  bench::Throughput video;
  bench::Latency audio;
  std::vector<double> video_runs;  // MB/s of each round
  std::vector<double> relay_cpu;   // the relay's busiest thread during each round, % of a core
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

// CPU time of each thread of a process so far, in clock ticks.
std::map<std::string, long> thread_ticks(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  auto dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string skip;
    long utime = 0, stime = 0;
    for (int i = 0; i < 11; ++i) fields >> skip;
    fields >> utime >> stime;
    out[e.path().filename().string()] = utime + stime;
  }
  return out;
}

// How busy the relay's busiest thread was between two samples, in % of one core.
double busiest_thread(const std::map<std::string, long>& before,
                      const std::map<std::string, long>& after, double seconds) {
  long most = 0;
  for (auto& [tid, ticks] : after) {
    auto it = before.find(tid);
    most = std::max(most, ticks - (it == before.end() ? 0 : it->second));
  }
  return 100.0 * most / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

void measure_round(const test::NetnsLab& lab, bool relay, PathFigures& figures,
                   std::vector<bench::Throughput>& video, std::vector<bench::Latency>& audio) {
  {
    Members m(lab, relay);
    auto before = thread_ticks(lab.relay_pid());
    auto start = std::chrono::steady_clock::now();
    video.push_back(bench::media_throughput(*m.a, *m.b, kVideoFrame, kVideoFrames));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (relay)
      figures.relay_cpu.push_back(
          busiest_thread(before, thread_ticks(lab.relay_pid()), took.count()));
  }
  {
    Members m(lab, relay);
    audio.push_back(bench::audio_latency(*m.a, *m.b));
  }
}

void take_medians(PathFigures& out, std::vector<bench::Throughput> video,
                  std::vector<bench::Latency> audio) {
  for (auto& v : video) {
    if (!v.error.empty()) out.video.error = v.error;
    out.video_runs.push_back(v.mbps);
  }
  for (auto& a : audio)
    if (!a.error.empty()) out.audio.error = a.error;
  auto mid = [](auto& runs, auto key) {
    std::sort(runs.begin(), runs.end(), [&](auto& x, auto& y) { return key(x) < key(y); });
    return runs[runs.size() / 2];
  };
  auto error = out.video.error;
  out.video = mid(video, [](auto& t) { return t.mbps; });
  out.video.error = error;
  error = out.audio.error;
  auto p99 = mid(audio, [](auto& l) { return l.p99_us; }).p99_us;
  out.audio = mid(audio, [](auto& l) { return l.p50_us; });
  out.audio.p99_us = p99;
  out.audio.error = error;
}

// The relay first, while the direct link still drops everything; then the direct link is opened
// and the two take turns (the relay run keeps only the peer's relay entry, so it stays relayed).
const Figures& figures() {
  static Figures f = [] {
    Figures out;
    auto lab = test::NetnsLab::create(out.skipped);
    if (!lab) return out;
    std::vector<bench::Throughput> relay_video, direct_video;
    std::vector<bench::Latency> relay_audio, direct_audio;
    measure_round(*lab, true, out.relay, relay_video, relay_audio);
    lab->open_direct();
    for (int round = 0; round < kRounds; ++round) {
      measure_round(*lab, false, out.direct, direct_video, direct_audio);
      if (round + 1 < kRounds) measure_round(*lab, true, out.relay, relay_video, relay_audio);
    }
    take_medians(out.relay, std::move(relay_video), std::move(relay_audio));
    take_medians(out.direct, std::move(direct_video), std::move(direct_audio));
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
  auto runs = [](const std::vector<double>& values) {
    std::string out;
    char buf[32];
    for (double v : values) {
      std::snprintf(buf, sizeof buf, "%s%.1f", out.empty() ? "" : " ", v);
      out += buf;
    }
    return out;
  };
  std::printf("\nrounds of 64 KiB frames, MB/s: relay %s; direct %s (medians below)\n",
              runs(f.relay.video_runs).c_str(), runs(f.direct.video_runs).c_str());
  // A relay forwards each session on one thread: when that thread is near a whole core, the
  // relay's packet rate on this machine, not the members, sets the relayed figure.
  std::printf("relay's busiest thread during the relayed rounds, %% of a core: %s\n",
              runs(f.relay.relay_cpu).c_str());
  std::printf("video frames of 64 KiB  relay %8.1f MB/s   direct %8.1f MB/s   = %.2fx (goal >= 0.8)\n",
              f.relay.video.mbps, f.direct.video.mbps, f.relay.video.mbps / f.direct.video.mbps);
  std::printf("audio frame latency p99 relay %7.0f us   direct %7.0f us   = %.2fx, %+.2f ms (goal < +5 ms)\n",
              f.relay.audio.p99_us, f.direct.audio.p99_us, f.relay.audio.p99_us / f.direct.audio.p99_us,
              (f.relay.audio.p99_us - f.direct.audio.p99_us) / 1000.0);
  std::printf("audio frame latency p50 relay %7.0f us   direct %7.0f us\n", f.relay.audio.p50_us,
              f.direct.audio.p50_us);
  return 0;
}
