#include "p2p/media_measure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The threads that wait here sleep rather than spin: on one machine a spinning waiter takes the
// CPU that another process on the path (a relay) needs, and the figure would measure that.
constexpr auto kIdle = 50us;

chat::MediaFrame frame_of(std::size_t payload, std::uint64_t seq) {
  chat::MediaFrame f;
  f.label = "u_bench";
  f.sequence = seq;
  f.payload.assign(payload, 0x5a);
  return f;
}

Throughput media_throughput(chat::QuicMediaTransport& a, chat::QuicMediaTransport& b,
                            std::size_t payload, std::size_t total) {
  Throughput out;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  // A second thread plays the receiver's UI thread and polls.
  std::thread poller([&] {
    while (!stop) {
      auto got = b.poll();
      received += got.size();
      if (got.empty()) std::this_thread::sleep_for(kIdle);
    }
  });
  // Connection first, so that the handshake is not timed; every warm-up frame must be in
  // before counting starts.
  std::size_t warm = 0;
  auto warm_start = Clock::now();
  while (received == 0 && Clock::now() - warm_start < 10s) {
    if (a.send(frame_of(payload, 0))) ++warm;
    std::this_thread::sleep_for(1ms);
  }
  while (received < warm && Clock::now() - warm_start < 10s) std::this_thread::yield();
  if (received != warm) {
    stop = true;
    poller.join();
    out.error = "no connection";
    return out;
  }
  const std::size_t base = warm;
  auto start = Clock::now();
  std::size_t sent = 0;
  // At most `window` frames in flight, so that the receiver's queue of 128 never overflows: the
  // transport drops on overflow by design, and a benchmark must not lose frames.
  const std::size_t window = 100;
  while (sent < total && a.peer_count() == 1 && Clock::now() - start < 30s) {
    if (sent - (received - base) < window && a.send(frame_of(payload, sent + 1)))
      ++sent;
    else
      std::this_thread::sleep_for(kIdle);
  }
  while (received - base < sent && Clock::now() - start < 30s) std::this_thread::sleep_for(kIdle);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  poller.join();
  std::size_t got = received - base;
  if (got < total) out.error = "frames were lost (the receiving queue overflowed)";
  out.mbps = got * (payload + 23 + 7 + 4) / secs / 1e6;
  out.frames_per_s = got / secs;
  return out;
}

Latency audio_latency(chat::QuicMediaTransport& a, chat::QuicMediaTransport& b, int count) {
  Latency out;
  std::vector<double> micros;
  std::atomic<bool> stop{false};
  std::atomic<bool> warm_seen{false};
  std::mutex m;
  std::thread poller([&] {
    while (!stop) {
      for (auto& f : b.poll()) {
        std::int64_t sent_at;
        std::memcpy(&sent_at, f.payload.data(), sizeof(sent_at));
        auto now = Clock::now().time_since_epoch().count();
        std::lock_guard lock(m);
        if (f.sequence == 0)
          warm_seen = true;
        else
          micros.push_back((now - sent_at) / 1000.0);
      }
      std::this_thread::sleep_for(kIdle);
    }
  });
  // Warm-up frames (sequence 0) until the connection carries one, so the handshake is not timed.
  auto f = frame_of(100, 0);
  auto warm_start = Clock::now();
  while (!warm_seen && Clock::now() - warm_start < 10s) {
    a.send(f);
    std::this_thread::sleep_for(5ms);
  }
  for (std::uint64_t seq = 1; seq <= static_cast<std::uint64_t>(count); ++seq) {
    f.sequence = seq;
    auto now = Clock::now().time_since_epoch().count();
    std::memcpy(f.payload.data(), &now, sizeof(now));
    a.send(f);
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(50ms);
  stop = true;
  poller.join();
  if (micros.size() < static_cast<std::size_t>(count) * 95 / 100) out.error = "frames were lost";
  if (micros.empty()) return out;
  std::sort(micros.begin(), micros.end());
  out.p50_us = micros[micros.size() / 2];
  out.p99_us = micros[micros.size() * 99 / 100];
  return out;
}

}  // namespace bench
