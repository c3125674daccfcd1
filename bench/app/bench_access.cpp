// What publishing the accessibility tree costs the UI thread each turn (the host's bridge runs
// after every presented frame), on the demo workspace at 1280x800:
//
//   frame:        one turn's drawing of the window (the anchor);
//   unchanged:    the widget's tree built and compared with the one published, nothing changed
//                 (the idle and animation case; should stay under 0.5 ms);
//   typing:       one key typed into the composer per turn, its text change announced;
//   listening:    a whole turn (draw, publish, serve the bus) with one key typed per turn, on a
//                 real accessibility bus with a screen reader's client listening to every event
//                 (should stay well inside a 60 Hz frame, 16.7 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../tests/chat/portal/private_bus.hpp"
#include "common/ratio_reporter.hpp"
#include "demo_window.hpp"
#include "vesk_ui/atspi/bridge.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr vesk_ui::host::WindowPlacement kPlacement{0, 0, 1280, 800, 1.0, true};

using Window = bench::DemoWindow;

// One key into the composer; a long line starts over.
void type(Window& w) {
  if (w.app.composer.text().size() > 200) w.app.composer.set_text("");
  w.app.composer.insert("a");
}

void BM_Frame(benchmark::State& st) {
  Window w;
  for (auto _ : st) benchmark::DoNotOptimize(w.draw());
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Publishing after each turn's frame; with `typing`, one key reaches the composer first.
void publish(benchmark::State& st, bool typing) {
  Window w;
  w.draw();  // the focus targets come from a painted frame
  auto bridge = vesk_ui::atspi::start_offline_bridge("dev.vesk.chat", "Vesk");
  bridge->publish(w.app, nullptr, kPlacement);
  for (auto _ : st) {
    if (typing) type(w);
    bridge->publish(w.app, nullptr, kPlacement);
  }
}
void BM_Publish_Unchanged(benchmark::State& st) {
  publish(st, false);
}
void BM_Publish_Typing(benchmark::State& st) {
  publish(st, true);
}
BENCHMARK(BM_Publish_Unchanged)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Publish_Typing)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A child process, ended by its pid.
struct Spawned {
  pid_t pid = -1;
  Spawned(const std::vector<std::string>& argv, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double g_events_per_turn = -1;

void BM_Turn_Listening(benchmark::State& st) {
  if (!fs::exists("/usr/libexec/at-spi-bus-launcher") || !fs::exists(LISTENER)) {
    st.SkipWithError("at-spi2-core and python3-pyatspi are installed by scripts/setup test");
    return;
  }
  chat::testing::PrivateBus bus;
  if (!bus.started()) {
    st.SkipWithError("no private session bus");
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("DISPLAY");  // the launcher's bus address goes through the session bus only
  const fs::path dir = fs::temp_directory_path() / ("bench-atspi-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Spawned launcher({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, dir / "launcher");
  Window w;
  w.draw();
  std::unique_ptr<vesk_ui::host::AccessibilityBridge> bridge;
  for (int i = 0; i < 100 && !bridge; ++i) {
    auto started = vesk_ui::atspi::start_bridge("dev.vesk.chat", "Vesk");
    if (started && *started) bridge = std::move(*started);
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!bridge) {
    st.SkipWithError("the accessibility bus did not come up");
    return;
  }
  Spawned listener({"/usr/bin/python3", LISTENER}, dir / "listener");
  // Until the listener listens and the bridge has heard of it.
  for (int i = 0; i < 300 && read_all(dir / "listener").find("ready") == std::string::npos; ++i) {
    bridge->serve(w.app, w.state);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 50; ++i) {
    bridge->serve(w.app, w.state);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bridge->publish(w.app, nullptr, kPlacement);
  std::int64_t turns = 0;
  for (auto _ : st) {
    type(w);
    benchmark::DoNotOptimize(w.draw());
    bridge->publish(w.app, nullptr, kPlacement);
    bridge->serve(w.app, w.state);
    ++turns;
  }
  // Let the last events reach the listener, then ask what it heard.
  for (int i = 0; i < 100; ++i) {
    bridge->serve(w.app, w.state);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  listener.stop();
  bridge.reset();
  launcher.stop();
  std::istringstream out(read_all(dir / "listener"));
  std::string ready;
  long heard = -1;
  out >> ready >> heard;
  if (turns > 0) g_events_per_turn = double(heard) / double(turns);
  st.counters["events_per_turn"] = g_events_per_turn;
  fs::remove_all(dir);
}
BENCHMARK(BM_Turn_Listening)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Turn_Alone(benchmark::State& st) {
  Window w;
  for (auto _ : st) {
    type(w);
    benchmark::DoNotOptimize(w.draw());
  }
}
BENCHMARK(BM_Turn_Alone)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  auto line = [&](const std::string& name, const std::string& anchor, double budget_us) {
    auto t = reporter.time(name), a = reporter.time(anchor);
    if (!t || !a) return;
    std::printf("%-32s %9.1f us   anchor %-26s %9.1f us   ratio %.3f   budget %.0f us: %s\n",
                name.c_str(), *t, anchor.c_str(), *a, *t / *a, budget_us,
                *t <= budget_us ? "within" : "OVER");
  };
  line("BM_Publish_Unchanged/repeats:5_median", "BM_Frame/repeats:5_median", 500);
  line("BM_Publish_Typing/repeats:5_median", "BM_Frame/repeats:5_median", 500);
  line("BM_Turn_Listening/iterations:2000", "BM_Turn_Alone/iterations:2000", 16667);
  if (g_events_per_turn >= 0)
    std::printf("the listening client heard %.1f events per turn\n", g_events_per_turn);
  return 0;
}
