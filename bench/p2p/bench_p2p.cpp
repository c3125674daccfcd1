// Media over the QUIC peer transport on loopback, against raw UDP on the same machine as the
// ceiling: frames and megabytes per second for audio-sized (100 B) and video-sized (64 KiB)
// frames, and send-to-poll latency of audio frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/ratio_reporter.hpp"
#include "p2p/media_measure.hpp"
#include "quic_transport/quic_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kDatagram = 1452;  // the QUIC packet size used by the endpoint

// Binds `fd` to a free loopback port and returns its address.
sockaddr_in bind_loopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// Raw UDP loopback: one thread sends 1452-byte datagrams as fast as it can, another receives.
// Megabytes per second that arrive.
double raw_udp_mbps() {
  static double cached = [] {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in sa = bind_loopback(rx);
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::vector<char> buf(kDatagram, 'u');
      while (!stop)
        sendto(tx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    });
    std::vector<char> buf(65536);
    std::size_t bytes = 0;
    auto start = Clock::now();
    while (Clock::now() - start < 1s) {
      ssize_t n = recv(rx, buf.data(), buf.size(), 0);
      if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    sender.join();
    close(rx);
    close(tx);
    return bytes / secs / 1e6;
  }();
  return cached;
}

struct Link {
  std::unique_ptr<chat::QuicMediaTransport> a, b;
  Link() {
    a = std::move(*chat::QuicMediaTransport::start());
    b = std::move(*chat::QuicMediaTransport::start());
    b->set_call_tickets({*a->ticket()});
    // Only the loopback address, so the figures do not depend on the machine's interfaces.
    auto addr = *p2p::EndpointAddr::from_json(*b->ticket());
    std::erase_if(addr.addrs, [](const p2p::TransportAddr& t) {
      auto* ip = std::get_if<p2p::IpAddr>(&t);
      return !ip || !ip->addr.is_v4() || !ip->addr.to_string().starts_with("127.");
    });
    a->connect(addr.to_json());
  }
};

// Raw UDP latency on the same machine as the anchor for the audio latency below: one 100-byte
// datagram every 2 ms, received by a blocking thread. {p50, p99} in microseconds.
std::pair<double, double> raw_udp_latency() {
  static std::pair<double, double> cached = [] {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = bind_loopback(rx);
    constexpr int kCount = 2000;
    std::vector<double> micros;
    std::thread receiver([&] {
      char buf[128];
      for (int i = 0; i < kCount; ++i) {
        if (recv(rx, buf, sizeof(buf), 0) < 8) break;
        std::int64_t sent_at;
        std::memcpy(&sent_at, buf, sizeof(sent_at));
        micros.push_back((Clock::now().time_since_epoch().count() - sent_at) / 1000.0);
      }
    });
    char buf[100] = {};
    for (int i = 0; i < kCount; ++i) {
      auto now = Clock::now().time_since_epoch().count();
      std::memcpy(buf, &now, sizeof(now));
      sendto(tx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      std::this_thread::sleep_for(2ms);
    }
    receiver.join();
    close(rx);
    close(tx);
    std::sort(micros.begin(), micros.end());
    return std::pair{micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
  }();
  return cached;
}

void BM_RawUdpLatency(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["p50_us"] = raw_udp_latency().first;
    state.counters["p99_us"] = raw_udp_latency().second;
  }
}
BENCHMARK(BM_RawUdpLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawUdpLoopback(benchmark::State& state) {
  for (auto _ : state) state.counters["MB/s"] = raw_udp_mbps();
}
BENCHMARK(BM_RawUdpLoopback)->Iterations(1)->Unit(benchmark::kMillisecond);

// Throughput: the benchmark thread sends, a second thread plays the receiver's UI thread and polls.
void BM_QuicFrames(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const std::size_t total = payload <= 1000 ? 200000 : 2000;
  for (auto _ : state) {
    Link link;
    auto t = bench::media_throughput(*link.a, *link.b, payload, total);
    if (!t.error.empty()) state.SkipWithError(t.error.c_str());
    state.counters["frames/s"] = t.frames_per_s;
    state.counters["MB/s"] = t.mbps;
    state.counters["udp_MB/s"] = raw_udp_mbps();
    state.counters["ratio_to_udp"] = t.mbps / raw_udp_mbps();
  }
}
BENCHMARK(BM_QuicFrames)
    ->Arg(100)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Latency: audio frames every 2 ms, each carrying its send time; the receiver polls continuously.
void BM_QuicAudioLatency(benchmark::State& state) {
  for (auto _ : state) {
    Link link;
    auto l = bench::audio_latency(*link.a, *link.b);
    if (!l.error.empty()) state.SkipWithError(l.error.c_str());
    state.counters["p50_us"] = l.p50_us;
    state.counters["p99_us"] = l.p99_us;
    state.counters["udp_p99_us"] = raw_udp_latency().second;
    state.counters["p99_ratio_to_udp"] = l.p99_us / raw_udp_latency().second;
  }
}
BENCHMARK(BM_QuicAudioLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// After the table, one line per measure against raw UDP on the same loopback in the same run.
int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  std::printf("\n");
  for (const char* size : {"100", "65536"}) {
    const std::string name = std::string("BM_QuicFrames/") + size + "/iterations:1/real_time";
    auto ours = reporter.counter(name, "MB/s");
    auto udp = reporter.counter(name, "udp_MB/s");
    if (ours && udp)
      std::printf("QUIC frames of %5s B  %8.1f MB/s   raw UDP %8.1f MB/s   = %.2fx\n", size, *ours,
                  *udp, *ours / *udp);
  }
  const std::string latency = "BM_QuicAudioLatency/iterations:1/real_time";
  auto p99 = reporter.counter(latency, "p99_us");
  auto udp_p99 = reporter.counter(latency, "udp_p99_us");
  if (p99 && udp_p99)
    std::printf("audio frame latency p99 %7.0f us   raw UDP p99 %7.0f us   = %.2fx\n", *p99,
                *udp_p99, *p99 / *udp_p99);
  return 0;
}
