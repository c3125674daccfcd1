// The painter's transform and clip stack, and the surface and format helpers built on it.
#include <gtest/gtest.h>

#include "vesk_ui/text/format.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/paint/surface.hpp"

namespace {

using vesk_ui::Color;
using vesk_ui::Rect;
using vesk_ui::offscreen::OffscreenRenderer;
using vesk_ui::paint::Painter;
using vesk_ui::paint::Scene;
using Px = OffscreenRenderer::Rgba;

const Color kRed = Color::rgba8(255, 0, 0);
const Px kRedPx{255, 0, 0, 255};
const Px kBlackPx{0, 0, 0, 255};

// Renders onto a black background and expects success, so any pixel nothing painted reads as
// kBlackPx; the renderer is returned for pixel checks.
OffscreenRenderer render(const Scene& scene, std::uint32_t w, std::uint32_t h) {
  OffscreenRenderer r(w, h);
  EXPECT_TRUE(r.render_resilient(scene, Color::rgba8(0, 0, 0)).has_value());
  return r;
}

TEST(UiPainter, SavedScopeRestoresTransformAndPopsItsClips) {
  Scene s(40, 40);
  {
    Painter p(s);
    {
      Painter::Saved saved(p);
      p.translate(10, 10);
      p.clip(Rect{0, 0, 5, 5});
      p.clip_rounded(Rect{0, 0, 5, 5}, 1);
      // Each clip call here adds one layer, so two clips give a depth of 2.
      EXPECT_EQ(s.layer_depth(), 2);
      // clip_bounds reads back in local coordinates: the translated clip covers device
      // (10,10)-(15,15), yet it is reported as {0,0,5,5}.
      EXPECT_EQ(p.clip_bounds(), (Rect{0, 0, 5, 5}));
      p.fill_rect(Rect{0, 0, 20, 20}, kRed);  // cut to (10,10)-(15,15)
    }
    EXPECT_EQ(s.layer_depth(), 0);
    EXPECT_EQ(p.transform(), vesk_ui::Affine::identity());
    p.fill_rect(Rect{30, 30, 35, 35}, kRed);
    p.clip(Rect{0, 0, 1, 1});  // left open on purpose: the painter closes it
  }
  EXPECT_EQ(s.layer_depth(), 0);
  EXPECT_FALSE(s.failed());
  auto r = render(s, 40, 40);
  EXPECT_EQ(r.pixel(12, 12), kRedPx);
  // (16,16) lies inside the translated fill (10..30) but outside the clip, so black here shows the
  // clip cut the fill.
  EXPECT_EQ(r.pixel(16, 16), kBlackPx);
  // Drawn after the scope with the identity transform, so it lands untranslated.
  EXPECT_EQ(r.pixel(32, 32), kRedPx);
}

TEST(UiPainter, RestoreWithoutSaveAndEmptyShapesDoNothing) {
  Scene s(10, 10);
  Painter p(s);
  // A restore with no matching save is ignored, and the save depth stays 0.
  p.restore();
  // Zero width here and zero height on the next line: neither paints, so (5,5) stays black.
  p.fill_rect(Rect{5, 5, 5, 9}, kRed);
  p.fill_rounded_rect(Rect{2, 2, 8, 2}, 3, kRed);
  EXPECT_EQ(p.save_depth(), 0);
  auto r = render(s, 10, 10);
  EXPECT_EQ(r.pixel(5, 5), kBlackPx);
}

TEST(UiPainter, SurfaceSeparatorAndCard) {
  Scene s(40, 40);
  {
    Painter p(s);
    vesk_ui::paint::surface::separator(p, 0, 40, 20.5, kRed);
    vesk_ui::paint::surface::card(p, Rect{4, 4, 16, 16}, 2, kRed);
  }
  auto r = render(s, 40, 40);
  // The separator at y 20.5 colours row 20, while row 22 stays black.
  EXPECT_EQ(r.pixel(30, 20), kRedPx);
  EXPECT_EQ(r.pixel(30, 22), kBlackPx);
  EXPECT_EQ(r.pixel(10, 10), kRedPx);
}

TEST(UiFormat, BytesInBinaryUnits) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
               {84992, "83 KB"},     {132480, "129 KB"},      {1536, "1.5 KB"},
               {1048575, "1.0 MB"},  {5u << 20, "5.0 MB"},    {3ull << 40, "3.0 TB"}};
  // Whole counts below 1024 stay in bytes; 1536 shows as 1.5 KB but 84992 as 83 KB with no
  // decimal; 1048575, one byte short of 1 MB, still reads 1.0 MB.
  for (const auto& c : cases) EXPECT_EQ(vesk_ui::format::bytes(c.n), c.text) << c.n;
}

}  // namespace
