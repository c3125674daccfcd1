/*
 * Records drawing into a Cairo recording surface owned by each Scene, so a frame can be replayed
 * later onto any target. Path stores verbs and points, turning quadratics and arcs into cubics.
 * Image shares its pixel buffer and gets a unique id. Every draw call sets the full transform
 * itself, and clip and opacity layers are tracked in a float stack that pop_layer unwinds in
 * reverse order. Large downscaled pictures go through a process-wide cache of scaled copies, and
 * the detail functions turn images into Cairo surfaces and replay a scene onto a target.
 */
#include "vesk_ui/paint/scene.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <numbers>

#include "vesk_ui/paint/scene_access.hpp"
#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"

namespace vesk_ui::paint {

namespace {
// Starts at 1, and each Image built through from_rgba8 takes the next value. Only uniqueness
// matters, which relaxed ordering keeps; the id keys the scaled-copy cache.
std::atomic<std::uint64_t> next_image_id{1};

bool finite(const Rect& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1);
}

void rounded_rect_path(cairo_t* cr, const Rect& r, double radius) {
  double w = r.width(), h = r.height();
  // Radius is clamped to half the shorter side: a 10x4 rect with radius 5 gets radius 2.
  radius = std::clamp(radius, 0.0, std::min(w, h) / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, r.x0, r.y0, w, h);
    return;
  }
  constexpr double pi = std::numbers::pi;
  // Starts a new sub-path so the first arc is not joined by a line to an earlier current point;
  // the four arcs run from the top-right corner around to the top-left.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x1 - radius, r.y0 + radius, radius, -pi / 2, 0);
  cairo_arc(cr, r.x1 - radius, r.y1 - radius, radius, 0, pi / 2);
  cairo_arc(cr, r.x0 + radius, r.y1 - radius, radius, pi / 2, pi);
  cairo_arc(cr, r.x0 + radius, r.y0 + radius, radius, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

void add_path(cairo_t* cr, const Path& p) {
  const auto& pts = p.points();
  std::size_t i = 0;
  // Each verb consumes its own points from pts in order: Move and Line take one, Curve three,
  // Close none.
  for (auto v : p.verbs()) {
    switch (v) {
      case Path::Verb::Move:
        cairo_move_to(cr, pts[i].x, pts[i].y), ++i;
        break;
      case Path::Verb::Line:
        cairo_line_to(cr, pts[i].x, pts[i].y), ++i;
        break;
      case Path::Verb::Curve:
        cairo_curve_to(cr, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, pts[i + 2].x,
                       pts[i + 2].y);
        i += 3;
        break;
      case Path::Verb::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

void apply_stroke(cairo_t* cr, const Stroke& s) {
  // Every stroke property is set each time because the Cairo context keeps state between commands.
  cairo_set_line_width(cr, s.width);
  cairo_set_line_cap(cr, s.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                         : s.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                    : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, s.join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                          : s.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                      : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, s.miter_limit);
  // A count of 0 turns dashing off; the dash offset is always 0.
  cairo_set_dash(cr, s.dashes.empty() ? nullptr : s.dashes.data(),
                 static_cast<int>(s.dashes.size()), 0);
}

void add_stops(cairo_pattern_t* p, const std::vector<GradientStop>& stops) {
  // Offsets are clamped into 0..1 before being added.
  for (const auto& s : stops)
    cairo_pattern_add_color_stop_rgba(p, std::clamp(s.offset, 0.0f, 1.0f), s.color.r, s.color.g,
                                      s.color.b, s.color.a);
}
}  // namespace

// ---- Path ----

Path& Path::move_to(double x, double y) {
  verbs_.push_back(Verb::Move);
  points_.push_back({x, y});
  has_current_ = true;
  current_ = {x, y};
  return *this;
}
Path& Path::line_to(double x, double y) {
  // With no current point, a line starts a new sub-path at its end point instead.
  if (!has_current_) return move_to(x, y);
  verbs_.push_back(Verb::Line);
  points_.push_back({x, y});
  current_ = {x, y};
  return *this;
}
Path& Path::quad_to(double cx, double cy, double x, double y) {
  // With no current point, the control point becomes the start.
  if (!has_current_) move_to(cx, cy);
  Point p0 = current_;
  // A quadratic becomes a cubic whose controls lie two thirds of the way toward the quadratic
  // control: from (0,0) with control (3,0) to (3,3), the controls are (2,0) and (3,1).
  return curve_to(p0.x + 2.0 / 3 * (cx - p0.x), p0.y + 2.0 / 3 * (cy - p0.y),
                  x + 2.0 / 3 * (cx - x), y + 2.0 / 3 * (cy - y), x, y);
}
Path& Path::curve_to(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  if (!has_current_) move_to(c1x, c1y);
  verbs_.push_back(Verb::Curve);
  points_.insert(points_.end(), {Point{c1x, c1y}, Point{c2x, c2y}, Point{x, y}});
  current_ = {x, y};
  return *this;
}
Path& Path::arc(double cx, double cy, double r, double a0, double a1) {
  // Split into quarter turns at most and approximate each with one cubic.
  if (a1 < a0) std::swap(a0, a1);
  double sweep = a1 - a0;
  // The epsilon keeps an exact quarter turn from rounding up to two pieces; a full turn gives n =
  // 4, and a zero sweep still gives one piece.
  int n = std::max(1, static_cast<int>(std::ceil(sweep / (std::numbers::pi / 2) - 1e-9)));
  double step = sweep / n;
  Point start{cx + r * std::cos(a0), cy + r * std::sin(a0)};
  if (has_current_)
    line_to(start.x, start.y);
  else
    move_to(start.x, start.y);
  for (int i = 0; i < n; ++i) {
    double t0 = a0 + i * step, t1 = t0 + step;
    // Standard cubic handle length for an arc of `step`; for a quarter turn k is about 0.5523.
    double k = 4.0 / 3.0 * std::tan(step / 4);
    Point p0{cx + r * std::cos(t0), cy + r * std::sin(t0)};
    Point p3{cx + r * std::cos(t1), cy + r * std::sin(t1)};
    // Controls lie along the tangents at both ends, the direction (-sin, cos) scaled by k * r.
    curve_to(p0.x - k * r * std::sin(t0), p0.y + k * r * std::cos(t0), p3.x + k * r * std::sin(t1),
             p3.y - k * r * std::cos(t1), p3.x, p3.y);
  }
  return *this;
}
Path& Path::close() {
  // Close is only recorded when a sub-path is open, and afterwards the next line_to starts a fresh
  // sub-path.
  if (has_current_) verbs_.push_back(Verb::Close);
  has_current_ = false;
  return *this;
}
Path& Path::rect(const Rect& r) {
  return move_to(r.x0, r.y0).line_to(r.x1, r.y0).line_to(r.x1, r.y1).line_to(r.x0, r.y1).close();
}
Path& Path::rounded_rect(const Rect& r, double radius) {
  radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
  if (radius <= 0) return rect(r);
  constexpr double pi = std::numbers::pi;
  has_current_ = false;
  // Each arc then joins its start with a line_to, which draws the straight edges between corners;
  // the first join has zero length.
  move_to(r.x1 - radius, r.y0);
  arc(r.x1 - radius, r.y0 + radius, radius, -pi / 2, 0);
  arc(r.x1 - radius, r.y1 - radius, radius, 0, pi / 2);
  arc(r.x0 + radius, r.y1 - radius, radius, pi / 2, pi);
  arc(r.x0 + radius, r.y0 + radius, radius, pi, 3 * pi / 2);
  return close();
}
Path& Path::circle(double cx, double cy, double r) {
  has_current_ = false;
  // Move to angle 0 first, so the arc's start point coincides with it and the circle is four
  // quarter cubics.
  move_to(cx + r, cy);
  arc(cx, cy, r, 0, 2 * std::numbers::pi);
  return close();
}

// ---- Image ----

Image Image::from_rgba8(std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t> bytes) {
  Image img;
  // Computed in 64 bits so width * height * 4 cannot overflow. Too few bytes returns a default
  // Image; extra bytes are accepted.
  if (std::uint64_t(width) * height * 4 > bytes.size()) return img;
  // Copies of the Image share this one buffer.
  img.pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  img.width_ = width;
  img.height_ = height;
  img.format_ = PixelFormat::Rgba8;
  img.id_ = next_image_id.fetch_add(1, std::memory_order_relaxed);
  return img;
}

namespace {
// One row of straight-alpha RGBA bytes as premultiplied native-endian 0xAARRGGBB words.
void rgba8_to_argb32_premul(const std::uint8_t* in, std::uint32_t* out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    std::uint32_t r = in[4 * x], g = in[4 * x + 1], b = in[4 * x + 2], a = in[4 * x + 3];
    // Premultiplies with rounding to nearest: r = 255 with a = 128 gives (32640 + 127) / 255 =
    // 128.
    r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
    out[x] = (a << 24) | (r << 16) | (g << 8) | b;
  }
}
}  // namespace

Image Image::premultiplied() const {
  // Invalid or already premultiplied images come back as copies sharing the same pixels.
  if (!is_valid() || format_ == PixelFormat::Argb32Premul) return *this;
  const std::size_t n = std::size_t(width_) * height_;
  std::vector<std::uint8_t> out(n * 4);
  // Rows are packed at width * 4, so the whole picture is converted as one run of width * height
  // pixels.
  rgba8_to_argb32_premul(pixels_->data(), reinterpret_cast<std::uint32_t*>(out.data()), n);
  return from_argb32_premul(width_, height_, std::move(out));
}

Image Image::from_argb32_premul(std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t> bytes) {
  // Reuses from_rgba8 for the size check and a fresh id, then relabels the format.
  Image img = from_rgba8(width, height, std::move(bytes));
  img.format_ = PixelFormat::Argb32Premul;
  return img;
}

// ---- Scene ----

struct Scene::Impl {
  double width = 0, height = 0, device_scale = 1;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  // Set by an unbalanced pop, an image that could not become a surface, or
  // SceneAccess::mark_failed.
  bool failed = false;
  // One entry per open layer: a negative value is a clip, otherwise the group's opacity.
  std::vector<float> layers;
  ~Impl() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
};

Scene::Scene(double width, double height, double device_scale)
    : impl_(std::make_unique<Impl>()) {
  // Non-finite or negative sizes become 0.
  impl_->width = std::isfinite(width) ? std::max(0.0, width) : 0;
  impl_->height = std::isfinite(height) ? std::max(0.0, height) : 0;
  impl_->device_scale = std::isfinite(device_scale) && device_scale > 0 ? device_scale : 1.0;
  // Unbounded: the renderer decides what is visible. The device scale makes the recording hold
  // device pixels: painted onto a target of the same device scale, Cairo replays the commands
  // straight onto it instead of rasterising the whole scene into a scratch image and resampling.
  impl_->surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
  cairo_surface_set_device_scale(impl_->surface, impl_->device_scale, impl_->device_scale);
  impl_->cr = cairo_create(impl_->surface);
}
Scene::~Scene() = default;
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;

double Scene::width() const {
  return impl_->width;
}
double Scene::height() const {
  return impl_->height;
}
double Scene::device_scale() const {
  return impl_->device_scale;
}
bool Scene::failed() const {
  // Combines this scene's own flag with Cairo's error status on the context.
  return impl_->failed || cairo_status(impl_->cr) != CAIRO_STATUS_SUCCESS;
}

void Scene::fill_rect(const Affine& t, const Rect& r, const Brush& brush) {
  if (r.is_empty() || !finite(r)) return;
  cairo_t* cr = impl_->cr;
  // Each command sets its full matrix, so no command depends on the transform of an earlier one.
  detail::set_transform(cr, t);
  cairo_rectangle(cr, r.x0, r.y0, r.width(), r.height());
  detail::set_source(cr, brush);
  cairo_fill(cr);
}

void Scene::fill_rounded_rect(const Affine& t, const Rect& r, double radius, const Brush& brush) {
  if (r.is_empty() || !finite(r)) return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  // A non-finite radius gives square corners.
  rounded_rect_path(cr, r, std::isfinite(radius) ? radius : 0);
  detail::set_source(cr, brush);
  cairo_fill(cr);
}

void Scene::stroke_rect(const Affine& t, const Rect& r, const Stroke& stroke, const Brush& brush) {
  // Radius 0 makes rounded_rect_path emit a plain rectangle.
  stroke_rounded_rect(t, r, 0, stroke, brush);
}

void Scene::stroke_rounded_rect(const Affine& t, const Rect& r, double radius, const Stroke& stroke,
                                const Brush& brush) {
  // The negated comparison also rejects a NaN width.
  if (r.is_empty() || !finite(r) || !(stroke.width > 0)) return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  rounded_rect_path(cr, r, std::isfinite(radius) ? radius : 0);
  apply_stroke(cr, stroke);
  detail::set_source(cr, brush);
  cairo_stroke(cr);
}

void Scene::fill_circle(const Affine& t, Point c, double radius, const Brush& brush) {
  // Negated comparisons reject NaN as well as zero and negative radii.
  if (!(radius > 0) || !std::isfinite(radius) || !std::isfinite(c.x) || !std::isfinite(c.y)) return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  cairo_new_sub_path(cr);
  cairo_arc(cr, c.x, c.y, radius, 0, 2 * std::numbers::pi);
  detail::set_source(cr, brush);
  cairo_fill(cr);
}

void Scene::stroke_circle(const Affine& t, Point c, double radius, const Stroke& stroke,
                          const Brush& brush) {
  if (!(radius > 0) || !std::isfinite(radius) || !(stroke.width > 0)) return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  cairo_new_sub_path(cr);
  cairo_arc(cr, c.x, c.y, radius, 0, 2 * std::numbers::pi);
  apply_stroke(cr, stroke);
  detail::set_source(cr, brush);
  cairo_stroke(cr);
}

void Scene::fill_path(const Affine& t, const Path& path, const Brush& brush, FillRule rule) {
  if (path.empty()) return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  add_path(cr, path);
  // The fill rule is reset to winding afterwards, because other fills never set it.
  cairo_set_fill_rule(
      cr, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  detail::set_source(cr, brush);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

void Scene::stroke_path(const Affine& t, const Path& path, const Stroke& stroke,
                        const Brush& brush) {
  if (path.empty() || !(stroke.width > 0)) return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  add_path(cr, path);
  apply_stroke(cr, stroke);
  detail::set_source(cr, brush);
  cairo_stroke(cr);
}

void Scene::line(const Affine& t, Point a, Point b, const Stroke& stroke, const Brush& brush) {
  Path p;
  // Goes through stroke_path, so its checks on stroke width apply.
  p.move_to(a.x, a.y).line_to(b.x, b.y);
  stroke_path(t, p, stroke, brush);
}

void Scene::draw_image(const Affine& t, const Image& image, const Rect& dest, float opacity) {
  if (!image.is_valid()) return;
  draw_image_part(t, image, Rect{0, 0, double(image.width()), double(image.height())}, dest,
                  opacity);
}

namespace {

// Paints `src` of `surf` scaled onto `dest` (in the current user space of `cr`).
void paint_scaled(cairo_t* cr, cairo_surface_t* surf, const Rect& src, const Rect& dest,
                  cairo_filter_t filter, double alpha) {
  // Save and restore confine the clip, matrix and source to this paint.
  cairo_save(cr);
  cairo_rectangle(cr, dest.x0, dest.y0, dest.width(), dest.height());
  cairo_clip(cr);
  cairo_translate(cr, dest.x0, dest.y0);
  // Maps src onto dest: with src 10,10..110,60 and dest 0,0..50,25 the scale is 0.5 and source
  // pixel (10,10) lands at (0,0).
  cairo_scale(cr, dest.width() / src.width(), dest.height() / src.height());
  cairo_translate(cr, -src.x0, -src.y0);
  cairo_set_source_surface(cr, surf, 0, 0);
  cairo_pattern_t* pat = cairo_get_source(cr);
  // PAD makes samples past the picture's border repeat its edge pixels instead of fading to
  // transparent.
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pat, filter);
  if (alpha >= 1)
    cairo_paint(cr);
  else
    cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}

// Bilinear sampling holds up down to half size; below that, GOOD averages the skipped pixels.
cairo_filter_t filter_for(double sx, double sy) {
  // A scale of 0.4 on either axis selects GOOD; 0.5 and above stay bilinear.
  return (sx < 0.5 || sy < 0.5) ? CAIRO_FILTER_GOOD : CAIRO_FILTER_BILINEAR;
}

// Large pictures painted smaller frame after frame (camera pictures in a call's grid) cost most
// of a frame when they are scaled on every replay; their scaled copies are kept, a few at a time,
// and painted pixel for pixel. Decoded video is converted to Cairo's pixels in the same step, at
// the smaller size, so a picture costs its conversion only once it is shown.
struct ScaledKey {
  // Image id, source rect and output size together identify a copy; any difference makes a
  // separate entry.
  std::uint64_t image = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width = 0, height = 0;
  bool operator==(const ScaledKey&) const = default;
};

class ScaledCopies {
 public:
  // At most 32 copies are kept, most recently used first, and no copy exceeds 4096 * 4096 pixels.
  static constexpr std::size_t kEntries = 32;
  static constexpr std::int64_t kMaxPixels = 4096 * 4096;

  // A new reference to the copy of `src` of `image` at `width` x `height`, or null.
  cairo_surface_t* get(const Image& image, const Rect& src, int width, int height) {
    const ScaledKey key{image.id(), src.x0, src.y0, src.x1, src.y1, width, height};
    {
      std::lock_guard lock(m_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->first == key) {
          // A hit moves to the front, and the caller gets its own reference, which it must
          // destroy.
          kept_.splice(kept_.begin(), kept_, it);
          return cairo_surface_reference(it->second);
        }
    }
    // Creation and scaling run outside the lock, so other threads can look up copies meanwhile.
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(copy);
      return nullptr;
    }
    // The source rectangle to whole pixels inside the picture.
    const int iw = int(image.width()), ih = int(image.height());
    // Each edge is rounded to a whole pixel and the rect kept at least one pixel wide: src.x0 =
    // -0.4 and src.x1 = 0.3 in a 100-pixel picture give 0..1.
    const int x0 = std::clamp(int(std::lround(src.x0)), 0, iw - 1);
    const int y0 = std::clamp(int(std::lround(src.y0)), 0, ih - 1);
    const int x1 = std::clamp(int(std::lround(src.x1)), x0 + 1, iw);
    const int y1 = std::clamp(int(std::lround(src.y1)), y0 + 1, ih);
    // Both pixel formats are four bytes a pixel, rows packed, which the filter treats alike.
    // Decoded video (straight RGBA, opaque) is scaled as it is and converted afterwards at the
    // smaller size; premultiplied pixels filter correctly as they are.
    const int in_stride = iw * 4;
    std::uint8_t* out = cairo_image_surface_get_data(copy);
    const int out_stride = cairo_image_surface_get_stride(copy);
    // Flush before writing straight into the surface memory; mark_dirty afterwards tells Cairo the
    // pixels changed.
    cairo_surface_flush(copy);
    libyuv::ARGBScale(image.bytes().data() + std::size_t(y0) * in_stride + std::size_t(x0) * 4,
                      in_stride, x1 - x0, y1 - y0, out, out_stride, width, height,
                      libyuv::kFilterBox);
    if (image.format() == PixelFormat::Rgba8) {
      // RGBA pixels are reordered into Cairo's channel layout and then premultiplied, at the
      // smaller size.
      libyuv::ABGRToARGB(out, out_stride, out, out_stride, width, height);
      libyuv::ARGBAttenuate(out, out_stride, out, out_stride, width, height);
    }
    cairo_surface_mark_dirty(copy);
    std::lock_guard lock(m_);
    // The cache holds its own reference, and the reference from creation goes to the caller.
    kept_.emplace_front(key, cairo_surface_reference(copy));
    if (kept_.size() > kEntries) {
      // Eviction drops only the cache's reference; a copy still referenced elsewhere stays alive.
      cairo_surface_destroy(kept_.back().second);
      kept_.pop_back();
    }
    return copy;
  }

 private:
  std::mutex m_;
  std::list<std::pair<ScaledKey, cairo_surface_t*>> kept_;
};

ScaledCopies& scaled_copies() {
  // Never deleted, so the cache is not torn down during destruction at exit.
  static auto* copies = new ScaledCopies;  // kept for the life of the process
  return *copies;
}

}  // namespace

void Scene::draw_image_part(const Affine& t, const Image& image, const Rect& src, const Rect& dest,
                            float opacity) {
  if (!image.is_valid() || src.is_empty() || dest.is_empty() || !finite(dest) || !finite(src))
    return;
  cairo_t* cr = impl_->cr;
  detail::set_transform(cr, t);
  // Opacity is clamped to 0..1.
  const double alpha = std::clamp(opacity, 0.0f, 1.0f);
  // The size `dest` covers on the device, when the transform only scales and moves.
  const double ds = impl_->device_scale;
  const double dw = dest.width() * t.a * ds, dh = dest.height() * t.d * ds;
  // The cached path needs a transform that only scales by positive factors and moves, a target of
  // at least one device pixel that is smaller than src on both axes, at least 65536 source pixels,
  // and a target within kMaxPixels. Example: a 1920x1080 picture drawn 320x180 with t.a = 1 and
  // device scale 2 covers 640x360 and qualifies.
  if (t.b == 0 && t.c == 0 && t.a > 0 && t.d > 0 && dw >= 1 && dh >= 1 && dw < src.width() &&
      dh < src.height() && src.width() * src.height() >= 256 * 256 &&
      dw * dh <= ScaledCopies::kMaxPixels) {
    // The copy is made for `dest` snapped to whole device pixels and laid on them one to one,
    // which Cairo does as a plain copy of the pixels instead of resampling them.
    const double x0 = std::round((t.a * dest.x0 + t.e) * ds), x1 = std::round((t.a * dest.x1 + t.e) * ds);
    const double y0 = std::round((t.d * dest.y0 + t.f) * ds), y1 = std::round((t.d * dest.y1 + t.f) * ds);
    const int w = int(x1 - x0), h = int(y1 - y0);
    if (w >= 1 && h >= 1) {
      if (cairo_surface_t* copy = scaled_copies().get(image, src, w, h)) {
        cairo_save(cr);
        cairo_identity_matrix(cr);
        // With the identity scaled by 1 / ds, user units equal device pixels on the recording, so
        // integer offsets and NEAREST filtering copy pixels one to one.
        cairo_scale(cr, 1 / ds, 1 / ds);
        cairo_set_source_surface(cr, copy, x0, y0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_rectangle(cr, x0, y0, w, h);
        if (alpha >= 1) {
          cairo_fill(cr);
        } else {
          // Partial opacity clips to the rectangle and paints the source with alpha.
          cairo_clip(cr);
          cairo_paint_with_alpha(cr, alpha);
        }
        cairo_restore(cr);
        cairo_surface_destroy(copy);
        return;
      }
    }
  }
  const double sx = dest.width() / src.width(), sy = dest.height() / src.height();
  // A large decoded video picture shown at its size or larger: converted once, on its first
  // frame, and painted from that copy afterwards.
  const std::int64_t iw = image.width(), ih = image.height();
  // An RGBA8 picture in the size range that missed the path above gets a converted copy at its
  // full size, cached under the whole rect, and is then painted with normal sampling.
  if (image.format() == PixelFormat::Rgba8 && iw * ih >= 256 * 256 &&
      iw * ih <= ScaledCopies::kMaxPixels) {
    const Rect whole{0, 0, double(iw), double(ih)};
    if (cairo_surface_t* copy = scaled_copies().get(image, whole, int(iw), int(ih))) {
      paint_scaled(cr, copy, src, dest, filter_for(sx, sy), alpha);
      cairo_surface_destroy(copy);
      return;
    }
  }
  // Otherwise a new surface is built for this draw, and failure marks the scene failed.
  cairo_surface_t* surf = detail::image_surface(image);
  if (!surf) {
    impl_->failed = true;
    return;
  }
  paint_scaled(cr, surf, src, dest, filter_for(sx, sy), alpha);
  cairo_surface_destroy(surf);
}

void Scene::push_clip(const Affine& t, const Rect& r) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  // -1 marks a clip layer, which pop_layer undoes with cairo_restore.
  impl_->layers.push_back(-1);
  detail::set_transform(cr, t);
  // A non-finite rect becomes Rect{}, and negative sizes are raised to 0.
  Rect c = finite(r) ? r : Rect{};
  cairo_rectangle(cr, c.x0, c.y0, std::max(0.0, c.width()), std::max(0.0, c.height()));
  cairo_clip(cr);
}

void Scene::push_clip_rounded(const Affine& t, const Rect& r, double radius) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  impl_->layers.push_back(-1);
  detail::set_transform(cr, t);
  // An empty or non-finite rect clips to a zero-size rectangle.
  if (r.is_empty() || !finite(r))
    cairo_rectangle(cr, 0, 0, 0, 0);
  else
    rounded_rect_path(cr, r, std::isfinite(radius) ? radius : 0);
  cairo_clip(cr);
}

void Scene::push_clip_path(const Affine& t, const Path& path) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  impl_->layers.push_back(-1);
  detail::set_transform(cr, t);
  add_path(cr, path);
  cairo_clip(cr);
}

void Scene::push_opacity(float alpha) {
  cairo_t* cr = impl_->cr;
  cairo_push_group(cr);
  // A stored value of 0 or more marks an opacity group; NaN becomes fully opaque.
  impl_->layers.push_back(std::clamp(std::isfinite(alpha) ? alpha : 1.0f, 0.0f, 1.0f));
}

void Scene::pop_layer() {
  if (impl_->layers.empty()) {
    impl_->failed = true;  // unbalanced pop: a painter bug, but never corrupt the state
    return;
  }
  // Layers come off in reverse order of their pushes.
  float kind = impl_->layers.back();
  impl_->layers.pop_back();
  cairo_t* cr = impl_->cr;
  if (kind < 0) {
    cairo_restore(cr);
  } else {
    // The group becomes the source and is painted back at its stored opacity; since every command
    // sets its own matrix, resetting it here affects nothing later.
    cairo_pop_group_to_source(cr);
    cairo_identity_matrix(cr);
    cairo_paint_with_alpha(cr, kind);
  }
}

int Scene::layer_depth() const {
  return static_cast<int>(impl_->layers.size());
}

void Scene::append(const Affine& t, const Scene& other) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  detail::set_transform(cr, t);
  // The other scene's recording is painted as a source at the local origin under `t`.
  cairo_set_source_surface(cr, other.impl_->surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

namespace detail {

cairo_t* SceneAccess::cr(Scene& s) {
  return s.impl_->cr;
}
cairo_surface_t* SceneAccess::recording(const Scene& s) {
  // Flushed so pending commands are complete before the recording is used as a source.
  cairo_surface_flush(s.impl_->surface);
  return s.impl_->surface;
}
void SceneAccess::mark_failed(Scene& s) {
  s.impl_->failed = true;
}

void set_transform(cairo_t* cr, const Affine& t) {
  cairo_matrix_t m{t.a, t.b, t.c, t.d, t.e, t.f};
  // Inverting only tests for singularity; the inverted matrix is thrown away and `f` is rebuilt
  // from `t`.
  if (cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) {
    // A singular transform would put the context into an error state for good.
    cairo_identity_matrix(cr);
    // A near-zero scale leaves later drawing almost invisible while the context stays usable;
    // scale(0) ends up here.
    cairo_scale(cr, 1e-9, 1e-9);
    return;
  }
  cairo_matrix_t f{t.a, t.b, t.c, t.d, t.e, t.f};
  cairo_set_matrix(cr, &f);
}

void set_source(cairo_t* cr, const Brush& brush) {
  if (const auto* c = std::get_if<Color>(&brush)) {
    cairo_set_source_rgba(cr, c->r, c->g, c->b, c->a);
  } else if (const auto* g = std::get_if<LinearGradient>(&brush)) {
    cairo_pattern_t* p = cairo_pattern_create_linear(g->start.x, g->start.y, g->end.x, g->end.y);
    add_stops(p, g->stops);
    // Cairo keeps its own reference to the pattern, so ours is released right after.
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
  } else if (const auto* r = std::get_if<RadialGradient>(&brush)) {
    // Radial gradients run from a zero-radius circle at the center out to the radius, with
    // negative radii clamped to 0.
    cairo_pattern_t* p = cairo_pattern_create_radial(r->center.x, r->center.y, 0, r->center.x,
                                                     r->center.y, std::max(0.0, r->radius));
    add_stops(p, r->stops);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
  }
}

bool replay(const Scene& scene, cairo_surface_t* target, double scale, const Color& background) {
  // Logical coordinates on the target; a scene recorded at this scale then maps one to one.
  cairo_surface_set_device_scale(target, scale, scale);
  cairo_t* cr = cairo_create(target);
  // Onto a cleared target Cairo replays the recorded commands in place; onto painted pixels it
  // would first rasterise the whole scene into a scratch image. So the scene goes first and the
  // background under it afterwards, which composes to the same pixels.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_save(cr);
  // The recording is unbounded, so only the scene's own width and height are shown.
  cairo_rectangle(cr, 0, 0, scene.width(), scene.height());
  cairo_clip(cr);
  cairo_set_source_surface(cr, SceneAccess::recording(scene), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  // DEST_OVER puts the background beneath the pixels already painted.
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
  cairo_set_source_rgba(cr, background.r, background.g, background.b, background.a);
  cairo_paint(cr);
  // Status is read before the context is destroyed; the flush lets the caller read the pixels.
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(target);
  return ok;
}

namespace {
// Only the address of this key is used, to find the surface's user data.
const cairo_user_data_key_t kPixelsKey{};
void release_pixels(void* p) {
  // Deletes the heap-held shared_ptr when the surface is destroyed, releasing the surface's hold
  // on the pixels.
  delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p);
}
}  // namespace

cairo_surface_t* image_surface(const Image& image) {
  int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
  // Pixels are shared with no copy only when Cairo's stride for this width equals packed rows of
  // width * 4.
  if (image.format() == PixelFormat::Argb32Premul &&
      cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w) == w * 4) {
    // Already in Cairo's layout: paint straight from the shared buffer, which the surface keeps
    // alive (a recorded scene may outlive the caller's Image). Cairo never writes to a source.
    auto* data = const_cast<unsigned char*>(image.bytes().data());
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, w, h, w * 4);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return nullptr;
    }
    // A heap copy of the shared_ptr lives as the surface's user data and keeps the buffer alive
    // while the surface or a recording uses it.
    auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(image.shared_bytes());
    if (cairo_surface_set_user_data(s, &kPixelsKey, keep, release_pixels) != CAIRO_STATUS_SUCCESS) {
      delete keep;
      cairo_surface_destroy(s);
      return nullptr;
    }
    return s;
  }
  // Otherwise a new surface is filled row by row, following Cairo's stride.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  auto* dst = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  auto src = image.bytes();
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * stride);
    const std::uint8_t* in = src.data() + std::size_t(y) * w * 4;
    if (image.format() == PixelFormat::Argb32Premul) {
      // Premultiplied rows only need copying into the wider stride.
      std::memcpy(row, in, std::size_t(w) * 4);
      continue;
    }
    // Straight-alpha rows are premultiplied and packed into Cairo's word layout.
    rgba8_to_argb32_premul(in, row, std::size_t(w));
  }
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace detail
}  // namespace vesk_ui::paint
