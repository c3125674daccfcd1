/*
 * Forwards every drawing call to the Scene with the painter's current transform, and keeps a stack
 * of states so that save and restore can unwind the transform, the clip bound and the layers
 * pushed in between. Each clip or opacity call pushes one scene layer and counts it in the current
 * state. restore pops exactly that many layers off the scene, and the destructor pops down to the
 * depth the scene had when the painter was built. The clip kept here is only a bounding box in
 * scene units, used to answer clip_bounds.
 */
#include "vesk_ui/paint/painter.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_ui::paint {

namespace {

// The bounding box of `r` under `t`.
Rect map_rect(const Affine& t, const Rect& r) {
  // Maps all four corners and takes their min and max, so under a rotation the box grows: a unit
  // square turned 45 degrees gives a box about 1.414 wide.
  Point p[4] = {t.apply({r.x0, r.y0}), t.apply({r.x1, r.y0}), t.apply({r.x0, r.y1}),
                t.apply({r.x1, r.y1})};
  Rect out{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const Point& q : p) {
    out.x0 = std::min(out.x0, q.x), out.y0 = std::min(out.y0, q.y);
    out.x1 = std::max(out.x1, q.x), out.y1 = std::max(out.y1, q.y);
  }
  return out;
}

// Inverse of the 2x3 affine. A zero or non-finite determinant returns false, and clip_bounds then
// answers an empty rect; for scale(2) the inverse has a = d = 0.5.
bool invert(const Affine& t, Affine& out) {
  double det = t.a * t.d - t.b * t.c;
  if (!std::isfinite(det) || det == 0) return false;
  out = {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.f - t.d * t.e) / det,
         (t.b * t.e - t.a * t.f) / det};
  return true;
}

}  // namespace

// base_depth_ records the scene's depth at construction, so the destructor never pops layers that
// were open before this painter. The clip starts as the whole scene in scene units.
Painter::Painter(Scene& scene, const Affine& base)
    : scene_(scene),
      base_depth_(scene.layer_depth()),
      state_{base, Rect{0, 0, scene.width(), scene.height()}, 0} {}

Painter::~Painter() {
  pop_layers_to(base_depth_);
}

// The clip is stored in scene units and mapped back through the inverse; with a translation of
// (100, 0) and a clip of 0..800, the local bound is -100..700.
Rect Painter::clip_bounds() const {
  Affine inv;
  if (!invert(state_.transform, inv)) return {};
  return map_rect(inv, state_.clip);
}

void Painter::translate(double dx, double dy) {
  state_.transform = state_.transform.pre_translate(dx, dy);
}

void Painter::scale(double s) {
  state_.transform = state_.transform * Affine::scale(s);
}

void Painter::concat(const Affine& t) {
  state_.transform = state_.transform * t;
}

void Painter::clip(const Rect& r) {
  scene_.push_clip(state_.transform, r);
  // Only the bounding box of the clipped rect is intersected, so a rotated or rounded clip is
  // tracked by its box.
  state_.clip = state_.clip.intersect(map_rect(state_.transform, r));
  ++state_.layers;
}

void Painter::clip_rounded(const Rect& r, double radius) {
  scene_.push_clip_rounded(state_.transform, r, radius);
  state_.clip = state_.clip.intersect(map_rect(state_.transform, r));
  ++state_.layers;
}

void Painter::push_opacity(float alpha) {
  scene_.push_opacity(alpha);
  ++state_.layers;
}

void Painter::save() {
  saved_.push_back(state_);
  // Counting restarts, so state_.layers always means the layers pushed since the last save.
  state_.layers = 0;
}

void Painter::restore() {
  if (saved_.empty()) return;
  // Example: depth 2 at save, then a clip and an opacity give depth 4 with layers 2; restore pops
  // back to 4 - 2 = 2.
  pop_layers_to(scene_.layer_depth() - state_.layers);
  state_ = saved_.back();
  saved_.pop_back();
}

// Clamped at 0 so a negative target cannot loop; pops stop once the scene's depth reaches the
// target.
void Painter::pop_layers_to(int depth) {
  while (scene_.layer_depth() > std::max(depth, 0)) scene_.pop_layer();
}

void Painter::fill_rect(const Rect& r, const Brush& brush) {
  if (r.is_empty()) return;
  scene_.fill_rect(state_.transform, r, brush);
}

void Painter::fill_rounded_rect(const Rect& r, double radius, const Brush& brush) {
  if (r.is_empty()) return;
  scene_.fill_rounded_rect(state_.transform, r, radius, brush);
}

void Painter::stroke_rect(const Rect& r, double width, const Brush& brush) {
  if (r.is_empty()) return;
  Stroke s;
  s.width = width;
  scene_.stroke_rect(state_.transform, r, s, brush);
}

void Painter::stroke_rounded_rect(const Rect& r, double radius, double width,
                                  const Brush& brush) {
  if (r.is_empty()) return;
  Stroke s;
  s.width = width;
  scene_.stroke_rounded_rect(state_.transform, r, radius, s, brush);
}

void Painter::fill_circle(Point center, double radius, const Brush& brush) {
  scene_.fill_circle(state_.transform, center, radius, brush);
}

void Painter::stroke_circle(Point center, double radius, double width, const Brush& brush) {
  Stroke s;
  s.width = width;
  scene_.stroke_circle(state_.transform, center, radius, s, brush);
}

void Painter::fill_path(const Path& path, const Brush& brush, FillRule rule) {
  scene_.fill_path(state_.transform, path, brush, rule);
}

void Painter::stroke_path(const Path& path, const Stroke& stroke, const Brush& brush) {
  scene_.stroke_path(state_.transform, path, stroke, brush);
}

void Painter::line(Point a, Point b, const Stroke& stroke, const Brush& brush) {
  scene_.line(state_.transform, a, b, stroke, brush);
}

void Painter::draw_image(const Image& image, const Rect& dest, float opacity) {
  scene_.draw_image(state_.transform, image, dest, opacity);
}

void Painter::draw_image_part(const Image& image, const Rect& src, const Rect& dest,
                              float opacity) {
  scene_.draw_image_part(state_.transform, image, src, dest, opacity);
}

void Painter::append(const Scene& other) {
  scene_.append(state_.transform, other);
}

}  // namespace vesk_ui::paint
