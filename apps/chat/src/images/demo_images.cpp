/*
 * Draws the two demo pictures by painting in layers: a gradient background first, then shapes
 * blended over whatever is already there. Later shapes therefore cover earlier ones. A call tile
 * is a body, a brighter top half, two concentric avatar discs, a dark name bar and, for one tile,
 * a ring.
 */
#include "images/demo_images.hpp"

#include <algorithm>

namespace chat::images {
namespace {

struct Tile {
  float x, y;
  Rgb body, avatar;
  bool ring;
};

// These sizes tile the 640 x 360 grid. Tiles start at x 26 and 328, which leaves 26 + 286 = 312, a
// 16-pixel gap, and a 26-pixel right margin. Vertically, 188 - (26 + 146) also leaves 16.
constexpr float kTileW = 286, kTileH = 146, kTileRadius = 12;

void draw_tile(Canvas& canvas, const Tile& t) {
  fill_rounded_rect(canvas, t.x, t.y, kTileW, kTileH, kTileRadius, t.body);
  // The half-height layer keeps the same radius, so its lower corners are rounded and the body
  // colour shows beside them.
  fill_rounded_rect(canvas, t.x, t.y, kTileW, kTileH / 2, kTileRadius, brighten(t.body, 18));
  float cx = t.x + kTileW / 2, cy = t.y + 67.16f;
  fill_disc(canvas, cx, cy, 35.04f, t.avatar);
  // The inner disc is 6 pixels smaller in radius and brighter, which leaves a darker 6-pixel rim.
  fill_disc(canvas, cx, cy, 29.04f, brighten(t.avatar, 26));
  fill_rounded_rect(canvas, t.x + 12, t.y + 116, 125.84f, 18, 6, rgb(0x0c0d12));
  if (!t.ring) return;
  // A 3-pixel ring: what the tile covers minus what a rectangle inset by 3 covers.
  auto x0 = static_cast<std::int64_t>(t.x), y0 = static_cast<std::int64_t>(t.y);
  // The loop covers the tile's integer box, which matches the tile exactly when its position is a
  // whole number, as it is for every tile here.
  for (std::int64_t py = y0; py < y0 + static_cast<std::int64_t>(kTileH); ++py) {
    for (std::int64_t px = x0; px < x0 + static_cast<std::int64_t>(kTileW); ++px) {
      float outer = rounded_rect_coverage(px, py, t.x, t.y, kTileW, kTileH, kTileRadius);
      float inner =
          rounded_rect_coverage(px, py, t.x + 3, t.y + 3, kTileW - 6, kTileH - 6, kTileRadius - 3);
      // A pixel deep inside both rectangles gets 1 - 1 = 0; one in the 3-pixel band gets 1 - 0 =
      // 1.
      canvas.blend(px, py, rgb(0x58d68c), std::max(outer - inner, 0.0f));
    }
  }
}

}  // namespace

Canvas draw_call_grid() {
  Canvas canvas(640, 360);
  fill_vertical_gradient(canvas, rgb(0x1a1c26), rgb(0x11121a));
  const Tile tiles[] = {
      {26, 26, rgb(0x3a4a78), rgb(0x789eff), true},
      {328, 26, rgb(0x463c60), rgb(0xb096f4), false},
      {26, 188, rgb(0x365454), rgb(0x78d6c8), false},
      {328, 188, rgb(0x5c4842), rgb(0xf0b296), false},
  };
  for (const Tile& tile : tiles) draw_tile(canvas, tile);
  return canvas;
}

Canvas draw_shared_shot() {
  Canvas canvas(620, 400);
  fill_vertical_gradient(canvas, rgb(0x20222c), rgb(0x16171f));
  fill_rounded_rect(canvas, 28, 28, 564, 344, 16, rgb(0xf4f5f8));
  fill_rounded_rect(canvas, 28, 28, 564, 46, 16, rgb(0x5e7ae8));
  for (float x : {50.0f, 70.0f, 90.0f}) fill_disc(canvas, x, 51, 6, rgb(0xffffff));
  for (int i = 0; i < 6; ++i) {
    float y = 102 + 38.0f * static_cast<float>(i);
    // Rows 0 and 3 are 82% of the window width (about 462 pixels) with a 90-pixel blue lead. The
    // others are 62%. Rows run from y 102 in steps of 38 down to 292.
    bool long_line = i == 0 || i == 3;
    fill_rounded_rect(canvas, 52, y, long_line ? 564 * 0.82f : 564 * 0.62f, 16, 5, rgb(0xd4d8e0));
    if (long_line) fill_rounded_rect(canvas, 52, y, 90, 16, 5, rgb(0x7e96f0));
  }
  return canvas;
}

}  // namespace chat::images
