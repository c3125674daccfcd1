// The painting context every view draws into. A Scene records drawing commands; a renderer
// (the window or OffscreenRenderer) replays them onto pixels, so the window and a screenshot
// come from the same commands. This is the only interface views paint through: no Cairo type
// appears here.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/image.hpp"

namespace vesk_ui::paint {

// A path in local coordinates.
class Path {
 public:
  enum class Verb : std::uint8_t { Move, Line, Curve, Close };
  Path& move_to(double x, double y);
  Path& line_to(double x, double y);
  Path& quad_to(double cx, double cy, double x, double y);
  Path& curve_to(double c1x, double c1y, double c2x, double c2y, double x, double y);
  // A circular arc about (cx, cy) from angle a0 to a1 (radians, clockwise in screen space).
  Path& arc(double cx, double cy, double r, double a0, double a1);
  Path& close();
  Path& rect(const Rect& r);
  Path& rounded_rect(const Rect& r, double radius);
  Path& circle(double cx, double cy, double r);
  bool empty() const { return verbs_.empty(); }

  const std::vector<Verb>& verbs() const { return verbs_; }
  const std::vector<Point>& points() const { return points_; }

 private:
  std::vector<Verb> verbs_;
  std::vector<Point> points_;  // Move/Line 1 point, Curve 3 points, Close none
  bool has_current_ = false;
  Point current_;
};

struct GradientStop {
  float offset = 0;  // 0..1
  Color color;
};

struct LinearGradient {
  Point start;
  Point end;
  std::vector<GradientStop> stops;
};

struct RadialGradient {
  Point center;
  double radius = 0;
  std::vector<GradientStop> stops;
};

using Brush = std::variant<Color, LinearGradient, RadialGradient>;

enum class FillRule : std::uint8_t { NonZero, EvenOdd };
enum class LineCap : std::uint8_t { Butt, Round, Square };
enum class LineJoin : std::uint8_t { Miter, Round, Bevel };

struct Stroke {
  double width = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miter_limit = 4;
  std::vector<double> dashes;  // empty: solid
};

class Scene;
namespace detail {
struct SceneAccess;
}

class Scene {
 public:
  // `width` x `height` is the frame in logical pixels; painting outside it is allowed and clipped
  // by the renderer. Drawing is recorded at `device_scale` device pixels per logical pixel (glyphs
  // and curves at that resolution), so a renderer of the same scale replays it without
  // resampling; another scale still works, through a slower resampled path.
  explicit Scene(double width, double height, double device_scale = 1.0);
  ~Scene();
  Scene(Scene&&) noexcept;
  Scene& operator=(Scene&&) noexcept;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  double width() const;
  double height() const;
  double device_scale() const;

  void fill_rect(const Affine& t, const Rect& r, const Brush& brush);
  // The radius is clamped to 0..min(width, height) / 2; an empty rectangle paints nothing.
  void fill_rounded_rect(const Affine& t, const Rect& r, double radius, const Brush& brush);
  void stroke_rect(const Affine& t, const Rect& r, const Stroke& stroke, const Brush& brush);
  void stroke_rounded_rect(const Affine& t, const Rect& r, double radius, const Stroke& stroke,
                           const Brush& brush);
  void fill_circle(const Affine& t, Point center, double radius, const Brush& brush);
  void stroke_circle(const Affine& t, Point center, double radius, const Stroke& stroke,
                     const Brush& brush);
  void fill_path(const Affine& t, const Path& path, const Brush& brush,
                 FillRule rule = FillRule::NonZero);
  void stroke_path(const Affine& t, const Path& path, const Stroke& stroke, const Brush& brush);
  void line(const Affine& t, Point a, Point b, const Stroke& stroke, const Brush& brush);

  // Draws `image` scaled into `dest` (source rectangle `src` in image pixels, whole image by
  // default) with the given opacity.
  void draw_image(const Affine& t, const Image& image, const Rect& dest, float opacity = 1.0f);
  void draw_image_part(const Affine& t, const Image& image, const Rect& src, const Rect& dest,
                       float opacity = 1.0f);

  // Clip and opacity layers; every push has a matching pop_layer. Layers nest.
  void push_clip(const Affine& t, const Rect& r);
  void push_clip_rounded(const Affine& t, const Rect& r, double radius);
  void push_clip_path(const Affine& t, const Path& path);
  void push_opacity(float alpha);
  void pop_layer();
  int layer_depth() const;

  // Appends another scene's drawing (for example a surface painted on its own) under `t`.
  void append(const Affine& t, const Scene& other);

  // True once any command failed inside the painter (bad values, out of memory).
  bool failed() const;

 private:
  friend struct detail::SceneAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_ui::paint
