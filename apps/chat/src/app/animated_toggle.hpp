// The animated shown-or-hidden flag of a side pane (the sidebar drawer, the details panel).
#pragma once

#include <chrono>
#include <cstdint>

namespace chat {

class AnimatedToggle {
 public:
  using Clock = std::chrono::steady_clock;
  // An explicit choice of the user, or none (follow the pane's default for the mode).
  enum class Override : std::uint8_t { Hidden = 0, Shown = 1, Follow = 2 };
  // The layout mode seen by the last set_mode.
  enum class Mode : std::uint8_t { Off = 0, On = 1, Unseen = 2 };

  explicit AnimatedToggle(bool default_shown, Clock::time_point now = Clock::now());

  // Shown for mode flag `m` (narrow for the sidebar, compact for the details panel).
  bool effective(bool m) const;
  // Notes the layout mode; the first call snaps the value, a change drops the override.
  void set_mode(bool m);
  // Moves the value toward its target; true while it still moves.
  bool tick(bool m, Clock::time_point now = Clock::now());
  void flip(bool m) { override_ = effective(m) ? Override::Hidden : Override::Shown; }
  double eased() const;

  double value = 0;
  bool default_shown = false;
  Override override_ = Override::Follow;
  Mode last_mode = Mode::Unseen;
  Clock::time_point last_tick;
};

}  // namespace chat
