// Painting: scenes replayed offscreen, checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <numbers>

#include "vesk_ui/paint/image_store.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/scene.hpp"

namespace {

using vesk_ui::Affine;
using vesk_ui::Color;
using vesk_ui::Rect;
using vesk_ui::offscreen::OffscreenRenderer;
using vesk_ui::paint::Scene;
using Px = OffscreenRenderer::Rgba;

const Color kRed = Color::rgba8(255, 0, 0);
const Color kBlue = Color::rgba8(0, 0, 255);
const Color kBlack = Color::rgba8(0, 0, 0);
const Px kRedPx{255, 0, 0, 255};
const Px kBlackPx{0, 0, 0, 255};
const Px kBluePx{0, 0, 255, 255};

OffscreenRenderer render(const Scene& scene, std::uint32_t w, std::uint32_t h, double scale = 1) {
  OffscreenRenderer r(w, h, scale);
  EXPECT_TRUE(r.render_resilient(scene, kBlack).has_value());
  return r;
}

TEST(UiPaint, FillRectCoversExactlyItsPixels) {
  Scene s(40, 40);
  s.fill_rect(Affine::identity(), Rect{10, 10, 20, 30}, kRed);
  auto r = render(s, 40, 40);
  EXPECT_EQ(r.pixel(10, 10), kRedPx);
  EXPECT_EQ(r.pixel(19, 29), kRedPx);
  EXPECT_EQ(r.pixel(20, 10), kBlackPx);
  EXPECT_EQ(r.pixel(9, 15), kBlackPx);
  EXPECT_EQ(r.pixel(15, 30), kBlackPx);
}

TEST(UiPaint, EmptyAndInvalidShapesPaintNothing) {
  Scene s(20, 20);
  s.fill_rect(Affine::identity(), Rect{2, 2, 18, 2}, kRed);             // zero height
  s.fill_rounded_rect(Affine::identity(), Rect{5, 5, 3, 15}, 4, kRed);  // negative width
  s.fill_circle(Affine::identity(), {10, 10}, 0, kRed);
  s.fill_rect(Affine::identity(), Rect{0, 0, std::numeric_limits<double>::quiet_NaN(), 5}, kRed);
  auto r = render(s, 20, 20);
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) ASSERT_EQ(r.pixel(x, y), kBlackPx) << x << "," << y;
  EXPECT_FALSE(s.failed());
}

TEST(UiPaint, RoundedRectRadiusIsClampedToHalfTheShortSide) {
  // 10 x 4 with radius 8 paints as radius 2: the middle row is full width, the corner pixel is cut.
  Scene s(20, 20);
  s.fill_rounded_rect(Affine::identity(), Rect{0, 0, 10, 4}, 8, kRed);
  auto r = render(s, 20, 20);
  EXPECT_EQ(r.pixel(5, 0), kRedPx);
  EXPECT_EQ(r.pixel(5, 3), kRedPx);
  EXPECT_GT(r.pixel(0, 2).r, 200);  // the straight middle of the left end
  EXPECT_LT(r.pixel(0, 0).r, 128);  // the corner is rounded off
  // Nothing spills outside the rectangle, as an unclamped radius of 8 would.
  EXPECT_EQ(r.pixel(11, 2), kBlackPx);
  EXPECT_EQ(r.pixel(5, 5), kBlackPx);
}

TEST(UiPaint, CircleAndStroke) {
  Scene s(40, 40);
  s.fill_circle(Affine::identity(), {20, 20}, 10, kRed);
  vesk_ui::paint::Stroke ring;
  ring.width = 2;
  s.stroke_circle(Affine::identity(), {20, 20}, 15, ring, kBlue);
  auto r = render(s, 40, 40);
  EXPECT_EQ(r.pixel(20, 20), kRedPx);
  EXPECT_EQ(r.pixel(20, 11), kRedPx);
  EXPECT_EQ(r.pixel(11, 11), kBlackPx);  // outside the disc, inside the ring
  EXPECT_GT(r.pixel(35, 20).b, 200);     // on the ring
  EXPECT_EQ(r.pixel(38, 20), kBlackPx);
}

