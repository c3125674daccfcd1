// Replication between two members on loopback, each with a UI thread that runs the host's turn
// (apply what arrived, then send what is new) when woken or once per turn interval.
//
//   message latency: a message written by one member until it is in the other's document;
//                    p50 and p99, beside the turn interval (one frame at 60 Hz) as the anchor
//   idle connection: what a synced connection sends while nothing changes (keep-alives only)
//   newcomer turns:  a member with a large stored workspace answers a member that joins with an
//                    empty document, or comes back holding a tenth (or 70%: sent as changes) of
//                    the history; its longest turn meanwhile, beside the frame budget, with the
//                    whole document read from the store on a worker (as the program does) and
//                    saved on the UI thread (the anchor); and a workspace whose store is larger
//                    than one message, to a member holding 70% of it
//   held chain:      a chain of changes sent newest first, taken in a step at a time: the
//                    longest step beside the turn's apply budget
//   busy member:     message latency to one member while another floods op-dense changes,
//                    beside the latency with no flood in the same run
//   shared content:  a 32 MiB attachment fetched by one member from the other, beside the same
//                    bytes over a raw QUIC stream between two endpoints in the same run (the
//                    anchor; goal at least 0.8 of it), with both members' longest UI turns
//                    meanwhile (beside the 16.7 ms frame) and the heap's peak above idle
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "automerge/sync.hpp"
#include "common/heap_peak.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace vesk_ui::replicate;
using Clock = std::chrono::steady_clock;

constexpr auto kTurnInterval = std::chrono::microseconds(16667);

struct Member {
  fs::path dir;
  HostIdentity id;
  automerge::Document doc;
  std::unique_ptr<Replicator> rep;
  std::mutex m;  // guards doc between the UI thread and the bench thread
  std::condition_variable cv;
  bool woken = false, stop = false;
  std::thread ui;
  Clock::duration longest_apply{};  // under m
  Clock::duration longest_turn{};   // under m: apply, send and the shared contents' list
  std::shared_ptr<norra::blobstore::BlobStore> store;  // set before start: contents travel
  std::vector<vesk_ui::SharedBlob> shared;             // under m

