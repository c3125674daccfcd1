// The call on screen: one expanded-call frame at 1280x800 with 9 members, each showing a
// 640x480 camera picture, recorded (`draw`) and recorded plus rasterised (with the pictures of
// the frame before, and with a new picture from every member), against the 6 ms this frame may
// take and the 16.7 ms of a 60 Hz frame; and turning one decoded picture into a paintable image,
// against the 33 ms between two camera pictures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>

#include "app/paint_helpers.hpp"
#include "app/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "common/ratio_reporter.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using namespace chat;

constexpr std::uint32_t kPictureW = 640, kPictureH = 480;

RgbaImage test_picture(std::uint32_t seed) {
  RgbaImage img;
  img.width = kPictureW;
  img.height = kPictureH;
  img.pixels.resize(std::size_t(kPictureW) * kPictureH * 4);
  for (std::uint32_t y = 0; y < kPictureH; ++y)
    for (std::uint32_t x = 0; x < kPictureW; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t(y) * kPictureW + x) * 4];
      p[0] = std::uint8_t(x + seed * 40);
      p[1] = std::uint8_t(y + seed * 20);
      p[2] = std::uint8_t((x ^ y) + seed);
      p[3] = 255;
    }
  img.paintable = paintable_picture(img);
  return img;
}

struct CallFrame {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;

  CallFrame() {
    apply_screenshot_scenario(app, "call");
    app.pinned_now = kSceneNow;
    app.sync(state);
    app.sync(state);  // the second turn sees our own entry in the call
    const std::string channel = app.call_channel;
    // The grid shows our own tile and everyone else in the call.
    auto members = [&] {
      std::set<std::string> users{app.local_identity.id};
      for (const auto& p : app.voice_participants(channel)) users.insert(p.user);
      return users;
    };
    for (int i = 0; members().size() < 9; ++i) {
      const std::string id = "u_bench_" + std::to_string(i);
      doc_write_user(state.document(), id, "Member " + std::to_string(i), "M", i,
                     PresenceStatus::Online);
      doc_join_call(state.document(), channel, id);
      app.sync(state);
    }
    std::uint32_t seed = 0;
    for (const auto& user : members()) app.camera_images[user] = test_picture(seed++);
    app.app_bounds_ = {0, 0, 1280, 800};
  }
  vesk_ui::paint::Scene draw() {
    vesk_ui::paint::Scene scene(1280, 800, 1);
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
    return scene;
  }
};

CallFrame& call_frame() {
  static CallFrame* f = new CallFrame;  // lives as long as the program
  return *f;
}

void BM_ExpandedCall9_Draw(benchmark::State& st) {
  CallFrame& f = call_frame();
  f.draw();
  for (auto _ : st) benchmark::DoNotOptimize(f.draw());
  st.counters["members"] = double(f.app.camera_images.size());
}
BENCHMARK(BM_ExpandedCall9_Draw)->Unit(benchmark::kMillisecond);

void BM_ExpandedCall9_Pixels(benchmark::State& st) {
  CallFrame& f = call_frame();
  // The window keeps its texture between frames; so does this target.
  vesk_ui::offscreen::OffscreenRenderer r(1280, 800, 1);
  for (auto _ : st) {
    auto scene = f.draw();
    benchmark::DoNotOptimize(r.render_resilient(scene, f.theme.window_background));
  }
}
BENCHMARK(BM_ExpandedCall9_Pixels)->Unit(benchmark::kMillisecond);

// The same with a new picture from every member before each frame, as when all cameras deliver
// at the display's rate (the conversion on arrival is left out: it is measured below).
void BM_ExpandedCall9_Pixels_NewPictures(benchmark::State& st) {
  CallFrame& f = call_frame();
  vesk_ui::offscreen::OffscreenRenderer r(1280, 800, 1);
  for (auto _ : st) {
    st.PauseTiming();
    for (auto& [user, picture] : f.app.camera_images) picture.paintable = paintable_picture(picture);
    st.ResumeTiming();
    auto scene = f.draw();
    benchmark::DoNotOptimize(r.render_resilient(scene, f.theme.window_background));
  }
}
BENCHMARK(BM_ExpandedCall9_Pixels_NewPictures)->Unit(benchmark::kMillisecond);

// What the pump does once per decoded picture so that painting it costs no conversion.
void BM_PictureToImage_640x480(benchmark::State& st) {
  const RgbaImage img = test_picture(1);
  for (auto _ : st) benchmark::DoNotOptimize(paintable_picture(img));
}
BENCHMARK(BM_PictureToImage_640x480)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  std::printf("\n");
  auto line = [&](const char* name, const char* what, double anchor, const char* anchor_name) {
    if (auto t = reporter.time(name))
      std::printf("%-32s %8.3f ms   %-28s %6.1f ms   ratio %.2f\n", what, *t, anchor_name, anchor,
                  *t / anchor);
  };
  line("BM_ExpandedCall9_Draw", "9-member call, draw", 6, "goal");
  line("BM_ExpandedCall9_Pixels", "9-member call, draw + pixels", 6, "goal");
  line("BM_ExpandedCall9_Pixels", "9-member call, draw + pixels", 16.7, "60 Hz frame");
  line("BM_ExpandedCall9_Pixels_NewPictures", "  with 9 new pictures", 6, "goal");
  line("BM_ExpandedCall9_Pixels_NewPictures", "  with 9 new pictures", 16.7, "60 Hz frame");
  line("BM_PictureToImage_640x480", "one picture to an image", 33.3, "camera interval");
  return 0;
}