TEST(UiPaint, ClipsNestAndPopRestores) {
  Scene s(30, 30);
  s.push_clip(Affine::identity(), Rect{0, 0, 15, 30});
  s.push_clip(Affine::identity(), Rect{0, 0, 30, 10});
  s.fill_rect(Affine::identity(), Rect{0, 0, 30, 30}, kRed);
  s.pop_layer();
  s.fill_rect(Affine::identity(), Rect{0, 20, 30, 30}, kBlue);
  s.pop_layer();
  s.fill_rect(Affine::identity(), Rect{20, 0, 30, 5}, kBlue);
  EXPECT_EQ(s.layer_depth(), 0);
  auto r = render(s, 30, 30);
  EXPECT_EQ(r.pixel(5, 5), kRedPx);
  EXPECT_EQ(r.pixel(20, 7), kBlackPx);   // cut by the first clip
  EXPECT_EQ(r.pixel(5, 15), kBlackPx);   // cut by the second clip
  EXPECT_EQ(r.pixel(5, 25), kBluePx);    // second clip popped
  EXPECT_EQ(r.pixel(20, 25), kBlackPx);  // first clip still on
  EXPECT_EQ(r.pixel(25, 2), kBluePx);    // everything popped
}

TEST(UiPaint, UnbalancedPopIsReportedNotFatal) {
  Scene s(10, 10);
  s.pop_layer();
  EXPECT_TRUE(s.failed());
}

TEST(UiPaint, OpacityLayerBlendsTheGroupOnce) {
  Scene s(10, 10);
  s.push_opacity(0.5f);
  s.fill_rect(Affine::identity(), Rect{0, 0, 10, 10}, Color::rgba8(255, 255, 255));
  s.fill_rect(Affine::identity(), Rect{0, 0, 10, 10}, Color::rgba8(255, 255, 255));
  s.pop_layer();
  auto r = render(s, 10, 10);
  EXPECT_NEAR(r.pixel(5, 5).r, 128, 1);
}

TEST(UiPaint, TransformsAndDeviceScale) {
  // A scene recorded for the scale it is rendered at, and one recorded for another scale (which
  // takes the resampling path), give the same pixels.
  for (double recorded : {1.0, 2.0}) {
    SCOPED_TRACE(recorded);
    Scene s(20, 20, recorded);
    EXPECT_EQ(s.device_scale(), recorded);
    s.fill_rect(Affine::translate(10, 5), Rect{0, 0, 5, 5}, kRed);
    s.fill_rect(Affine::identity(), Rect{0, 15, 20, 20}, Color{0, 0, 1, 0.5f});
    s.push_opacity(0.5f);
    s.fill_rect(Affine::identity(), Rect{0, 0, 5, 5}, Color::rgba8(255, 255, 255));
    s.pop_layer();
    // At scale 2 the logical rectangle (10..15, 5..10) covers device pixels 20..30, 10..20.
    auto r = render(s, 40, 40, 2.0);
    EXPECT_EQ(r.pixel(21, 11), kRedPx);
    EXPECT_EQ(r.pixel(29, 19), kRedPx);
    EXPECT_EQ(r.pixel(31, 11), kBlackPx);
    EXPECT_EQ(r.pixel(19, 11), kBlackPx);
    // Translucent drawing lies over the background, not over transparency.
    EXPECT_EQ(r.pixel(5, 35).a, 255);
    EXPECT_NEAR(r.pixel(5, 35).b, 128, 1);
    EXPECT_NEAR(r.pixel(5, 5).r, 128, 1);
    EXPECT_EQ(r.pixel(5, 5).a, 255);
  }
}