  explicit Member(const std::string& name) {
    dir = fs::temp_directory_path() / ("bench-replicate-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    id = *load_or_create_host_identity(dir);
  }
  ~Member() {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    cv.notify_all();
    if (ui.joinable()) ui.join();
    rep.reset();
    fs::remove_all(dir);
  }
  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
  void start() {
    ReplicatorConfig c;
    c.data_dir = dir;
    c.identity = id;
    c.wake = [this] {
      std::lock_guard lock(m);
      woken = true;
      cv.notify_all();
    };
    c.blob_store = store;
    rep = std::move(*Replicator::start(std::move(c)));
    ui = std::thread([this] {
      std::unique_lock lock(m);
      while (!stop) {
        cv.wait_for(lock, kTurnInterval, [&] { return woken || stop; });
        woken = false;
        const auto t0 = Clock::now();
        rep->apply_received(doc);
        longest_apply = std::max(longest_apply, Clock::now() - t0);
        rep->send_changes(doc);
        rep->set_shared_blobs(shared);
        longest_turn = std::max(longest_turn, Clock::now() - t0);
        cv.notify_all();
      }
    });
  }
  // Writes on the UI thread's behalf, as a turn that handled a key press would, and sends.
  void write(const std::string& key, std::int64_t value) {
    std::lock_guard lock(m);
    (void)doc.put(automerge::ROOT, key, automerge::ScalarValue{value});
    doc.commit();
    rep->send_changes(doc);
  }
  bool holds(const std::string& key, std::int64_t value) {
    auto v = doc.get(automerge::ROOT, key);
    if (!v) return false;
    auto* s = automerge::as_scalar(*v);
    return s && std::holds_alternative<std::int64_t>(*s) && std::get<std::int64_t>(*s) == value;
  }
};

struct Pair {
  Member a{"a"}, b{"b"};
  explicit Pair(std::uint64_t blob_limit = 0) {
    if (blob_limit) {
      for (Member* m : {&a, &b})
        m->store = std::make_shared<norra::blobstore::FsBlobStore>(
            m->dir / "blobs", blob_limit, 256u << 20, 8192, 16384);
    }
    (void)a.doc.put(automerge::ROOT, "workspace", "bench");
    a.doc.commit();
    (void)b.doc.merge(a.doc);
    (void)add_member(a.dir, b.addr());
    (void)add_member(b.dir, a.addr());
    a.start();
    b.start();
    a.write("ready", 1);
    wait(b, "ready", 1, 20s);
  }
  static bool wait(Member& m, const std::string& key, std::int64_t v, std::chrono::milliseconds limit) {
    std::unique_lock lock(m.m);
    return m.cv.wait_for(lock, limit, [&] { return m.holds(key, v); });
  }
};

void BM_MessageLatency(benchmark::State& state) {
  Pair p;
  std::vector<double> ms;
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = Clock::now();
    p.a.write("message", n);
    if (!Pair::wait(p.b, "message", n, 5s)) {
      state.SkipWithError("a message did not arrive");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(5ms);  // typing pace, not a flood
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  const double turn = std::chrono::duration<double, std::milli>(kTurnInterval).count();
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["turn_ms"] = turn;
  std::printf("message latency over %zu messages: p50 %.2f ms, p99 %.2f ms; turn interval %.2f ms "
              "(p50/turn %.2f, p99/turn %.2f); goals p50 < 20 ms, p99 < 100 ms\n",
              ms.size(), pct(0.5), pct(0.99), turn, pct(0.5) / turn, pct(0.99) / turn);
}
BENCHMARK(BM_MessageLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// A member that was away while the other wrote `count` messages comes back: how long its
// longest turn spends taking them in, beside the frame budget, and how long the catch-up takes.
void BM_CatchUpTurns(benchmark::State& state) {
  const int count = int(state.range(0));
  for (auto _ : state) {
    Member a{"catch-a"}, b{"catch-b"};
    (void)a.doc.put(automerge::ROOT, "workspace", "bench");
    a.doc.commit();
    (void)b.doc.merge(a.doc);
    (void)add_member(a.dir, b.addr());
    (void)add_member(b.dir, a.addr());
    auto list = *a.doc.put_object(automerge::ROOT, "messages", automerge::ObjType::List);
    a.doc.commit();
    for (int i = 0; i < count; ++i) {
      auto m = *a.doc.insert_object(list, std::size_t(i), automerge::ObjType::Map);
      (void)a.doc.put(m, "author", "u_" + std::to_string(i % 7));
      (void)a.doc.put(m, "sent_at", automerge::ScalarValue{std::int64_t(1700000000000 + i)});
      auto text = *a.doc.put_object(m, "text", automerge::ObjType::Text);
      (void)a.doc.splice_text(text, 0, 0,
                              "message " + std::to_string(i) + " about the release plan for today");
      a.doc.commit();
    }
    (void)a.doc.put(automerge::ROOT, "done", automerge::ScalarValue{std::int64_t(1)});
    a.doc.commit();
    const auto t0 = Clock::now();
    a.start();
    b.start();
    if (!Pair::wait(b, "done", 1, 120s)) {
      state.SkipWithError("the catch-up did not finish");
      return;
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    double longest;
    {
      std::lock_guard lock(b.m);
      longest = std::chrono::duration<double, std::milli>(b.longest_apply).count();
    }
    const double turn = std::chrono::duration<double, std::milli>(kTurnInterval).count();
    state.counters["longest_turn_ms"] = longest;
    state.counters["catch_up_ms"] = total;
    std::printf("catch-up of %d messages: longest turn taking them in %.2f ms beside the frame "
                "budget %.2f ms (%.2f of it); the whole catch-up %.0f ms\n",
                count, longest, turn, longest / turn, total);
  }
}
BENCHMARK(BM_CatchUpTurns)->Arg(2000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleConnection(benchmark::State& state) {
  Pair p;
  std::this_thread::sleep_for(1s);  // the sync of "ready" settles
  for (auto _ : state) {
    auto a0 = p.a.rep->endpoint_stats(), b0 = p.b.rep->endpoint_stats();
    std::this_thread::sleep_for(12s);
    auto a1 = p.a.rep->endpoint_stats(), b1 = p.b.rep->endpoint_stats();
    const auto datagrams = (a1.datagrams_sent - a0.datagrams_sent) + (b1.datagrams_sent - b0.datagrams_sent);
    const auto bytes = (a1.bytes_sent - a0.bytes_sent) + (b1.bytes_sent - b0.bytes_sent);
    state.counters["datagrams"] = double(datagrams);
    state.counters["bytes"] = double(bytes);
    std::printf("idle connection, both directions, 12 s: %llu datagrams, %llu bytes "
                "(anchor: one keep-alive each way per 5 s of silence)\n",
                static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes));
  }
}
BENCHMARK(BM_IdleConnection)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A stored workspace of `count` messages, one change each as the program writes them; `early`,
// when given, gets the document as it was after `early_at` messages.
void fill_workspace(automerge::Document& doc, int count, automerge::Bytes* early = nullptr,
                    int early_at = 0) {
  auto list = *doc.put_object(automerge::ROOT, "messages", automerge::ObjType::List);
  doc.commit();
  for (int i = 0; i < count; ++i) {
    if (early && i == early_at) *early = doc.save_unmarked();
    auto m = *doc.insert_object(list, std::size_t(i), automerge::ObjType::Map);
    (void)doc.put(m, "author", "u_" + std::to_string(i % 7));
    (void)doc.put(m, "sent_at", automerge::ScalarValue{std::int64_t(1700000000 + i)});
    auto text = *doc.put_object(m, "text", automerge::ObjType::Text);
    (void)doc.splice_text(text, 0, 0,
                          "message " + std::to_string(i) + " about the release plan for today");
    doc.commit();
  }
}

void BM_NewcomerTurns(benchmark::State& state) {
  const int count = int(state.range(0));
  const bool from_store = state.range(1) != 0;
  const int held_percent = int(state.range(2));  // of the history, the joining member has already
  // The largest message in MiB (0: the default), smaller than the store to send it as changes.
  const std::size_t max_frame = state.range(3) ? std::size_t(state.range(3)) << 20 : kMaxFrame;
  automerge::Bytes early;
  const fs::path dir = fs::temp_directory_path() / ("bench-newcomer-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    auto opened = vesk_ui::persist::open_in(dir, nullptr);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    vesk_ui::state::State st(std::move(*opened));
    fill_workspace(st.document(), count, held_percent ? &early : nullptr,
                   count * held_percent / 100);
    (void)st.document().put(automerge::ROOT, "done", automerge::ScalarValue{std::int64_t(1)});
    st.document().commit();
    (void)st.flush_and_compact();
  }
  for (auto _ : state) {
    auto opened = vesk_ui::persist::open_in(dir, nullptr);
    vesk_ui::state::State st(std::move(*opened));
    HostIdentity id = *load_or_create_host_identity(dir);
    Member newcomer{"newcomer"};
    if (!early.empty()) newcomer.doc = *automerge::Document::load(early);
    (void)add_member(dir, newcomer.addr());
    (void)add_member(newcomer.dir, {id.key.public_key(),
                                    {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}});
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    ReplicatorConfig c;
    c.data_dir = dir;
    c.identity = id;
    c.wake = [&] {
      std::lock_guard lock(m);
      woken = true;
      cv.notify_all();
    };
    c.max_frame = max_frame;
    if (from_store)
      c.saved_document = [dir, max_frame] {
        return vesk_ui::persist::read_saved_store(dir, max_frame);
      };
    auto rep = std::move(*Replicator::start(std::move(c)));
    newcomer.start();
    Clock::duration longest{};
    const auto t0 = Clock::now(), end = t0 + 120s;
    bool joined = false;
    while (!joined && Clock::now() < end) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, kTurnInterval, [&] { return woken; });
        woken = false;
      }
      const auto turn0 = Clock::now();
      (void)apply_and_save(*rep, st);
      rep->send_changes(st.document());
      longest = std::max(longest, Clock::now() - turn0);
      std::lock_guard lock(newcomer.m);
      joined = newcomer.holds("done", 1);
    }
    if (!joined) {
      state.SkipWithError("the newcomer did not get the workspace");
      return;
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double ms = std::chrono::duration<double, std::milli>(longest).count();
    const double turn = std::chrono::duration<double, std::milli>(kTurnInterval).count();
    state.counters["longest_turn_ms"] = ms;
    state.counters["join_ms"] = total;
    std::error_code ec;
    const auto store_bytes = fs::file_size(dir / vesk_ui::persist::kStoreFileName, ec);
    std::printf("a %s joins a workspace of %d messages (store %.1f MiB, messages up to %zu MiB), "
                "the whole document %s: the longest turn of the member it joins %.2f ms beside "
                "the frame budget %.2f ms (%.2f of it); the join %.0f ms\n",
                held_percent ? ("member holding " + std::to_string(held_percent) + "% of it").c_str()
                             : "newcomer",
                count, double(store_bytes) / double(1 << 20), max_frame >> 20,
                from_store ? "read from the store on a worker" : "saved on the UI thread",
                ms, turn, ms / turn, total);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_NewcomerTurns)
    ->Args({100000, 1, 0, 0})
    ->Args({100000, 0, 0, 0})
    ->Args({100000, 1, 10, 0})
    ->Args({100000, 0, 10, 0})
    ->Args({100000, 1, 70, 0})
    ->Args({60000, 1, 70, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);


// A chain of `count` changes arrives newest first, so each waits for the one before it until
// the oldest comes: taken in a step at a time as the host takes received changes (four changes
// a step, a look at the clock between steps), the longest step beside the turn's apply budget.
void BM_HeldChain(benchmark::State& state) {
  const int count = int(state.range(0));
  for (auto _ : state) {
    automerge::Document a, b;
    (void)a.put(automerge::ROOT, "workspace", "bench");
    a.commit();
    (void)b.merge(a);
    const auto base = a.get_heads();
    for (int i = 0; i < count; ++i) {
      (void)a.put(automerge::ROOT, "k" + std::to_string(i % 64), automerge::ScalarValue{std::int64_t(i)});
      a.commit();
    }
    automerge::SyncMessage m;
    m.heads = a.get_heads();
    m.changes = a.get_changes(base);
    std::reverse(m.changes.begin(), m.changes.end());
    auto r = automerge::SyncReceive::prepare(std::move(m));
    automerge::SyncState sb;
    Clock::duration longest{};
    std::size_t steps = 0;
    const auto t0 = Clock::now();
    for (bool done = false; !done; ++steps) {
      const auto s0 = Clock::now();
      auto d = r->step(b, sb, 4);
      longest = std::max(longest, Clock::now() - s0);
      if (!d) {
        state.SkipWithError(d.error().c_str());
        return;
      }
      done = *d;
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double ms = std::chrono::duration<double, std::milli>(longest).count();
    const double budget = std::chrono::duration<double, std::milli>(ReplicatorConfig{}.apply_budget).count();
    state.counters["longest_step_ms"] = ms;
    state.counters["steps"] = double(steps);
    std::printf("a chain of %d changes sent newest first: %zu steps, the longest %.3f ms beside "
                "the turn's apply budget %.2f ms (%.3f of it); all of it %.1f ms\n",
                count, steps, ms, budget, ms / budget, total);
  }
}
BENCHMARK(BM_HeldChain)->Arg(2000)->Arg(4000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listed member that only streams what it was given.
class Flooder : public p2p::ConnectionHandler {
 public:
  explicit Flooder(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void on_ready(p2p::Connection& c) override {
    if (auto s = c.open_uni()) c.write(*s, std::move(bytes_));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Message latency from a to b, first alone, then while a third member floods b with changes
// that each insert 60,000 nulls into a list (about a hundred bytes on the wire, 13 MiB decoded,
// tens of ms to apply): the flood may slow b's own turns, but b's messages from a must not
// wait behind the whole flood.
void BM_BusyMemberLatency(benchmark::State& state) {
  constexpr int kFlood = 60;
  for (auto _ : state) {
    Pair p;
    auto key = *p2p::SecretKey::generate();
    (void)add_member(p.b.dir, {key.public_key(), {}});
    std::vector<std::uint8_t> stream;
    {
      std::lock_guard lock(p.b.m);
      auto d = p.b.doc.fork();
      const auto base = p.b.doc.get_heads();
      stream = encode_frame(FrameKind::Hello, encode_hello(Hello{p.b.doc.roots(), {}, {}}));
      auto list = *d.put_object(automerge::ROOT, "dense", automerge::ObjType::List);
      d.commit();
      for (int c = 0; c < kFlood; ++c) {
        for (std::size_t i = 0; i < 60000; ++i)
          (void)d.insert(list, std::size_t(c) * 60000 + i, automerge::ScalarValue{automerge::Null{}});
        d.commit();
      }
      for (auto& change : d.get_changes(base)) {
        automerge::SyncMessage m;
        m.changes.push_back(change);
        m.have.push_back({});
        m.capabilities = std::vector<std::uint8_t>{automerge::kSyncCapabilityMessageV2};
        auto f = encode_frame(FrameKind::Sync, automerge::encode_sync_message(m));
        stream.insert(stream.end(), f.begin(), f.end());
      }
    }
    std::this_thread::sleep_for(600ms);  // b's watcher reads the new member
    std::int64_t n = 0;
    auto flood_going = [&] {
      std::lock_guard lock(p.b.m);
      auto v = p.b.doc.get(automerge::ROOT, "dense");
      return !v || p.b.doc.length(std::get<automerge::ObjectRef>(*v).id) < std::size_t(kFlood) * 60000;
    };
    // `count` messages, or fewer when `until` ends it sooner.
    auto measure = [&](int count, const std::function<bool()>& going) {
      std::vector<double> ms;
      for (int i = 0; i < count && going(); ++i) {
        ++n;
        const auto t0 = Clock::now();
        p.a.write("message", n);
        if (!Pair::wait(p.b, "message", n, 10s)) return std::vector<double>{};
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(20ms);
      }
      std::sort(ms.begin(), ms.end());
      return ms;
    };
    auto quiet = measure(40, [] { return true; });
    p2p::EndpointConfig cfg;
    cfg.secret_key = key;
    auto ep = std::move(*p2p::Endpoint::bind(std::move(cfg)));
    ep->dial(p.b.addr(), kSyncAlpn, std::make_unique<Flooder>(std::move(stream)));
    // Measured while the flood goes on: from b's first dense change in.
    const auto flood_deadline = Clock::now() + 30s;
    for (bool begun = false; !begun && Clock::now() < flood_deadline;) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(p.b.m);
      begun = p.b.doc.get(automerge::ROOT, "dense").has_value();
    }
    // Only messages written while the flood is still being taken in count.
    auto busy = measure(400, flood_going);
    const bool flooded = flood_going();
    if (quiet.empty() || busy.empty()) {
      state.SkipWithError("a message did not arrive");
      return;
    }
    auto pct = [](const std::vector<double>& v, double q) {
      return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
    };
    state.counters["quiet_p50_ms"] = pct(quiet, 0.5);
    state.counters["busy_p50_ms"] = pct(busy, 0.5);
    std::printf("message latency to a member another floods, over %zu messages written while it "
                "is taken in: p50 %.2f ms, p90 %.2f ms, worst %.2f ms (the flood %s when measuring "
                "ended); with no flood (the anchor) p50 %.2f ms, p90 %.2f ms; ratio p50 %.2f, p90 %.2f\n",
                busy.size(), pct(busy, 0.5), pct(busy, 0.9), busy.back(),
                flooded ? "still going" : "over", pct(quiet, 0.5),
                pct(quiet, 0.9), pct(busy, 0.5) / pct(quiet, 0.5), pct(busy, 0.9) / pct(quiet, 0.9));
  }
}
BENCHMARK(BM_BusyMemberLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
using chat::testing::HeapPeak;

// The anchor: `bytes` written at once on one unidirectional QUIC stream between two endpoints
// with the member endpoint's windows; seconds from the first write to the last byte read.
double raw_quic_seconds(const std::vector<std::uint8_t>& bytes) {
  struct Sink : p2p::ConnectionHandler {
    std::atomic<std::size_t>* got;
    std::atomic<Clock::rep>* done_at;
    std::size_t want;
    void on_readable(p2p::Connection& c, p2p::StreamId s) override {
      std::vector<std::uint8_t> buf(64 * 1024);
      while (std::size_t n = c.read(s, buf)) {
        if ((*got += n) == want) *done_at = Clock::now().time_since_epoch().count();
      }
    }
  };
  struct Source : p2p::ConnectionHandler {
    const std::vector<std::uint8_t>* bytes;
    std::atomic<Clock::rep>* start_at;
    void on_ready(p2p::Connection& c) override {
      auto s = c.open_uni();
      if (!s) return;
      *start_at = Clock::now().time_since_epoch().count();
      for (std::size_t at = 0; at < bytes->size(); at += 64 * 1024) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, bytes->size() - at);
        c.write(*s, std::vector<std::uint8_t>(bytes->begin() + std::ptrdiff_t(at),
                                              bytes->begin() + std::ptrdiff_t(at + n)));
      }
      c.finish(*s);
    }
  };
  std::atomic<std::size_t> got{0};
  std::atomic<Clock::rep> start_at{0}, done_at{0};
  p2p::Router router;
  router.accept("bench-raw/0", [&](p2p::Connection&) {
    auto h = std::make_unique<Sink>();
    h->got = &got;
    h->done_at = &done_at;
    h->want = bytes.size();
    return h;
  });
  p2p::EndpointConfig rc;
  rc.router = std::move(router);
  auto receiver = std::move(*p2p::Endpoint::bind(std::move(rc)));
  auto sender = std::move(*p2p::Endpoint::bind(p2p::EndpointConfig{}));
  auto source = std::make_unique<Source>();
  source->bytes = &bytes;
  source->start_at = &start_at;
  auto to = p2p::Endpoint::address_of(receiver->key(), receiver->port());
  to.addrs = {p2p::IpAddr{p2p::SocketAddr::loopback_v4(receiver->port())}};
  sender->dial(to, "bench-raw/0", std::move(source));
  const auto end = Clock::now() + 60s;
  while (done_at == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  if (done_at == 0) return -1;
  return std::chrono::duration<double>(Clock::duration(done_at - start_at)).count();
}

void BM_SharedContent(benchmark::State& state) {
  const std::size_t size = 32u << 20;
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 gen(7);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  for (auto _ : state) {
    Pair p(32u << 20);
    const std::string id = *p.a.store->put(bytes);
    {
      std::lock_guard lock(p.a.m);
      p.a.shared = {{id, 0}};
    }
    std::this_thread::sleep_for(500ms);  // the shared list has reached the endpoint; idle
    for (Member* m : {&p.a, &p.b}) {
      std::lock_guard lock(m->m);
      m->longest_turn = {};
    }
    HeapPeak peak;
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(p.b.m);
      p.b.shared = {{id, size}};
      p.b.woken = true;
      p.b.cv.notify_all();
    }
    // Meanwhile a message goes on being written and synced, as the window would.
    std::int64_t n = 0;
    while (p.b.store->state(id) != norra::blobstore::BlobState::Ready &&
           Clock::now() < t0 + 60s) {
      p.a.write("typing", ++n);
      std::this_thread::sleep_for(10ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t heap = peak.stop();
    if (p.b.store->state(id) != norra::blobstore::BlobState::Ready) {
      state.SkipWithError("the content did not arrive");
      return;
    }
    double turn_a, turn_b;
    {
      std::lock_guard lock(p.a.m);
      turn_a = std::chrono::duration<double, std::milli>(p.a.longest_turn).count();
    }
    {
      std::lock_guard lock(p.b.m);
      turn_b = std::chrono::duration<double, std::milli>(p.b.longest_turn).count();
    }
    const bool synced = Pair::wait(p.b, "typing", n, 10s);
    const double raw = raw_quic_seconds(bytes);
    const double mib = double(size) / double(1u << 20);
    const double frame = std::chrono::duration<double, std::milli>(kTurnInterval).count();
    state.counters["content_MiB_s"] = mib / seconds;
    state.counters["raw_MiB_s"] = mib / raw;
    state.counters["ratio"] = raw / seconds;
    state.counters["longest_turn_sender_ms"] = turn_a;
    state.counters["longest_turn_receiver_ms"] = turn_b;
    state.counters["heap_peak_MiB"] = double(heap) / double(1u << 20);
    std::printf("shared content of 32 MiB between two members: %.2f s (%.0f MiB/s) beside the "
                "same bytes over a raw QUIC stream %.2f s (%.0f MiB/s): %.2f of it (goal >= 0.8); "
                "longest UI turn meanwhile: sender %.2f ms, receiver %.2f ms beside the %.1f ms "
                "frame; heap peak above idle (both members) %.1f MiB; %lld messages synced "
                "meanwhile%s\n",
                seconds, mib / seconds, raw, mib / raw, raw / seconds, turn_a, turn_b, frame,
                double(heap) / double(1u << 20), static_cast<long long>(n),
                synced ? "" : " (the last did not arrive)");
  }
}
BENCHMARK(BM_SharedContent)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
