// The cost of painting one frame of the chat window (`draw` into a recorded scene, no PNG):
//
//   demo:        the seeded demo workspace at 1280x800 (the anchor);
//   10k bottom:  a channel of 10,000 messages scrolled to the bottom;
//   10k middle:  the same channel scrolled to the middle;
//   pixels:      recording plus rasterising the demo frame at scale 2 (2560x1600 pixels)
//                against scale 1 (1280x800 pixels).
// The 10,000-message frames should stay within 1.25x of the demo frame: only rows in the
// viewport are laid out and painted, and body heights come from the per-message cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "common/ratio_reporter.hpp"
#include "demo_window.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using namespace chat;

using Window = bench::DemoWindow;

void BM_Draw_Demo(benchmark::State& st) {
  Window w;
  w.draw();
  for (auto _ : st) benchmark::DoNotOptimize(w.draw());
}
BENCHMARK(BM_Draw_Demo)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Built once: laying out 10,000 rows for the first time is not what a frame costs.
Window& window_10k() {
  static Window* w = [] {
    auto* w = new Window;  // lives as long as the program
    w->fill(10000);
    w->draw();
    return w;
  }();
  return *w;
}

void BM_Draw_10k_Bottom(benchmark::State& st) {
  Window& w = window_10k();
  w.app.at_bottom = true;
  w.app.scroll_offset = 0;
  w.draw();
  for (auto _ : st) benchmark::DoNotOptimize(w.draw());
}
BENCHMARK(BM_Draw_10k_Bottom)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Draw_10k_Middle(benchmark::State& st) {
  Window& w = window_10k();
  w.app.at_bottom = false;
  w.app.scroll_offset = w.app.content_height / 2;
  w.draw();
  for (auto _ : st) benchmark::DoNotOptimize(w.draw());
  if (w.app.at_bottom) st.SkipWithError("the list snapped back to the bottom");
}
BENCHMARK(BM_Draw_10k_Middle)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void pixels(benchmark::State& st, double scale) {
  Window w;
  w.draw();
  const auto bg = w.theme.window_background;
  // The window keeps its texture between frames; so does this target.
  vesk_ui::offscreen::OffscreenRenderer r(std::uint32_t(1280 * scale), std::uint32_t(800 * scale),
                                          scale);
  for (auto _ : st) {
    auto scene = w.draw(scale);
    benchmark::DoNotOptimize(r.render_resilient(scene, bg));
  }
}
void BM_Frame_Pixels_Scale1(benchmark::State& st) {
  pixels(st, 1);
}
void BM_Frame_Pixels_Scale2(benchmark::State& st) {
  pixels(st, 2);
}
BENCHMARK(BM_Frame_Pixels_Scale1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Frame_Pixels_Scale2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  auto ratio = [&](const std::string& name, const std::string& anchor) {
    auto t = reporter.time(name + "/repeats:5_median"),
         a = reporter.time(anchor + "/repeats:5_median");
    if (t && a)
      std::printf("%-24s median %8.3f ms   anchor %-24s %8.3f ms   ratio %.2f\n", name.c_str(),
                  *t, anchor.c_str(), *a, *t / *a);
  };
  ratio("BM_Draw_10k_Bottom", "BM_Draw_Demo");
  ratio("BM_Draw_10k_Middle", "BM_Draw_Demo");
  ratio("BM_Frame_Pixels_Scale2", "BM_Frame_Pixels_Scale1");
  return 0;
}
