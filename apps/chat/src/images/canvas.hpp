// A small RGBA canvas with the few anti-aliased shapes the demo images are made of. Coordinates
// are pixels; a pixel's centre is at its index + 0.5.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace chat::images {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

constexpr Rgb rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex)};
}

// Adds n to each channel, saturating at 255.
Rgb brighten(Rgb colour, std::uint8_t n);

class Canvas {
 public:
  Canvas(std::uint32_t width, std::uint32_t height);  // every byte zero

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& rgba() const { return pixels_; }  // row by row
  std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) const;
  void set(std::uint32_t x, std::uint32_t y, Rgb colour);

  // Mixes the colour into one pixel with coverage c in [0, 1]; nothing outside the canvas or for
  // c <= 0. The pixel becomes opaque.
  void blend(std::int64_t x, std::int64_t y, Rgb colour, float c);

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> pixels_;
};

// Each row the colour at t = y / (height - 1) between top and bottom.
void fill_vertical_gradient(Canvas& canvas, Rgb top, Rgb bottom);

// How much of pixel (px, py) the rounded rectangle covers: 0 outside, 1 in the straight bands,
// and an anti-aliased edge in the corners.
float rounded_rect_coverage(std::int64_t px, std::int64_t py, float x, float y, float w, float h,
                            float radius);

void fill_rounded_rect(Canvas& canvas, float x, float y, float w, float h, float radius,
                       Rgb colour);
void fill_disc(Canvas& canvas, float cx, float cy, float radius, Rgb colour);

}  // namespace chat::images
