// A value moving between closed (0) and open (1) over a duration with an easing curve.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace vesk_ui::animation {

// How progress maps to value: linear, or a cubic-bezier curve from (0, 0) to (1, 1) through the
// control points (x1, y1) and (x2, y2) as CSS writes it.
struct Easing {
  enum class Kind : std::uint8_t { Linear = 0, CubicBezier = 3 };
  Kind kind = Kind::Linear;
  std::array<float, 4> params{0, 0, 1, 1};

  static Easing linear() { return {}; }
  static Easing cubic_bezier(float x1, float y1, float x2, float y2) {
    return {Kind::CubicBezier, {x1, y1, x2, y2}};
  }

  // The eased value of progress `t` in [0, 1].
  double apply(double t) const {
    t = std::clamp(t, 0.0, 1.0);
    if (kind != Kind::CubicBezier) return t;
    const double x1 = std::clamp(double(params[0]), 0.0, 1.0), y1 = params[1];
    const double x2 = std::clamp(double(params[2]), 0.0, 1.0), y2 = params[3];
    auto bez = [](double a, double b, double s) {
      const double u = 1 - s;
      return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    // x(s) is monotonic for control x in [0, 1]: bisect for the s where x(s) = t.
    double lo = 0, hi = 1, s = t;
    for (int i = 0; i < 40; ++i) {
      s = (lo + hi) / 2;
      if (bez(x1, x2, s) < t)
        lo = s;
      else
        hi = s;
    }
    return bez(y1, y2, s);
  }
};

namespace animated {

class Transition {
 public:
  using Clock = std::chrono::steady_clock;

  static Transition open() { return Transition(1.0); }
  static Transition closed() { return Transition(0.0); }

  // Starts moving towards open (1) or closed (0) from wherever the value is at `now`. A zero
  // duration jumps there.
  void set_open(bool open, std::chrono::milliseconds duration, Easing easing,
                Clock::time_point now = Clock::now()) {
    from_ = value(now);
    to_ = open ? 1.0 : 0.0;
    start_ = now;
    duration_ = std::max(duration, std::chrono::milliseconds(0));
    easing_ = easing;
  }

  double value(Clock::time_point now) const {
    const double p = progress(now);
    return std::clamp(from_ + (to_ - from_) * easing_.apply(p), 0.0, 1.0);
  }
  double value() const { return value(Clock::now()); }
  bool is_animating(Clock::time_point now) const { return progress(now) < 1.0; }
  bool is_open() const { return to_ >= 0.5; }

  // Holds the value (clamped to 0..1) with no animation.
  void set(double v) {
    from_ = to_ = std::clamp(v, 0.0, 1.0);
    duration_ = std::chrono::milliseconds(0);
  }

 private:
  explicit Transition(double v) : from_(v), to_(v) {}
  double progress(Clock::time_point now) const {
    if (duration_.count() <= 0) return 1.0;
    const double elapsed = std::chrono::duration<double, std::milli>(now - start_).count();
    return std::clamp(elapsed / double(duration_.count()), 0.0, 1.0);
  }

  double from_ = 1.0;
  double to_ = 1.0;
  Clock::time_point start_{};
  std::chrono::milliseconds duration_{0};
  Easing easing_;
};

}  // namespace animated
}  // namespace vesk_ui::animation
