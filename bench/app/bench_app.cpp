// Start-up and screenshot costs of the chat program, and the CPU an idle window uses.
//
//   first frame:  from opening the store to the first presented frame (dummy video driver),
//                 against the bare host presenting an empty widget; and with a
//                 100,000-message workspace, against the empty one;
//   screenshot:   one whole screenshot run, against rendering and publishing an empty frame;
//   idle window:  CPU seconds the running program uses over 5 s with nothing to do.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/turn/screenshot.hpp"
#include "common/ratio_reporter.hpp"
#include "app/turn/startup.hpp"
#include "offscreen/publish.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratch() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "bench_app_XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

double g_first_frame_app = 0, g_first_frame_host = 0, g_shot_app = 0, g_shot_anchor = 0;
double g_idle_cpu = -1;

// Seconds from opening the store in `dir` to the first presented frame of `make()`'s widget;
// `opened`, when given, gets the seconds the store took to open. `dir` starts empty, or with a
// copy of `store` when one is given, and of its load memo `memo` when that exists.
template <class Make>
double first_frame(Make make, const fs::path& dir, const fs::path* store = nullptr,
                   double* opened_after = nullptr, const fs::path* memo = nullptr) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (store) {
    fs::create_directories(dir);
    fs::copy_file(*store, dir / vesk_ui::persist::kStoreFileName);
    if (memo && fs::exists(*memo)) fs::copy_file(*memo, dir / vesk_ui::persist::kLoadMemoFileName);
  }
  auto start = Clock::now();
  auto opened = vesk_ui::persist::open_in(dir, nullptr);
  if (!opened) return -1;
  if (opened_after) *opened_after = std::chrono::duration<double>(Clock::now() - start).count();
  vesk_ui::state::State state(std::move(*opened));
  auto widget = make();
  Clock::time_point presented;
  vesk_ui::host::LoopOptions options;
  options.exit_after_frames = 1;
  options.on_presented = [&](std::uint64_t) { presented = Clock::now(); };
  options.after_turn = [&] { (void)state.flush(); };
  if (!vesk_ui::host::run_window(*widget, state, options)) return -1;
  return std::chrono::duration<double>(presented - start).count();
}

void BM_FirstFrame_App(benchmark::State& st) {
  ::setenv("VESK_CHAT_DATA", (scratch() / "data").c_str(), 1);
  double total = 0;
  for (auto _ : st) {
    double s = first_frame([] { return chat::create_app(); }, scratch() / "data");
    st.SetIterationTime(s);
    total += s;
  }
  g_first_frame_app = total / double(st.iterations());
}
BENCHMARK(BM_FirstFrame_App)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FirstFrame_BareHost(benchmark::State& st) {
  double total = 0;
  for (auto _ : st) {
    double s = first_frame([] { return std::make_unique<vesk_ui::widget::Widget>(); },
                           scratch() / "data");
    st.SetIterationTime(s);
    total += s;
  }
  g_first_frame_host = total / double(st.iterations());
}
BENCHMARK(BM_FirstFrame_BareHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same with a workspace of kLargeMessages messages in ten channels, written by the program's
// own writers (am_chat_bench makes it once per run).
// A store opens with the load memo its previous open left (BM_FirstFrame_LargeWorkspace), or
// without one, as after the store was rewritten (..._FirstOpen).
constexpr int kLargeMessages = 100'000;
double g_large_first_frame = 0, g_large_open = 0, g_large_first_open = 0;

void large_workspace(benchmark::State& st, bool with_memo, double& first_frame_out,
                     double* open_out) {
  const fs::path store = scratch() / "large.store";
  if (!fs::exists(store)) {
    std::string command = std::string(AM_CHAT_BENCH) + " gen " + std::to_string(kLargeMessages) +
                          " " + store.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(store)) {
      st.SkipWithError("am_chat_bench could not write the workspace");
      return;
    }
  }
  const fs::path dir = scratch() / "large";
  const fs::path memo = scratch() / "large.memo";
  ::setenv("VESK_CHAT_DATA", dir.c_str(), 1);
  auto open = [&](double* opened) {
    return first_frame([] { return chat::create_app(); }, dir, &store, opened,
                       with_memo ? &memo : nullptr);
  };
  if (with_memo && !fs::exists(memo)) {
    // The memo a load of the store leaves (the program's own end may rewrite the store).
    std::string command = std::string(AM_CHAT_BENCH) + " load " + store.string() + " " +
                          memo.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(memo)) {
      st.SkipWithError("am_chat_bench could not write the load memo");
      return;
    }
  }
  double total = 0, open_total = 0;
  for (auto _ : st) {
    double opened = 0;
    double s = open(&opened);
    if (s < 0) {
      st.SkipWithError("the workspace did not open");
      return;
    }
    st.SetIterationTime(s);
    total += s;
    open_total += opened;
  }
  first_frame_out = total / double(st.iterations());
  if (open_out) *open_out = open_total / double(st.iterations());
}
void BM_FirstFrame_LargeWorkspace(benchmark::State& st) {
  large_workspace(st, true, g_large_first_frame, &g_large_open);
}
BENCHMARK(BM_FirstFrame_LargeWorkspace)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
void BM_FirstFrame_LargeWorkspace_FirstOpen(benchmark::State& st) {
  large_workspace(st, false, g_large_first_open, nullptr);
}
BENCHMARK(BM_FirstFrame_LargeWorkspace_FirstOpen)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Screenshot_App(benchmark::State& st) {
  vesk_ui::launch::ScreenshotOptions options;
  options.output = scratch() / "shot.png";
  std::ostringstream sink;
  auto* old = std::cout.rdbuf(sink.rdbuf());
  auto start = Clock::now();
  for (auto _ : st) {
    if (!chat::render_screenshot(options)) st.SkipWithError("screenshot failed");
  }
  g_shot_app =
      std::chrono::duration<double>(Clock::now() - start).count() / double(st.iterations());
  std::cout.rdbuf(old);
}
BENCHMARK(BM_Screenshot_App)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Screenshot_EmptyFrameAnchor(benchmark::State& st) {
  auto theme = vesk_ui::theme::Theme::dark();
  auto start = Clock::now();
  for (auto _ : st) {
    vesk_ui::paint::Scene scene(1280, 800);
    vesk_ui::offscreen::OffscreenRenderer r(1280, 800);
    (void)r.render_resilient(scene, theme.window_background);
    auto png = r.encode_png();
    auto tmp = scratch() / ".anchor.png.partial";
    (void)offscreen::write_file_atomically(tmp, *png);
    (void)offscreen::rename_file(tmp, scratch() / "anchor.png");
  }
  g_shot_anchor =
      std::chrono::duration<double>(Clock::now() - start).count() / double(st.iterations());
}
BENCHMARK(BM_Screenshot_EmptyFrameAnchor)->Unit(benchmark::kMillisecond)->Iterations(10);

