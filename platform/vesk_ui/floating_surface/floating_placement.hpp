// Where a floating surface (a call panel over the app) sits: attached inside the app window, or
// detached into a desktop window of its own, with the drag that moves it between the two and the
// hand-over animation. Geometry is in the app's logical pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::floating_surface {

inline constexpr double kDefaultWidth = 360;
inline constexpr double kDefaultHeight = 220;

class FloatingPlacement {
 public:
  enum class State : std::uint8_t { Attached, Detached };

  FloatingPlacement() = default;

  State state() const { return state_; }
  bool is_attached() const { return state_ == State::Attached; }
  // Three flags the host's surface messages set: 0 the window is mapped, 1 it follows the
  // host's geometry, 2 the surface shows although attached (a hand-over in progress).
  bool flag(int i) const { return flags_.at(i); }
  void set_flag(int i, bool on) { flags_.at(i) = on; }

  Size size() const { return size_; }
  void set_attached_size(double w, double h);

  // The chrome of the attached surface: its insets (left, top, right), the dock height below
  // it, and the rectangle it covers in the app.
  void set_attached_chrome(double left, double top, double right, double dock, const Rect& rect);
  std::optional<Rect> attached_chrome() const { return chrome_; }

  // The surface's rectangle: the detached window's when detached; otherwise the attached
  // chrome (or the bottom-right corner of `geometry` when none was set), moved by a drag.
  Rect rect(const Rect& app_bounds, const Rect& geometry) const;

  bool is_dragging() const { return drag_.has_value(); }
  void begin_drag(Point at);
  // Moves the drag; true when the surface has just left `app_bounds`.
  bool update_drag(Point to, const Rect& app_bounds, const Rect& geometry);
  void end_drag() { drag_.reset(); }

  // Detaches into a desktop window at `origin` with `size`.
  void detach_to_desktop(Point origin, Size size);
  // The host reported the detached window's geometry.
  void adopt_reported_geometry(const Rect& rect, Point origin);
  // The host confirmed the surface came back into the app.
  void confirm_app_adoption(const Rect& app_bounds);
  void reattach_to_app(const Rect& app_bounds, const Rect& geometry);

  // Hand-over animation: progress in per mille; pinned holds it still (reviews, screenshots).
  bool is_handoff_animating() const { return handoff_running_ && !pinned_; }
  void start_handoff() { handoff_running_ = true, handoff_ = 0; }
  void pin_handoff(std::uint16_t per_mille);
  std::uint16_t handoff_progress() const { return handoff_; }

 private:
  struct Drag {
    Point start;
    Point current;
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
};

// A rectangle from the host's surface protocol, or none when it is not finite or has no area.
std::optional<Rect> protocol_rect(double x, double y, double w, double h);

}  // namespace vesk_ui::floating_surface
