// What peers can make the accepting side of the peer transport hold. The accepting transport runs
// in a child process, so that its resident memory is measured alone; the parent plays the peers.
// Anchor: the same child's memory with nobody connected, measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "quic_transport/quic_transport.hpp"

namespace {

using namespace std::chrono_literals;

// Lines over a pair of pipes.
struct Pipe {
  int in = -1, out = -1;
  void send(const std::string& line) const {
    std::string s = line + "\n";
    [[maybe_unused]] auto n = ::write(out, s.data(), s.size());
  }
  std::string recv() const {
    std::string line;
    char c;
    while (::read(in, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

// The child: an accepting transport that accepts the tickets it is told and answers with its
// endpoint's counts. Never polls, as a UI thread that has stalled would not.
[[noreturn]] void serve(Pipe pipe) {
  auto t = chat::QuicMediaTransport::start();
  if (!t) ::_exit(2);
  auto addr = *p2p::EndpointAddr::from_json(*(*t)->ticket());
  std::erase_if(addr.addrs, [](const p2p::TransportAddr& a) {
    auto* ip = std::get_if<p2p::IpAddr>(&a);
    return !ip || !ip->addr.to_string().starts_with("127.");
  });
  pipe.send(addr.to_json());
  for (;;) {
    std::string cmd = pipe.recv();
    if (cmd.empty()) break;
    if (cmd == "keys") {
      std::vector<std::string> tickets;
      for (std::string line; !(line = pipe.recv()).empty();) tickets.push_back(line);
      (*t)->set_call_tickets(std::move(tickets));
      pipe.send("ok");
    } else if (cmd == "stats") {
      auto s = (*t)->endpoint_stats();
      std::ostringstream o;
      o << s.accepted << ' ' << s.refused_full << ' ' << s.refused_keys << ' ' << s.closed_no_stream;
      pipe.send(o.str());
    }
  }
  t->reset();
  ::_exit(0);
}

struct Child {
  pid_t pid = -1;
  Pipe pipe;
  p2p::EndpointAddr addr;

  Child() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve({down[0], up[1]});
    }
    ::close(down[0]);
    ::close(up[1]);
    pipe = {up[0], down[1]};
    addr = *p2p::EndpointAddr::from_json(pipe.recv());
  }
  ~Child() {
    ::close(pipe.out);
    int status;
    ::waitpid(pid, &status, 0);
    ::close(pipe.in);
  }
  void accept(const std::vector<std::string>& tickets) const {
    pipe.send("keys");
    for (auto& t : tickets) pipe.send(t);
    pipe.send("");
    pipe.recv();
  }
  std::array<double, 4> stats() const {
    pipe.send("stats");
    std::istringstream in(pipe.recv());
    std::array<double, 4> out{};
    for (auto& v : out) in >> v;
    return out;
  }
  // Resident and peak resident memory, MB.
  std::pair<double, double> rss() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = 0, hwm = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024;
      if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024;
    }
    return {rss, hwm};
  }
};

double baseline_mb() {
  static double cached = [] {
    Child child;
    std::this_thread::sleep_for(300ms);
    return child.rss().first;
  }();
  return cached;
}

// A member that opens its stream, announces a record of the largest size, sends all of it but
// the last byte, and tries a second stream.
struct Hoarder : p2p::ConnectionHandler {
  void on_ready(p2p::Connection& c) override {
    if (auto s = c.open_uni()) {
      std::uint32_t n = chat::kMaxEncodedMediaFrameBytes;
      c.write(*s, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
      c.write(*s, std::vector<std::uint8_t>(n - 1, 0));
    }
    (void)c.open_uni();
  }
};
struct Idle : p2p::ConnectionHandler {};

std::vector<std::unique_ptr<p2p::Endpoint>> peers(int count) {
  std::vector<std::unique_ptr<p2p::Endpoint>> out;
  for (int i = 0; i < count; ++i) {
    p2p::EndpointConfig cfg;
    cfg.handshake_timeout = 3000ms;
    out.push_back(*p2p::Endpoint::bind(std::move(cfg)));
  }
  return out;
}

// Seconds until the child holds no connection from peers (they have all left), at most 60.
double seconds_to_release(const Child& child) {
  auto start = std::chrono::steady_clock::now();
  while (child.stats()[0] > 0 && std::chrono::steady_clock::now() - start < 60s)
    std::this_thread::sleep_for(100ms);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, const Child& child, double peak, double after) {
  auto [accepted, full, keys, no_stream] = child.stats();
  state.counters["baseline_MB"] = baseline_mb();
  state.counters["peak_MB"] = peak;
  state.counters["after_MB"] = after;
  state.counters["peak_ratio_to_baseline"] = peak / baseline_mb();
  state.counters["after_ratio_to_baseline"] = after / baseline_mb();
  state.counters["accepted_at_end"] = accepted;
  state.counters["refused_full"] = full;
  state.counters["refused_keys"] = keys;
  state.counters["closed_no_stream"] = no_stream;
}

void BM_AcceptIdle(benchmark::State& state) {
  for (auto _ : state) state.counters["baseline_MB"] = baseline_mb();
}
BENCHMARK(BM_AcceptIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Members of the call, four connections each (their share), every connection holding a stream
// with a record one byte short of complete.
void BM_AcceptHoardingMembers(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  for (auto _ : state) {
    baseline_mb();
    Child child;
    auto eps = peers(members);
    std::vector<std::string> tickets;
    for (auto& e : eps) tickets.push_back(e->addr().to_json());
    child.accept(tickets);
    for (auto& e : eps)
      for (int i = 0; i < 4; ++i)
        e->dial(child.addr, std::string(chat::kMediaAlpn), std::make_unique<Hoarder>());
    std::this_thread::sleep_for(6s);
    double peak = child.rss().second;
    state.counters["held_conns"] = child.stats()[0];
    eps.clear();
    state.counters["release_s"] = seconds_to_release(child);
    std::this_thread::sleep_for(1500ms);
    report(state, child, peak, child.rss().first);
  }
}
BENCHMARK(BM_AcceptHoardingMembers)->Arg(8)->Arg(24)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 2,000 connections that only complete the handshake: half from members, half from strangers.
void BM_AcceptHandshakeFlood(benchmark::State& state) {
  for (auto _ : state) {
    baseline_mb();
    Child child;
    auto members = peers(25);
    auto strangers = peers(25);
    std::vector<std::string> tickets;
    for (auto& e : members) tickets.push_back(e->addr().to_json());
    child.accept(tickets);
    double peak = 0;
    double held = 0;
    for (int round = 0; round < 40; ++round) {
      for (auto& e : members) e->dial(child.addr, std::string(chat::kMediaAlpn), std::make_unique<Idle>());
      for (auto& e : strangers)
        e->dial(child.addr, std::string(chat::kMediaAlpn), std::make_unique<Idle>());
      std::this_thread::sleep_for(250ms);  // 20 s in all, as long as the flood lasts
      held = std::max(held, child.stats()[0]);
    }
    peak = child.rss().second;
    members.clear();
    strangers.clear();
    state.counters["release_s"] = seconds_to_release(child);
    std::this_thread::sleep_for(1500ms);
    state.counters["max_held_conns"] = held;
    report(state, child, peak, child.rss().first);
  }
}
BENCHMARK(BM_AcceptHandshakeFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
