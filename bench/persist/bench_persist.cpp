// What saving the workspace costs the UI thread at 1,000 to 100,000 messages (10 text
// channels, ~60-character messages), on the store in a scratch directory of the build disk,
// while a second writer keeps the same disk busy (1 MiB appends, each flushed with fdatasync).
//
//   Flush:          one new message per turn, a turn every millisecond (sixteen times the pace of
//                   a 60 Hz frame), then State::flush as the host calls it after every turn: the
//                   change is handed over to the syncer thread, which writes and flushes it.
//                   Compaction is asked for every 32 appends, so several run on the worker thread
//                   while the turns go on (the turns go on until three have completed, or two
//                   minutes). Counters: mean, p99 and max per flush, and the max of the flushes
//                   made while a compaction was running (its hand-over included); how long the
//                   compactions took on the worker; the slowest flushes and their turns (a table
//                   that doubles shows as slow turns at doubling turn numbers).
//   SyncCompaction: the anchor, what one compaction cost the UI thread when it ran there (a full
//                   save written and renamed).
//   AppendFsyncAnchor: the disk alone, a 200-byte append and its fdatasync, under the same second
//                   writer: what a flush would wait for if it made the change durable itself.
//   StallAnchor:    the machine alone: a loop that only reads the clock for 5 s, and its longest
//                   gaps. On a shared virtual machine a thread that runs (no context switch)
//                   still loses whole milliseconds now and then to the host; they count as its
//                   processor time, so a flush's max can be no better than this.
// The summary prints the worst flush against the 5 ms goal and against the 16.7 ms frame, and the
// synchronous compaction over it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/ratio_reporter.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 10;
constexpr double kGoalMs = 5.0;
constexpr double kFrameMs = 16.7;

