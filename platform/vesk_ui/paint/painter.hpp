// A painter over a recorded Scene that keeps its own transform and clip stack. Views move the
// origin, clip and fade through it and never pass a transform around; a `Painter::Saved` scope
// restores the transform and pops every layer pushed since it was opened, so a view cannot leak a
// clip into the next one.
#pragma once

#include <vector>

#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/image.hpp"
#include "vesk_ui/paint/scene.hpp"

namespace vesk_ui::paint {

class Painter {
 public:
  // Paints into `scene` under `base` (logical pixels to scene units).
  explicit Painter(Scene& scene, const Affine& base = Affine::identity());
  // Pops whatever layers are still open, so the scene leaves balanced.
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  Scene& scene() { return scene_; }
  const Affine& transform() const { return state_.transform; }
  // The current clip in local coordinates (the scene's bounds when nothing clips); an axis
  // aligned bound when the transform rotates.
  Rect clip_bounds() const;

  // --- state ----------------------------------------------------------------------------------
  void translate(double dx, double dy);
  void scale(double s);
  void concat(const Affine& t);
  // Clipping and opacity layers last until the enclosing save is restored.
  void clip(const Rect& r);
  void clip_rounded(const Rect& r, double radius);
  void push_opacity(float alpha);

  void save();
  // Restores the transform of the matching save and pops the layers pushed since; a restore
  // without a save does nothing.
  void restore();
  int save_depth() const { return static_cast<int>(saved_.size()); }

  // Saves on construction, restores on destruction.
  class Saved {
   public:
    explicit Saved(Painter& p) : p_(p) { p_.save(); }
    ~Saved() { p_.restore(); }
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;

   private:
    Painter& p_;
  };

  // --- drawing, in local coordinates ------------------------------------------------------------
  // Empty rectangles (width or height not positive) paint nothing.
  void fill_rect(const Rect& r, const Brush& brush);
  // The radius is clamped to 0..min(width, height) / 2.
  void fill_rounded_rect(const Rect& r, double radius, const Brush& brush);
  void stroke_rect(const Rect& r, double width, const Brush& brush);
  void stroke_rounded_rect(const Rect& r, double radius, double width, const Brush& brush);
  void fill_circle(Point center, double radius, const Brush& brush);
  void stroke_circle(Point center, double radius, double width, const Brush& brush);
  void fill_path(const Path& path, const Brush& brush, FillRule rule = FillRule::NonZero);
  void stroke_path(const Path& path, const Stroke& stroke, const Brush& brush);
  void line(Point a, Point b, const Stroke& stroke, const Brush& brush);
  void draw_image(const Image& image, const Rect& dest, float opacity = 1.0f);
  void draw_image_part(const Image& image, const Rect& src, const Rect& dest,
                       float opacity = 1.0f);
  // Another scene's drawing with its origin at the local origin.
  void append(const Scene& other);

 private:
  struct State {
    Affine transform;
    Rect clip;  // in scene units
    int layers = 0;
  };
  void pop_layers_to(int depth);

  Scene& scene_;
  int base_depth_;
  State state_;
  std::vector<State> saved_;
};

}  // namespace vesk_ui::paint
