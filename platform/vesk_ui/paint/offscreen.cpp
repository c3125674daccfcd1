/*
 * Renders a paint scene into a Cairo ARGB32 image surface held by Impl, then exposes its raw
 * pixels, reads single pixels back with straight alpha, or encodes it as a PNG. The constructor
 * clamps the size and the scale. render_resilient replays the scene and, if the replay fails,
 * retries once on a fresh surface. data, stride, pixel and encode_png read whichever surface Impl
 * holds at that moment.
 */
#include "vesk_ui/paint/offscreen.hpp"

#include <cairo.h>

#include <cmath>
#include <cstring>

#include "offscreen/png.hpp"
#include "vesk_ui/paint/scene_access.hpp"

namespace vesk_ui::offscreen {

struct OffscreenRenderer::Impl {
  cairo_surface_t* surface = nullptr;
  ~Impl() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// Each side is capped at 32767. A NaN, infinite, zero or negative scale becomes 1. A zero side is
// stored as it is, and render_resilient refuses it.
OffscreenRenderer::OffscreenRenderer(std::uint32_t width, std::uint32_t height, double scale)
    : impl_(std::make_unique<Impl>()),
      width_(std::min<std::uint32_t>(width, 32767)),
      height_(std::min<std::uint32_t>(height, 32767)),
      scale_(std::isfinite(scale) && scale > 0 ? scale : 1.0) {
  impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width_), int(height_));
}
OffscreenRenderer::~OffscreenRenderer() = default;
OffscreenRenderer::OffscreenRenderer(OffscreenRenderer&&) noexcept = default;
OffscreenRenderer& OffscreenRenderer::operator=(OffscreenRenderer&&) noexcept = default;

std::expected<void, std::string> OffscreenRenderer::render_resilient(const paint::Scene& scene,
                                                                     const Color& background) {
  if (width_ == 0 || height_ == 0) return std::unexpected("render: empty frame size");
  // A surface in an error status, for example one whose creation failed, is reported with Cairo's
  // status text before any replay is attempted.
  if (cairo_surface_status(impl_->surface) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("render: ") +
                           cairo_status_to_string(cairo_surface_status(impl_->surface)));
  if (paint::detail::replay(scene, impl_->surface, scale_, background)) return {};
  // A replay that failed half-way may have left garbage: start over on a fresh surface.
  cairo_surface_destroy(impl_->surface);
  impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width_), int(height_));
  if (paint::detail::replay(scene, impl_->surface, scale_, background)) return {};
  return std::unexpected("render: the scene could not be drawn");
}

std::expected<std::vector<std::uint8_t>, std::string> OffscreenRenderer::encode_png() const {
  // Flushing makes all pending drawing visible in the surface data before it is read.
  cairo_surface_flush(impl_->surface);
  return ::offscreen::encode_png(data(), width_, height_, stride());
}

std::span<const std::uint8_t> OffscreenRenderer::data() const {
  const unsigned char* d = cairo_image_surface_get_data(impl_->surface);
  if (!d) return {};
  return {d, stride() * height_};
}

std::size_t OffscreenRenderer::stride() const {
  return std::size_t(cairo_image_surface_get_stride(impl_->surface));
}

OffscreenRenderer::Rgba OffscreenRenderer::pixel(std::uint32_t x, std::uint32_t y) const {
  // An out-of-range coordinate or a surface without data gives a zeroed Rgba.
  if (x >= width_ || y >= height_) return {};
  auto d = data();
  if (d.empty()) return {};
  std::uint32_t p;
  // memcpy reads the native-endian word without an unaligned or type-punned access, so alpha lands
  // in the top byte.
  std::memcpy(&p, d.data() + y * stride() + 4 * x, 4);
  std::uint32_t a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  // This undoes premultiplication: a stored red of 64 at alpha 128 gives 64 * 255 / 128 = 127.
  // Fully transparent and opaque pixels are returned unchanged.
  if (a != 0 && a != 255) r = r * 255 / a, g = g * 255 / a, b = b * 255 / a;
  return {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), std::uint8_t(a)};
}

}  // namespace vesk_ui::offscreen
