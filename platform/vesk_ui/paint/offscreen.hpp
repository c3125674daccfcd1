// Rendering a frame without a window, for screenshots and tests. It replays the same scene the
// window would present, so a screenshot equals what the window shows.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vesk_ui/color.hpp"
#include "vesk_ui/paint/scene.hpp"

namespace vesk_ui::offscreen {

class OffscreenRenderer {
 public:
  // A target of `width` x `height` device pixels; `scale` device pixels per logical pixel.
  OffscreenRenderer(std::uint32_t width, std::uint32_t height, double scale = 1.0);
  ~OffscreenRenderer();
  OffscreenRenderer(OffscreenRenderer&&) noexcept;
  OffscreenRenderer& operator=(OffscreenRenderer&&) noexcept;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Renders `scene` over `background`. When the scene itself failed or the replay fails, the
  // frame is rendered again from a clean target so a frame always comes out; the error is
  // returned only when even that fails.
  std::expected<void, std::string> render_resilient(const paint::Scene& scene,
                                                    const Color& background = Color{0, 0, 0, 1});
  // The rendered frame as PNG bytes.
  std::expected<std::vector<std::uint8_t>, std::string> encode_png() const;

  // A pixel as straight-alpha RGBA (for tests).
  struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
  };
  Rgba pixel(std::uint32_t x, std::uint32_t y) const;
  // Raw premultiplied ARGB32 rows.
  std::span<const std::uint8_t> data() const;
  std::size_t stride() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t width_ = 0, height_ = 0;
  double scale_ = 1.0;
};

}  // namespace vesk_ui::offscreen
