// Host figures: time to the first presented frame (dummy video driver), one full offscreen frame
// (turn, render, PNG), and the CPU an idle window uses. The anchor for the offscreen frame is the
// bare Cairo path for the same picture size: fill the surface and write it with Cairo's own PNG
// writer.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <sys/resource.h>

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/ratio_reporter.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace {

using vesk_ui::Affine;
using vesk_ui::Rect;

// A frame with what a chat window paints: panes, rounded cards, avatars, wrapped text, emoji.
struct BenchWidget : vesk_ui::widget::Widget {
  Rect bounds;
  void apply_layout(const vesk_ui::widget::layout::LayoutTree& tree,
                    vesk_ui::widget::layout::NodeId node, double x, double y) override {
    if (auto l = tree.layout(node))
      bounds = Rect::from_xywh(x + l->x, y + l->y, l->width, l->height);
  }
  void draw(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State&) override {
    const auto& th = ctx.theme;
    auto& s = ctx.painter.scene();
    Affine t = ctx.painter.transform();
    s.fill_rect(t, bounds, th.window_background);
    s.fill_rect(t, Rect{0, 0, 68, bounds.y1}, th.rail);
    s.fill_rect(t, Rect{68, 0, 316, bounds.y1}, th.panel);
    vesk_ui::text_render::TextStyle name, body;
    name.size = 14.5, name.weight = vesk_ui::text_render::Weight::Semibold;
    body.size = 15, body.wrap_width = bounds.x1 - 420;
    for (int i = 0; i < 12; ++i) {
      s.fill_rounded_rect(t, Rect::from_xywh(12, 12 + i * 56, 44, 44), 14, th.card);
      ctx.text.draw(s, t.pre_translate(88, 20 + i * 28), "# channel-" + std::to_string(i), th.muted,
                    body);
    }
    double y = 80;
    for (int i = 0; i < 14 && y < bounds.y1 - 100; ++i) {
      s.fill_circle(t, {352, y + 18}, 18, i % 2 ? th.accent : th.avatar4);
      ctx.text.draw(s, t.pre_translate(384, y), "Person " + std::to_string(i), th.text, name);
      auto sz =
          ctx.text.draw(s, t.pre_translate(384, y + 22),
                        "A message with some words 🎉 and a reaction 👍🏽 that wraps onto "
                        "a second line when the window is narrow enough for it to wrap.",
                        th.text, body);
      y += 40 + sz.height;
    }
    s.fill_rounded_rect(t, Rect{330, bounds.y1 - 88, bounds.x1 - 14, bounds.y1 - 12}, 12, th.card);
  }
};

void ensure_dummy() {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
}

void BM_FirstPresentedFrame(benchmark::State& st) {
  ensure_dummy();
  for (auto _ : st) {
    BenchWidget w;
    vesk_ui::state::State state;
    vesk_ui::host::LoopOptions opt;
    opt.exit_after_frames = 1;
    auto r = vesk_ui::host::run_window(w, state, opt);
    if (!r) st.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_FirstPresentedFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

// What a turn of the bench widget needs, made once outside the timed loop.
struct TurnInputs {
  BenchWidget w;
  vesk_ui::state::State state;
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  vesk_ui::presence::PresenceCtx presence = vesk_ui::presence::PresenceCtx::empty();
  vesk_ui::permissions::PermissionContext perms =
      vesk_ui::permissions::PermissionContext::permissive();

  auto turn() {
    return vesk_ui::host::run_turn(w, state, {1280, 800}, {theme, text, presence, perms});
  }
};

void BM_OffscreenFrame(benchmark::State& st) {
  TurnInputs in;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto scene = in.turn();
    vesk_ui::offscreen::OffscreenRenderer r(1280, 800);
    (void)r.render_resilient(*scene, in.theme.window_background);
    auto png = r.encode_png();
    bytes = png->size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_OffscreenFrame)->Unit(benchmark::kMillisecond);

// The same frame without the PNG encoding: the turn (layout, text shaping, recording) and replay.
void BM_OffscreenFrameNoPng(benchmark::State& st) {
  TurnInputs in;
  vesk_ui::offscreen::OffscreenRenderer r(1280, 800);
  for (auto _ : st) {
    auto scene = in.turn();
    (void)r.render_resilient(*scene, in.theme.window_background);
    benchmark::DoNotOptimize(r.data().data());
  }
}
BENCHMARK(BM_OffscreenFrameNoPng)->Unit(benchmark::kMillisecond);

cairo_status_t sink(void* closure, const unsigned char*, unsigned int len) {
  *static_cast<std::size_t*>(closure) += len;
  return CAIRO_STATUS_SUCCESS;
}

// Anchor: the same frame size filled flat by Cairo and written by Cairo's PNG writer.
void BM_AnchorCairoFillAndPng(benchmark::State& st) {
  for (auto _ : st) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 800);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.12, 0.14);
    cairo_paint(cr);
    std::size_t n = 0;
    cairo_surface_write_to_png_stream(s, sink, &n);
    benchmark::DoNotOptimize(n);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
}
BENCHMARK(BM_AnchorCairoFillAndPng)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An idle window for 5 seconds: CPU seconds used over wall seconds.
void BM_IdleWindowCpu(benchmark::State& st) {
  ensure_dummy();
  for (auto _ : st) {
    BenchWidget w;
    vesk_ui::state::State state;
    vesk_ui::host::LoopOptions opt;
    double cpu0 = 0;
    opt.on_presented = [&](std::uint64_t n) {
      if (n == 1) cpu0 = cpu_seconds();
    };
    std::thread quit([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    });
    (void)vesk_ui::host::run_window(w, state, opt);
    quit.join();
    double used = cpu_seconds() - cpu0;
    st.counters["cpu_s_over_5s"] = used;
    st.counters["cpu_percent"] = used / 5.0 * 100.0;
  }
}
BENCHMARK(BM_IdleWindowCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  const double ours = reporter.time("BM_OffscreenFrame").value_or(0);
  const double anchor = reporter.time("BM_AnchorCairoFillAndPng").value_or(0);
  if (ours > 0 && anchor > 0)
    std::printf("offscreen frame: %.2f ms, anchor (bare Cairo fill + PNG): %.2f ms, ratio %.2f\n",
                ours, anchor, ours / anchor);
  return 0;
}
