/*
 * Animates a pane's shown or hidden state as a value from 0 to 1. set_mode and flip choose the
 * target through effective, tick moves value toward that target, and eased shapes the value for
 * drawing.
 */
#include "app/animated_toggle.hpp"

#include <algorithm>
#include <cmath>

namespace chat {

AnimatedToggle::AnimatedToggle(bool shown, Clock::time_point now)
    : value(shown ? 1.0 : 0.0), default_shown(shown), last_tick(now) {}

bool AnimatedToggle::effective(bool m) const {
  if (override_ == Override::Follow) return default_shown && !m;
  return override_ == Override::Shown;
}

void AnimatedToggle::set_mode(bool m) {
  const Mode mode = m ? Mode::On : Mode::Off;
  if (mode == last_mode) return;
  if (last_mode == Mode::Unseen) {
    last_mode = mode;
    value = effective(m) ? 1.0 : 0.0;
    return;
  }
  last_mode = mode;
  override_ = Override::Follow;
}

bool AnimatedToggle::tick(bool m, Clock::time_point now) {
  // A step longer than 0.1 s counts as 0.1 s, and a clock that goes backward counts as 0, so a
  // stalled frame moves the pane at most about 75% of the remaining distance (1 − e^−1.4).
  double dt = std::min(std::chrono::duration<double>(now - last_tick).count(), 0.1);
  if (dt < 0) dt = 0;
  last_tick = now;
  double target = effective(m) ? 1.0 : 0.0;
  value += (1.0 - std::exp(-14.0 * dt)) * (target - value);
  if (std::abs(value - target) < 0.001) {
    value = target;
    return false;
  }
  return true;
}

double AnimatedToggle::eased() const {
  double v = std::clamp(value, 0.0, 1.0);
  return 1.0 - (1.0 - v) * (1.0 - v) * (1.0 - v);
}

}  // namespace chat
