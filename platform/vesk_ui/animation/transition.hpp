// A value moving between closed (0) and open (1) over the theme's motion time.
#pragma once

#include <algorithm>

namespace vesk_ui::animation::animated {

class Transition {
 public:
  static Transition open() { return Transition(1.0); }
  static Transition closed() { return Transition(0.0); }

  double value() const { return value_; }
  // Holds the value (clamped to 0..1).
  void set(double v) { value_ = std::clamp(v, 0.0, 1.0); }

 private:
  explicit Transition(double v) : value_(v) {}
  double value_ = 1.0;
};

}  // namespace vesk_ui::animation::animated