fs::path scratch() {
  static fs::path dir = [] {
    // Beside the build, on the same disk as a real data directory (not a tmpfs).
    std::string tmpl = (fs::current_path() / "bench_persist_XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    return made ? fs::path(made) : fs::temp_directory_path();
  }();
  return dir;
}

chat::Message sample_message(int i) {
  chat::Message m;
  m.author = "u_" + std::to_string(i % 7);
  m.ts = 1782471840 + i;
  m.text = "Pushed the call overlay mock, the 2x2 grid reads calmer (" + std::to_string(i) + ")";
  return m;
}

// A data directory whose store holds `messages` messages, made once per size.
fs::path data_dir(int messages) {
  fs::path dir = scratch() / ("data_" + std::to_string(messages));
  static std::map<int, automerge::Bytes> saved;
  auto& bytes = saved[messages];
  if (bytes.empty()) {
    automerge::Document doc;
    for (int c = 0; c < kChannels; ++c) {
      const std::string ch = "c_" + std::to_string(c);
      chat::doc_write_channel(doc, ch, "ws", "cat", ch, "", chat::ChannelKind::Text,
                              static_cast<std::uint32_t>(c));
      for (int i = 0; i < messages / kChannels; ++i)
        chat::doc_insert_message_unchecked(doc, ch, "m_" + ch + "_" + std::to_string(i),
                                           sample_message(i));
    }
    bytes = doc.save();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  std::ofstream(dir / vesk_ui::persist::kStoreFileName, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return dir;
}

// A second writer on the disk while it lives: 1 MiB appends, each flushed, to a file of at most
// 64 MiB that starts again from the beginning.
class DiskLoad {
 public:
  DiskLoad() : thread_([this] { run(); }) {}
  ~DiskLoad() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const fs::path file = scratch() / "load";
    const std::string block(1 << 20, 'l');
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (int n = 0; fd >= 0 && !stop_; ++n) {
      if (n % 64 == 0 && ::ftruncate(fd, 0) == 0) ::lseek(fd, 0, SEEK_SET);
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
      ::fdatasync(fd);
    }
    if (fd >= 0) ::close(fd);
    ::unlink(file.c_str());
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool g_handed_over = false;

struct FlushFigures {
  double mean = 0, p99 = 0, max = 0, max_compacting = 0, compactions = 0;
  // Flushes in which the thread slept in the kernel, and the slowest flush of each kind: slept,
  // only preempted by the scheduler, neither.
  double blocked = 0, max_blocked = 0, max_preempted = 0, max_ran = 0;
  double max_cpu = 0;  // the most processor time one flush took on its thread
  double compaction_mean = 0, compaction_max = 0;  // wall time of the worker's compactions
  struct Slow {
    double ms, cpu;
    int turn;
    bool slept, preempted;
  };
  std::vector<Slow> slowest;
  // The edit before each flush (the message inserted): not part of the flush, but of the turn.
  double max_edit = 0;
  int max_edit_turn = 0;
};

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Switches {
  long voluntary = 0, involuntary = 0;
};
Switches switches() {
  struct rusage u {};
  ::getrusage(RUSAGE_THREAD, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}
std::map<int, FlushFigures> g_flush;
std::map<int, double> g_sync;

void BM_Flush(benchmark::State& st) {
  const int messages = int(st.range(0));
  auto opened = vesk_ui::persist::open_in(data_dir(messages), nullptr);
  if (!opened) {
    st.SkipWithError(opened.error().c_str());
    return;
  }
  if (!opened->notes.empty()) {
    st.SkipWithError(opened->notes.front().c_str());
    return;
  }
  vesk_ui::state::State state(std::move(*opened));
  g_handed_over = !state.store()->stage_path().empty();
  state.store_mut()->set_compact_after(32);
  const int turns = messages >= 100000 ? 1500 : 3000;
  DiskLoad load;
  for (auto _ : st) {
    std::vector<double> all, compacting, compaction_times;
    std::vector<FlushFigures::Slow> slow;
    double blocked = 0, max_blocked = 0, max_preempted = 0, max_ran = 0, max_cpu = 0;
    double max_edit = 0;
    int max_edit_turn = 0;
    Clock::time_point compaction_start{};
    std::uint64_t compactions_seen = state.store()->compactions();
    const auto begin = Clock::now();
    auto next_turn = begin;
    // Enough turns to overlap a few whole compactions, however long the disk makes them.
    for (int t = 0; t < turns || (state.store()->compactions() < 3 &&
                                  Clock::now() - begin < std::chrono::minutes(2));
         ++t) {
      next_turn += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next_turn);
      const std::string ch = "c_" + std::to_string(t % kChannels);
      const auto edit_start = Clock::now();
      chat::doc_insert_message_unchecked(state.document(), ch, "m_new_" + std::to_string(t),
                                         sample_message(t));
      const double edit_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - edit_start).count();
      if (edit_ms > max_edit) {
        max_edit = edit_ms;
        max_edit_turn = t;
      }
      bool running = state.store()->compaction_running();
      const Switches before = switches();
      const double cpu_start = thread_cpu_ms();
      auto start = Clock::now();
      auto r = state.flush();
      const auto end = Clock::now();
      double ms = std::chrono::duration<double, std::milli>(end - start).count();
      const double cpu = thread_cpu_ms() - cpu_start;
      max_cpu = std::max(max_cpu, cpu);
      const Switches after = switches();
      const bool running_after = state.store()->compaction_running();
      // Within a turn of the truth: the counter moves when a compaction completes.
      if (const auto done = state.store()->compactions(); done > compactions_seen) {
        compactions_seen = done;
        if (compaction_start != Clock::time_point{})
          compaction_times.push_back(
              std::chrono::duration<double, std::milli>(end - compaction_start).count());
        compaction_start = {};
      }
      if (running_after && compaction_start == Clock::time_point{}) compaction_start = end;
      if (!r) {
        st.SkipWithError(r.error().c_str());
        return;
      }
      all.push_back(ms);
      // Waited in the kernel (a lock, the disk, a page fault that sleeps), or only preempted.
      if (after.voluntary != before.voluntary) {
        ++blocked;
        max_blocked = std::max(max_blocked, ms);
      } else if (after.involuntary != before.involuntary) {
        max_preempted = std::max(max_preempted, ms);
      } else {
        max_ran = std::max(max_ran, ms);
      }
      if (running || running_after) compacting.push_back(ms);
      slow.push_back({ms, cpu, t, after.voluntary != before.voluntary,
                      after.involuntary != before.involuntary});
      if (slow.size() > 64) {
        std::sort(slow.begin(), slow.end(), [](auto& a, auto& b) { return a.ms > b.ms; });
        slow.resize(8);
      }
    }
    std::sort(slow.begin(), slow.end(), [](auto& a, auto& b) { return a.ms > b.ms; });
    if (slow.size() > 8) slow.resize(8);
    std::vector<double> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    FlushFigures f;
    for (double v : all) f.mean += v / double(all.size());
    f.p99 = sorted[sorted.size() * 99 / 100];
    f.max = sorted.back();
    f.max_compacting =
        compacting.empty() ? 0 : *std::max_element(compacting.begin(), compacting.end());
    f.compactions = double(state.store()->compactions());
    f.blocked = blocked;
    f.max_blocked = max_blocked;
    f.max_preempted = max_preempted;
    f.max_ran = max_ran;
    f.max_cpu = max_cpu;
    for (double c : compaction_times) f.compaction_mean += c / double(compaction_times.size());
    f.compaction_max = compaction_times.empty()
                           ? 0
                           : *std::max_element(compaction_times.begin(), compaction_times.end());
    f.slowest = slow;
    f.max_edit = max_edit;
    f.max_edit_turn = max_edit_turn;
    g_flush[messages] = f;
    st.SetIterationTime(f.mean / 1000.0);
    st.counters["mean_ms"] = f.mean;
    st.counters["p99_ms"] = f.p99;
    st.counters["max_ms"] = f.max;
    st.counters["max_while_compacting_ms"] = f.max_compacting;
    st.counters["compactions"] = f.compactions;
    st.counters["blocked"] = f.blocked;
  }
  (void)state.store_mut()->wait_for_compaction();
}
BENCHMARK(BM_Flush)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The disk's own cost of what a flush must do at least: append ~200 bytes and fdatasync them.
FlushFigures g_disk;
void BM_AppendFsyncAnchor(benchmark::State& st) {
  const fs::path file = scratch() / "anchor";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  const std::string chunk(200, 'c');
  DiskLoad load;
  for (auto _ : st) {
    std::vector<double> all;
    for (int t = 0; t < 3000; ++t) {
      auto start = Clock::now();
      bool ok =
          ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size()) && ::fdatasync(fd) == 0;
      all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!ok) st.SkipWithError("write");
    }
    std::sort(all.begin(), all.end());
    for (double v : all) g_disk.mean += v / double(all.size());
    g_disk.p99 = all[all.size() * 99 / 100];
    g_disk.max = all.back();
    st.SetIterationTime(g_disk.mean / 1000.0);
    st.counters["mean_ms"] = g_disk.mean;
    st.counters["p99_ms"] = g_disk.p99;
    st.counters["max_ms"] = g_disk.max;
  }
  ::close(fd);
}
BENCHMARK(BM_AppendFsyncAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The machine's own stalls: a loop that only reads the clock. Gaps over 1 ms in which the
// thread was not switched out are the host's (or the kernel's), not anything the program does.
struct Stalls {
  double max = 0, max_unswitched = 0, unswitched = 0;
} g_stalls;
void BM_StallAnchor(benchmark::State& st) {
  for (auto _ : st) {
    const auto begin = Clock::now();
    auto last = begin;
    Switches seen = switches();
    while (last - begin < std::chrono::seconds(5)) {
      const auto now = Clock::now();
      const double gap = std::chrono::duration<double, std::milli>(now - last).count();
      if (gap > 1.0) {
        const Switches s = switches();
        g_stalls.max = std::max(g_stalls.max, gap);
        if (s.voluntary == seen.voluntary && s.involuntary == seen.involuntary) {
          ++g_stalls.unswitched;
          g_stalls.max_unswitched = std::max(g_stalls.max_unswitched, gap);
        }
        seen = s;
      }
      last = now;
    }
    st.SetIterationTime(g_stalls.max / 1000.0);
    st.counters["max_gap_ms"] = g_stalls.max;
    st.counters["max_unswitched_gap_ms"] = g_stalls.max_unswitched;
  }
}
BENCHMARK(BM_StallAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncCompaction(benchmark::State& st) {
  const int messages = int(st.range(0));
  auto opened = vesk_ui::persist::open_in(data_dir(messages), nullptr);
  if (!opened) {
    st.SkipWithError(opened.error().c_str());
    return;
  }
  if (!opened->notes.empty()) {
    st.SkipWithError(opened->notes.front().c_str());
    return;
  }
  vesk_ui::state::State state(std::move(*opened));
  double total = 0;
  for (auto _ : st) {
    auto start = Clock::now();
    auto r = state.store_mut()->compact(state.document().save());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) st.SkipWithError(r.error().c_str());
    st.SetIterationTime(ms / 1000.0);
    total += ms;
  }
  g_sync[messages] = total / double(st.iterations());
}
BENCHMARK(BM_SyncCompaction)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  std::printf(
      "\nUI-thread flush (one message a turn, compaction on the worker every 32 appends, a second "
      "writer on the disk)\n%s\n",
      g_handed_over ? "appends handed over in memory to the syncer thread"
                    : "no memory file system: appends written on the UI thread");
  std::printf("%9s %9s %9s %9s %13s %11s %9s %10s %12s %11s\n", "messages", "mean ms", "p99 ms",
              "max ms", "max compact.", "compactions", "max/5ms", "max/16.7ms", "sync compact",
              "sync/max");
  for (auto [n, f] : g_flush) {
    double sync = g_sync.count(n) ? g_sync[n] : 0;
    std::printf("%9d %9.3f %9.3f %9.3f %13.3f %11.0f %9.2f %10.2f %10.1f ms %11.1f\n", n, f.mean,
                f.p99, f.max, f.max_compacting, f.compactions, f.max / kGoalMs, f.max / kFrameMs,
                sync, f.max > 0 ? sync / f.max : 0);
  }
  std::printf("\nwhy the slow flushes were slow: flushes that slept in the kernel, and the slowest\n"
              "flush that slept / that was only preempted by the scheduler / that ran through,\n"
              "and the most processor time a flush used\n");
  std::printf("%9s %9s %11s %13s %11s %11s %16s\n", "messages", "slept", "max slept",
              "max preempted", "max ran", "max cpu", "max ran/stall");
  for (auto [n, f] : g_flush)
    std::printf("%9d %9.0f %8.3f ms %10.3f ms %8.3f ms %8.3f ms %16.2f\n", n, f.blocked,
                f.max_blocked, f.max_preempted, f.max_ran, f.max_cpu,
                g_stalls.max_unswitched > 0 ? f.max_ran / g_stalls.max_unswitched : 0);
  std::printf(
      "anchor, the machine alone (a loop reading the clock for 5 s): longest gap %.3f ms, longest "
      "without a context switch %.3f ms (%.0f such gaps over 1 ms)\n",
      g_stalls.max, g_stalls.max_unswitched, g_stalls.unswitched);
  std::printf("\nthe slowest flushes: ms (processor ms) at turn [s: slept, p: preempted]\n");
  for (auto [n, f] : g_flush) {
    std::printf("%9d:", n);
    for (auto& s : f.slowest)
      std::printf(" %.1f (%.1f) @%d%s", s.ms, s.cpu, s.turn,
                  s.slept ? " s" : s.preempted ? " p" : "");
    std::printf("\n");
  }
  std::printf("\nthe edit of each turn (inserting the message, before the flush): slowest\n");
  for (auto [n, f] : g_flush)
    std::printf("%9d: %.3f ms at turn %d\n", n, f.max_edit, f.max_edit_turn);
  std::printf("\ncompactions on the worker (nice 10), wall time from start to the swap\n");
  for (auto [n, f] : g_flush)
    std::printf("%9d: %.0f completed, mean %.0f ms, max %.0f ms\n", n, f.compactions,
                f.compaction_mean, f.compaction_max);
  std::printf(
      "anchor, the disk alone (200-byte append + fdatasync): mean %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      g_disk.mean, g_disk.p99, g_disk.max);
  for (auto [n, f] : g_flush)
    if (g_disk.mean > 0)
      std::printf("%9d messages: flush / disk anchor: mean %.2f, p99 %.2f, max %.2f\n", n,
                  f.mean / g_disk.mean, f.p99 / g_disk.p99, f.max / g_disk.max);
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
