// The animated shown-or-hidden flag of a side pane (the sidebar drawer, the details panel).
#pragma once

#include <chrono>
#include <cstdint>

namespace chat {

class AnimatedToggle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint8_t kHidden = 0, kShown = 1, kFollow = 2;

  explicit AnimatedToggle(bool default_shown, Clock::time_point now = Clock::now());

  // Shown for mode flag `m` (narrow for the sidebar, compact for the details panel).
  bool effective(bool m) const;
  // Notes the layout mode; the first call snaps the value, a change drops the override.
  void set_mode(bool m);
  // Moves the value toward its target; true while it still moves.
  bool tick(bool m, Clock::time_point now = Clock::now());
  void flip(bool m) { override_ = effective(m) ? kHidden : kShown; }
  double eased() const;

  double value = 0;
  bool default_shown = false;
  std::uint8_t override_ = kFollow;
  std::uint8_t last_mode = 2;
  Clock::time_point last_tick;
};

}  // namespace chat