// True while the process runs (not ended, not a zombie).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void BM_IdleWindowCpu5s(benchmark::State& st) {
  for (auto _ : st) {
    fs::remove_all(scratch() / "idle");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VESK_CHAT_DATA", (scratch() / "idle").c_str(), 1);
      ::unsetenv("VESK_UI_EXIT_AFTER_FRAMES");
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("WAYLAND_DISPLAY");
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execl(CHAT_BINARY, CHAT_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let it start and paint, then watch it idle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double after = cpu_seconds(pid);
    const bool ran = alive(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!ran || before < 0) {
      st.SkipWithError("the program did not keep running");
      break;
    }
    g_idle_cpu = after - before;
    st.SetIterationTime(5);
    st.counters["cpu_s"] = g_idle_cpu;
  }
}
BENCHMARK(BM_IdleWindowCpu5s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 0);
  ::setenv("XDG_DATA_HOME", (scratch() / "xdg").c_str(), 1);
  if (!bench::run(argc, argv)) return 1;
  if (g_first_frame_app > 0 && g_first_frame_host > 0)
    std::printf("first frame: app %.1f ms, bare host %.1f ms, ratio %.2f\n",
                g_first_frame_app * 1e3, g_first_frame_host * 1e3,
                g_first_frame_app / g_first_frame_host);
  if (g_large_first_frame > 0 && g_first_frame_app > 0)
    std::printf("first frame, %d-message workspace: %.1f ms (store open %.1f ms, then %.1f ms), "
                "empty workspace %.1f ms, ratio %.2f\n",
                kLargeMessages, g_large_first_frame * 1e3, g_large_open * 1e3,
                (g_large_first_frame - g_large_open) * 1e3, g_first_frame_app * 1e3,
                g_large_first_frame / g_first_frame_app);
  if (g_large_first_open > 0 && g_first_frame_app > 0)
    std::printf("first frame, %d-message workspace without its load memo: %.1f ms, ratio %.2f\n",
                kLargeMessages, g_large_first_open * 1e3, g_large_first_open / g_first_frame_app);
  if (g_shot_app > 0 && g_shot_anchor > 0)
    std::printf("screenshot: app %.1f ms, empty frame %.1f ms, ratio %.2f\n", g_shot_app * 1e3,
                g_shot_anchor * 1e3, g_shot_app / g_shot_anchor);
  if (g_idle_cpu >= 0)
    std::printf("idle window: %.3f CPU seconds over 5 s (%.2f %% of one core)\n", g_idle_cpu,
                g_idle_cpu / 5.0 * 100.0);
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
