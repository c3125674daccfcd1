// The call on screen: one expanded-call frame at 1280x800 with 9 members, each showing a
// 640x480 camera picture (our own through the self view's video player), recorded (`draw`) and
// recorded plus rasterised (with the pictures of the frame before, and with a new picture from
// every member, which the frame converts and scales as it first shows them), against the 6 ms
// this frame may take and the 16.7 ms of a 60 Hz frame; and, against the 33 ms between two camera
// pictures, what a picture costs when it arrives, when a frame first shows it, and what the self
// view's decoding of one camera unit costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/paint_helpers.hpp"
#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "common/ratio_reporter.hpp"
#include "doc/writers.hpp"
#include "vesk_callstream/encoder.hpp"
#include "vesk_ui/action_host/bound_dispatch.hpp"
#include "vesk_ui/paint/image_store.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using namespace chat;

constexpr std::uint32_t kPictureW = 640, kPictureH = 480;

std::vector<std::uint8_t> test_pixels(std::uint32_t seed) {
  std::vector<std::uint8_t> pixels(std::size_t(kPictureW) * kPictureH * 4);
  for (std::uint32_t y = 0; y < kPictureH; ++y)
    for (std::uint32_t x = 0; x < kPictureW; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * kPictureW + x) * 4];
      p[0] = std::uint8_t(x + seed * 40);
      p[1] = std::uint8_t(y + seed * 20);
      p[2] = std::uint8_t((x ^ y) + seed);
      p[3] = 255;
    }
  return pixels;
}

// A member's decoded picture as the media pump keeps it when it arrives.
RgbaImage test_picture(std::uint32_t seed) {
  RgbaImage img{test_pixels(seed), kPictureW, kPictureH, {}};
  img.paintable = paintable_picture(img);
  return img;
}

// Two seconds of our camera as the encoder sends them: a keyframe, then predicted pictures of a
// moving scene; fed in a loop, each round starts again at the keyframe.
const std::vector<std::vector<std::uint8_t>>& camera_units() {
  static const auto* units = [] {
    auto* out = new std::vector<std::vector<std::uint8_t>>;  // lives as long as the program
    auto encoder = vesk_callstream::encoder::H264Encoder::create(kPictureW, kPictureH, 30);
    if (!encoder) return out;
    for (std::uint32_t i = 0; i < 60; ++i) {
      auto unit = encoder->encode(test_pixels(i));
      if (unit && *unit && !(*unit)->empty()) out->push_back(std::move(**unit));
    }
    return out;
  }();
  return *units;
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
    for (const auto& user : members())
      if (user != app.local_identity.id) app.camera_images[user] = test_picture(seed++);
    if (!app.call_video) app.call_video.emplace();
    next_self_view_picture();
    // The first frame measures the bar and the header; the next layout uses them.
    lay_out();
    draw();
    lay_out();
  }
  void lay_out() {
    namespace layout = vesk_ui::widget::layout;
    layout::LayoutTree tree;
    auto root = app.build_layout(tree);
    vesk_ui::bound_dispatch::BoundNodeMap map;
    if (!root || !map.rebuild(tree, *root) ||
        !layout::compute_widget_layout(tree, *root, map, {0, 0, 1280, 800}))
      std::abort();
    app.apply_layout(tree, *root, 0, 0);
  }
  void next_self_view_picture() {
    const auto& units = camera_units();
    if (units.empty()) return;
    app.call_video->feed_frame(units[next_unit++ % units.size()]);
  }
  std::size_t next_unit = 0;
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
// at the display's rate. Their arrival is left out (measured below); the frame converts and
// scales each new picture as it first shows it.
void BM_ExpandedCall9_Pixels_NewPictures(benchmark::State& st) {
  CallFrame& f = call_frame();
  vesk_ui::offscreen::OffscreenRenderer r(1280, 800, 1);
  for (auto _ : st) {
    st.PauseTiming();
    for (auto& [user, picture] : f.app.camera_images) picture.paintable = paintable_picture(picture);
    f.next_self_view_picture();
    st.ResumeTiming();
    auto scene = f.draw();
    benchmark::DoNotOptimize(r.render_resilient(scene, f.theme.window_background));
  }
  st.counters["new_pictures"] = double(f.app.camera_images.size() + 1);
}
BENCHMARK(BM_ExpandedCall9_Pixels_NewPictures)->Unit(benchmark::kMillisecond);

// What the pump does once per decoded picture it keeps: an image over a copy of its pixels, with
// no conversion (a picture replaced before any frame shows it costs nothing more).
void BM_PictureArrival_640x480(benchmark::State& st) {
  const RgbaImage img = test_picture(1);
  for (auto _ : st) benchmark::DoNotOptimize(paintable_picture(img));
}
BENCHMARK(BM_PictureArrival_640x480)->Unit(benchmark::kMillisecond);

// What the first frame that shows a new picture adds: scaling it to a grid tile of the 9-member
// call and converting it to the painter's pixels.
void BM_PictureFirstPaint_640x480(benchmark::State& st) {
  CallFrame& f = call_frame();
  const vesk_ui::Rect tile = f.app.call_video->rect();
  RgbaImage img = test_picture(2);
  for (auto _ : st) {
    st.PauseTiming();
    img.paintable = paintable_picture(img);
    vesk_ui::paint::Scene scene(1280, 800, 1);
    st.ResumeTiming();
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::image_store::paint_image_cover(painter, img.paintable, tile, 14);
  }
  st.counters["tile_w"] = tile.width();
  st.counters["tile_h"] = tile.height();
}
BENCHMARK(BM_PictureFirstPaint_640x480)->Unit(benchmark::kMillisecond);

// The self view decodes every unit our camera sends: one H.264 unit of a 640x480 picture.
void BM_SelfViewDecode_640x480(benchmark::State& st) {
  const auto& units = camera_units();
  vesk_ui::widget::video_player::VideoPlayer player;
  std::size_t i = 0;
  for (auto _ : st) player.feed_frame(units[i++ % units.size()]);
  st.counters["units"] = double(units.size());
}
BENCHMARK(BM_SelfViewDecode_640x480)->Unit(benchmark::kMillisecond);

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
  line("BM_PictureArrival_640x480", "a picture arrives", 33.3, "camera interval");
  line("BM_PictureFirstPaint_640x480", "a picture's first paint", 33.3, "camera interval");
  line("BM_SelfViewDecode_640x480", "self view decodes a unit", 33.3, "camera interval");
  return 0;
}
