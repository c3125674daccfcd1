// Where a floating surface (a call panel over the app) sits: attached inside the app window, or
// detached into a desktop window of its own, with the drag that moves it between the two and the
// hand-over animation. Geometry is in the app's logical pixels, relative to the app window.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::floating_surface {

inline constexpr double kDefaultWidth = 360;
inline constexpr double kDefaultHeight = 220;
// How long the surface takes to settle after a hand-over.
inline constexpr std::chrono::milliseconds kHandoffDuration{240};

class FloatingPlacement {
 public:
  enum class State : std::uint8_t { Attached, Detached };
  using Clock = std::chrono::steady_clock;

  FloatingPlacement() = default;

  State state() const { return state_; }
  bool is_attached() const { return state_ == State::Attached; }
  // Three flags: 0 a desktop window holds the surface, 1 the floating host paints the surface
  // (the app window leaves it out), 2 the surface shows although attached (settling after a
  // hand-over).
  bool flag(int i) const { return flags_.at(i); }
  void set_flag(int i, bool on) { flags_.at(i) = on; }

  Size size() const { return size_; }
  void set_attached_size(double w, double h);

  // The chrome of the attached surface: its insets (left, top, right), the dock height below
  // it, and the rectangle it covers in the app.
  void set_attached_chrome(double left, double top, double right, double dock, const Rect& rect);
  void set_attached_chrome(double left, double top, double right, double dock);
  std::optional<Rect> attached_chrome() const { return chrome_; }
  // Insets left, top, right and the dock height last given.
  const std::array<double, 4>& chrome_insets() const { return chrome_insets_; }

  // The surface's rectangle: the detached window's when detached; otherwise the attached
  // chrome (or the bottom-right corner of `geometry` when none was set); moved by a drag.
  Rect rect(const Rect& app_bounds, const Rect& geometry) const;

  bool is_dragging() const { return drag_.has_value(); }
  void begin_drag(Point at);
  // Moves the drag; true when the surface's centre has just left `app_bounds`.
  bool update_drag(Point to, const Rect& app_bounds, const Rect& geometry);
  // Ends the drag; a detached surface stays where it was dropped.
  void end_drag();

  // Detaches into a desktop window at `origin` with `size`.
  void detach_to_desktop(Point origin, Size size);
  // The host reported where the detached window's surface is (`rect`) and the window's origin
  // on the desktop. A drag in progress carries on from there.
  void adopt_reported_geometry(const Rect& rect, Point origin);
  Point detached_origin() const { return detached_origin_; }
  // The surface came back into the app (the host confirmed it, or asked for it): attached, and
  // settling in with the hand-over animation.
  void confirm_app_adoption(const Rect& app_bounds, Clock::time_point now = Clock::now());
  void reattach_to_app(const Rect& app_bounds, const Rect& geometry,
                       Clock::time_point now = Clock::now());

  // Hand-over animation: progress in per mille; pinned holds it still (reviews, screenshots).
  bool is_handoff_animating(Clock::time_point now = Clock::now()) const;
  void start_handoff(Clock::time_point now = Clock::now());
  void pin_handoff(std::uint16_t per_mille);
  std::uint16_t handoff_progress(Clock::time_point now = Clock::now()) const;
  // Once per frame: a finished hand-over leaves the surface to the app window again.
  void tick(Clock::time_point now = Clock::now());

  // How the surface is presented during a hand-over: scaled about its centre and faded in.
  struct Presentation {
    double scale = 1;
    double opacity = 1;
  };
  Presentation presentation(Clock::time_point now = Clock::now()) const;

 private:
  struct Drag {
    Point start;
    Point current;
    std::optional<Point> left_at;  // where the pointer was when the surface left the app
  };
  State state_ = State::Attached;
  std::array<bool, 3> flags_{};
  Size size_{kDefaultWidth, kDefaultHeight};
  std::optional<Rect> chrome_;
  std::array<double, 4> chrome_insets_{};
  Rect detached_;
  Point detached_origin_;
  std::optional<Drag> drag_;
  bool handoff_running_ = false;
  bool pinned_ = false;
  std::uint16_t handoff_ = 1000;
  Clock::time_point handoff_start_{};
};

// A rectangle from the host's surface protocol, or none when it is not finite or has no area.
std::optional<Rect> protocol_rect(double x, double y, double w, double h);

}  // namespace vesk_ui::floating_surface
