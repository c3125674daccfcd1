// Plain geometry values shared by layout, painting and input: logical pixels as doubles.
#pragma once

#include <algorithm>
#include <cmath>

namespace vesk_ui {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle as two corners (x0, y0) top-left and (x1, y1) bottom-right.
struct Rect {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;

  static constexpr Rect from_xywh(double x, double y, double w, double h) {
    return {x, y, x + w, y + h};
  }
  constexpr double width() const { return x1 - x0; }
  constexpr double height() const { return y1 - y0; }
  constexpr bool is_empty() const { return !(x1 > x0) || !(y1 > y0); }
  constexpr Point center() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
  constexpr bool contains(Point p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
  constexpr Rect inset(double d) const { return {x0 + d, y0 + d, x1 - d, y1 - d}; }
  constexpr Rect translated(double dx, double dy) const {
    return {x0 + dx, y0 + dy, x1 + dx, y1 + dy};
  }
  Rect intersect(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A 2D affine transform: x' = a x + c y + e, y' = b x + d y + f (Cairo's matrix order).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static constexpr Affine identity() { return {}; }
  static constexpr Affine translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static constexpr Affine scale(double s) { return {s, 0, 0, s, 0, 0}; }
  static constexpr Affine scale_xy(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Affine rotate(double radians) {
    double s = std::sin(radians), co = std::cos(radians);
    return {co, s, -s, co, 0, 0};
  }
  // this * o: apply o first, then this.
  constexpr Affine operator*(const Affine& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
            b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
  }
  // Moves the origin of the local coordinates to (x, y) of the current ones.
  constexpr Affine pre_translate(double x, double y) const { return *this * translate(x, y); }
  constexpr Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  friend bool operator==(const Affine&, const Affine&) = default;
};

}  // namespace vesk_ui