TEST(UiPaint, LinearGradientRunsBetweenItsStops) {
  Scene s(100, 4);
  vesk_ui::paint::LinearGradient g{
      {0, 0}, {100, 0}, {{0, kBlack}, {1, Color::rgba8(255, 255, 255)}}};
  s.fill_rect(Affine::identity(), Rect{0, 0, 100, 4}, g);
  auto r = render(s, 100, 4);
  EXPECT_LT(r.pixel(2, 1).r, 12);
  EXPECT_NEAR(r.pixel(50, 1).r, 128, 4);
  EXPECT_GT(r.pixel(98, 1).r, 243);
}

TEST(UiPaint, PathFillEvenOdd) {
  vesk_ui::paint::Path p;
  p.rect(Rect{0, 0, 30, 30}).rect(Rect{10, 10, 20, 20});
  Scene s(30, 30);
  s.fill_path(Affine::identity(), p, kRed, vesk_ui::paint::FillRule::EvenOdd);
  auto r = render(s, 30, 30);
  EXPECT_EQ(r.pixel(5, 5), kRedPx);
  EXPECT_EQ(r.pixel(15, 15), kBlackPx);
}

vesk_ui::paint::Image checker(std::uint32_t w, std::uint32_t h) {
  // Left half red, right half blue, straight RGBA.
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      bool left = x < w / 2;
      p[0] = left ? 255 : 0, p[1] = 0, p[2] = left ? 0 : 255, p[3] = 255;
    }
  return vesk_ui::paint::Image::from_rgba8(w, h, std::move(px));
}

TEST(UiPaint, ImagesScaleIntoTheirRectangle) {
  auto img = checker(4, 2);
  Scene s(40, 20);
  s.draw_image(Affine::identity(), img, Rect{0, 0, 40, 20});
  auto r = render(s, 40, 20);
  EXPECT_EQ(r.pixel(2, 10), kRedPx);
  EXPECT_EQ(r.pixel(37, 10), kBluePx);
}

TEST(UiPaint, SceneKeepsImagePixelsAliveUntilRendered) {
  Scene s(4, 4);
  {
    // Premultiplied ARGB words, as decoded images come: opaque green.
    std::vector<std::uint8_t> px(4 * 4 * 4);
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint32_t g = 0xff00ff00u;
      std::memcpy(&px[i * 4], &g, 4);
    }
    auto img = vesk_ui::paint::Image::from_argb32_premul(4, 4, std::move(px));
    s.draw_image(Affine::identity(), img, Rect{0, 0, 4, 4});
  }  // the only Image handle is gone before the replay
  auto r = render(s, 4, 4);
  EXPECT_EQ(r.pixel(2, 2), (Px{0, 255, 0, 255}));
}

TEST(UiPaint, CoverFitCropsTheOverflowAndCentres) {
  // A 4:1 image covering a square keeps its middle half: the square is split red | blue.
  auto src = vesk_ui::image_store::cover_source_rect(400, 100, Rect{0, 0, 50, 50});
  EXPECT_DOUBLE_EQ(src.x0, 150);
  EXPECT_DOUBLE_EQ(src.x1, 250);
  EXPECT_DOUBLE_EQ(src.y0, 0);
  EXPECT_DOUBLE_EQ(src.y1, 100);

  auto img = checker(8, 2);
  Scene s(40, 40);
  vesk_ui::image_store::paint_image_cover(s, Affine::identity(), img, Rect{10, 10, 30, 30}, 6);
  auto r = render(s, 40, 40);
  EXPECT_EQ(r.pixel(14, 20), kRedPx);
  EXPECT_EQ(r.pixel(26, 20), kBluePx);
  EXPECT_EQ(r.pixel(10, 10), kBlackPx);  // rounded corner clipped
  EXPECT_EQ(r.pixel(5, 20), kBlackPx);   // nothing outside the rectangle
  EXPECT_EQ(s.layer_depth(), 0);
}

}  // namespace
