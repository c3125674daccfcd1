/*
 * Implements an RGBA canvas stored row by row, with four bytes per pixel at (y * width + x) * 4.
 * Each shape works out, per pixel, how much of the pixel it covers from the distance to the
 * pixel's centre. It passes that coverage to blend, which mixes the colour over the old pixel and
 * makes it opaque. The fill helpers scan a bounding box that may reach past the canvas, and blend
 * discards those pixels.
 */
#include "images/canvas.hpp"

#include <algorithm>
#include <cmath>

namespace chat::images {
namespace {

std::uint8_t channel(float v) {
  // Truncate towards zero, keep within a byte.
  if (!(v > 0.0f)) return 0;
  // Truncation means 127.9 gives 127. The earlier !(v > 0) test also maps NaN to 0.
  return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

}  // namespace

Rgb brighten(Rgb c, std::uint8_t n) {
  // v + n is computed as int, so 250 + 18 saturates to 255 instead of wrapping to 12.
  auto add = [n](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255, v + n)); };
  return {add(c.r), add(c.g), add(c.b)};
}

// Widening to size_t before multiplying keeps width * height * 4 from overflowing 32 bits.
Canvas::Canvas(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(std::size_t{width} * height * 4, 0) {}

std::array<std::uint8_t, 4> Canvas::pixel(std::uint32_t x, std::uint32_t y) const {
  // There is no bounds check: x must be below width and y below height.
  std::size_t at = (std::size_t{y} * width_ + x) * 4;
  return {pixels_[at], pixels_[at + 1], pixels_[at + 2], pixels_[at + 3]};
}

void Canvas::set(std::uint32_t x, std::uint32_t y, Rgb c) {
  std::size_t at = (std::size_t{y} * width_ + x) * 4;
  pixels_[at] = c.r;
  pixels_[at + 1] = c.g;
  pixels_[at + 2] = c.b;
  pixels_[at + 3] = 255;
}

void Canvas::blend(std::int64_t x, std::int64_t y, Rgb c, float coverage) {
  if (!(coverage > 0.0f) || x < 0 || y < 0 || x >= width_ || y >= height_) return;
  coverage = std::min(coverage, 1.0f);
  // Example: coverage 0.25, source 200, old 40 gives 0.25 * 200 + 0.75 * 40 = 80.
  std::size_t at = (static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4;
  auto mix = [&](std::uint8_t src, std::uint8_t old) {
    return channel(coverage * src + (1.0f - coverage) * old);
  };
  pixels_[at] = mix(c.r, pixels_[at]);
  pixels_[at + 1] = mix(c.g, pixels_[at + 1]);
  pixels_[at + 2] = mix(c.b, pixels_[at + 2]);
  pixels_[at + 3] = 255;
}

void fill_vertical_gradient(Canvas& canvas, Rgb top, Rgb bottom) {
  for (std::uint32_t y = 0; y < canvas.height(); ++y) {
    // A one-row canvas uses t = 0 (the top colour) to avoid dividing by zero. With height 360, row
    // 359 gives t = 1, the bottom colour.
    float t = canvas.height() > 1 ? static_cast<float>(y) / static_cast<float>(canvas.height() - 1)
                                  : 0.0f;
    auto lerp = [t](std::uint8_t a, std::uint8_t b) {
      // Computed in float, so the difference may be negative when bottom is darker than top.
      return channel(a + (static_cast<float>(b) - static_cast<float>(a)) * t);
    };
    Rgb c{lerp(top.r, bottom.r), lerp(top.g, bottom.g), lerp(top.b, bottom.b)};
    for (std::uint32_t x = 0; x < canvas.width(); ++x) canvas.set(x, y, c);
  }
}

float rounded_rect_coverage(std::int64_t px, std::int64_t py, float x, float y, float w, float h,
                            float radius) {
  // The radius is limited to half the shorter side so that opposite corners never overlap.
  float r = std::clamp(radius, 0.0f, std::min(w, h) / 2.0f);
  float cx = static_cast<float>(px) + 0.5f;
  float cy = static_cast<float>(py) + 0.5f;
  // Only the pixel centre is tested, so the straight sides are hard edges and only the corners are
  // blended.
  if (cx < x || cx > x + w || cy < y || cy > y + h) return 0.0f;
  // How far the centre lies into a corner zone, horizontally and vertically.
  float dx = std::max({x + r - cx, cx - (x + w - r), 0.0f});
  float dy = std::max({y + r - cy, cy - (y + h - r), 0.0f});
  if (dx == 0.0f || dy == 0.0f) return 1.0f;
  // Coverage falls from 1 to 0 across one pixel around the arc: with r = 12, a centre exactly 12
  // from the corner centre gets 0.5.
  return std::clamp(r + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
}

void fill_rounded_rect(Canvas& canvas, float x, float y, float w, float h, float radius,
                       Rgb colour) {
  // floor and ceil widen the box to every pixel the shape can touch.
  auto x0 = static_cast<std::int64_t>(std::floor(x));
  auto x1 = static_cast<std::int64_t>(std::ceil(x + w));
  auto y0 = static_cast<std::int64_t>(std::floor(y));
  auto y1 = static_cast<std::int64_t>(std::ceil(y + h));
  for (std::int64_t py = y0; py < y1; ++py) {
    for (std::int64_t px = x0; px < x1; ++px) {
      canvas.blend(px, py, colour, rounded_rect_coverage(px, py, x, y, w, h, radius));
    }
  }
}

void fill_disc(Canvas& canvas, float cx, float cy, float radius, Rgb colour) {
  auto x0 = static_cast<std::int64_t>(std::floor(cx - radius));
  auto x1 = static_cast<std::int64_t>(std::ceil(cx + radius));
  auto y0 = static_cast<std::int64_t>(std::floor(cy - radius));
  auto y1 = static_cast<std::int64_t>(std::ceil(cy + radius));
  for (std::int64_t py = y0; py < y1; ++py) {
    for (std::int64_t px = x0; px < x1; ++px) {
      float dx = static_cast<float>(px) + 0.5f - cx;
      float dy = static_cast<float>(py) + 0.5f - cy;
      // Same one-pixel falloff as the corners: with radius 6, a centre at distance 6 gets 0.5.
      float coverage = std::clamp(radius + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
      canvas.blend(px, py, colour, coverage);
    }
  }
}

}  // namespace chat::images
