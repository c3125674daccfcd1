// RGBA colour with float channels in 0..1, straight (not premultiplied) alpha.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vesk_ui {

struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

struct Color {
  float r = 0, g = 0, b = 0, a = 1;

  static constexpr Color rgba8(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                               std::uint8_t a = 255) {
    // Each byte maps linearly, so 255 gives 1.0 and 128 gives about 0.502.
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
  }
  static constexpr Color from_rgb8(Rgb8 c) { return rgba8(c.r, c.g, c.b); }
  // 0xRRGGBB
  static constexpr Color hex(std::uint32_t rgb, float alpha = 1.0f) {
    // The alpha byte is ignored; for example 0x336699 gives r 0.2, g 0.4, b 0.6 with the given
    // alpha.
    return {((rgb >> 16) & 0xff) / 255.0f, ((rgb >> 8) & 0xff) / 255.0f, (rgb & 0xff) / 255.0f,
            alpha};
  }
  constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  constexpr Color multiply_alpha(float k) const { return {r, g, b, a * k}; }
  static std::uint8_t to8(float v) {
    // lround rounds halves away from zero and the clamp catches out-of-range channels: 0.5 gives
    // 128 and 1.2 gives 306, clamped to 255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0f), 0L, 255L));
  }
  Rgb8 to_rgb8() const { return {to8(r), to8(g), to8(b)}; }
  std::uint8_t alpha8() const { return to8(a); }
  friend bool operator==(const Color&, const Color&) = default;
};

// Linear interpolation of every channel (alpha included), t clamped to 0..1.
inline Color lerp(const Color& x, const Color& y, float t) {
  // With t clamped, 1.5 gives exactly `y` and -1 gives exactly `x`.
  t = std::clamp(t, 0.0f, 1.0f);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

}  // namespace vesk_ui
