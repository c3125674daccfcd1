// What sitting in a call costs: the chat application with its real media pump, host loop and
// window on a private X server (Xvfb), in a voice channel for 30 s, with the processor time the
// whole process used over that time (every thread: UI, GStreamer, the QUIC endpoint). Each case
// runs in a fresh child process:
//
//   idle:          the same program outside a call (the anchor every case is printed beside);
//   muted:         in a call, microphone muted, camera off, nothing changing on screen;
//   talking:       microphone open (GStreamer's live test source, asked for by rank);
//   camera:        microphone open and the camera on at 640x480 (the live test picture).
//
// Goals: muted under 3 % of one core, talking under 6 %, camera under 20 %. Frames presented and
// loop wakes are printed too: a call that changes nothing on screen should paint nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/call/call.hpp"
#include "common/ratio_reporter.hpp"
#include "app/turn/startup.hpp"
#include "quic_transport/quic_transport.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kWarmUp = 3s;
constexpr auto kMeasured = 30s;

fs::path scratch() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "bench_call_cpu_XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// A private X server for the whole run; it names its display on the pipe it is given.
struct Xvfb {
  pid_t pid = -1;
  std::string display;
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::freopen("/dev/null", "w", stderr);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
              "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The number and its newline may come in separate writes.
    std::string number;
    char c = 0;
    while (number.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty() && c == '\n') display = ":" + number;
  }
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

enum class Case { Idle, Muted, Talking, Camera };

struct Figures {
  double cpu_s = -1;
  double frames = 0;
  double wakes = 0;
};

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The child: the program's window and call for kWarmUp + kMeasured, then its figures on `out`.
[[noreturn]] void run_child(Case c, const std::string& display, int out) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("VESK_CHAT_DATA", (scratch() / ("data" + std::to_string(int(c)))).c_str(), 1);
  std::freopen("/dev/null", "w", stderr);
  auto opened = vesk_ui::persist::open_in(scratch() / ("store" + std::to_string(int(c))), nullptr);
  if (!opened) ::_exit(2);
  vesk_ui::state::State state(std::move(*opened));
  auto built = chat::build_app();
  if (!built) ::_exit(4);
  chat::ChatApp app = std::move(*built);
  auto quic = chat::QuicMediaTransport::start();
  if (!quic) ::_exit(3);
  app.media_transport = std::move(*quic);
  app.sync(state);  // seeds the home workspace, with its voice channel
  if (c != Case::Idle) {
    app.call_flags.muted = c == Case::Muted;
    app.call_flags.audio_only = c != Case::Camera;
    std::string voice;
    for (const auto& ch : app.channel_list)
      if (ch.kind == chat::ChannelKind::Voice && voice.empty()) voice = ch.id;
    if (voice.empty()) ::_exit(4);
    chat::join_voice_channel(app, state, voice);
  }
  std::atomic<double> start_cpu{-1};
  // Every wake of the loop ends in after_turn: pumps and input, and each frame once more.
  std::atomic<std::uint64_t> frames{0}, frames_at_start{0}, wakes{0}, wakes_at_start{0};
  std::thread clock([&] {
    std::this_thread::sleep_for(kWarmUp);
    frames_at_start = frames.load();
    wakes_at_start = wakes.load();
    start_cpu = process_cpu_seconds();
    std::this_thread::sleep_for(kMeasured);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  });
  vesk_ui::host::LoopOptions options;
  options.on_presented = [&](std::uint64_t n) { frames = n; };
  // Saved after every turn, as the program does.
  options.after_turn = [&] {
    ++wakes;
    (void)state.flush();
  };
  auto ran = vesk_ui::host::run_window(app, state, options);
  const double cpu = process_cpu_seconds() - start_cpu.load();
  clock.join();
  if (!ran) ::_exit(5);
  const std::string line = std::to_string(cpu) + " " +
                           std::to_string(frames.load() - frames_at_start.load()) + " " +
                           std::to_string(wakes.load() - wakes_at_start.load()) + "\n";
  (void)!::write(out, line.data(), line.size());
  std::fflush(nullptr);
  ::_exit(0);
}

Figures g_figures[4];

const Xvfb& x_server() {
  static Xvfb x;
  return x;
}

void BM_CallCpu(benchmark::State& st) {
  const Case c = static_cast<Case>(st.range(0));
  if (x_server().display.empty()) return st.SkipWithError("Xvfb did not start");
  for (auto _ : st) {
    int fds[2];
    if (::pipe(fds) != 0) return st.SkipWithError("no pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      run_child(c, x_server().display, fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Figures f;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf %lf", &f.cpu_s, &f.frames, &f.wakes) != 3)
      return st.SkipWithError("the program did not run its call");
    g_figures[int(c)] = f;
    st.SetIterationTime(std::chrono::duration<double>(kMeasured).count());
    st.counters["core_pct"] = f.cpu_s / std::chrono::duration<double>(kMeasured).count() * 100;
    st.counters["frames"] = f.frames;
    st.counters["wakes"] = f.wakes;
  }
}
BENCHMARK(BM_CallCpu)
    ->ArgName("case")
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The program's own choice of elements is the one under test: test sources only when asked
  // for by rank, as a machine without devices would have to.
  ::setenv("GST_PLUGIN_FEATURE_RANK", "audiotestsrc:MAX,videotestsrc:MAX,fakeaudiosink:MAX", 1);
  ::setenv("XDG_DATA_HOME", (scratch() / "xdg").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
  if (!bench::run(argc, argv)) return 1;
  const double seconds = std::chrono::duration<double>(kMeasured).count();
  const Figures& idle = g_figures[int(Case::Idle)];
  const struct {
    Case c;
    const char* what;
    double goal_pct;
  } rows[] = {{Case::Muted, "in a call, muted, camera off", 3},
              {Case::Talking, "talking (microphone open)", 6},
              {Case::Camera, "talking, camera on 640x480", 20}};
  if (idle.cpu_s >= 0)
    std::printf("idle outside a call: %.2f %% of one core, %.0f frames in %.0f s\n",
                idle.cpu_s / seconds * 100, idle.frames, seconds);
  for (const auto& r : rows) {
    const Figures& f = g_figures[int(r.c)];
    if (f.cpu_s < 0) continue;
    const double pct = f.cpu_s / seconds * 100;
    std::printf("%s: %.2f %% of one core (goal < %.0f %%", r.what, pct, r.goal_pct);
    // A filtered run may leave the anchor out.
    if (idle.cpu_s > 0)
      std::printf("; idle %.2f %%, ratio %.1f", idle.cpu_s / seconds * 100, f.cpu_s / idle.cpu_s);
    std::printf("), %.0f frames, %.0f loop wakes in %.0f s\n", f.frames, f.wakes, seconds);
  }
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
