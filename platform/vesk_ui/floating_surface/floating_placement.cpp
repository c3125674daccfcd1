/*
 * Tracks a floating surface as either attached inside the app window or detached into a desktop
 * window, with an optional drag offset and a timed hand-over animation. rect picks its base
 * rectangle by state and shifts it by the drag. update_drag reports the move on which the centre
 * leaves the app. detach_to_desktop and adopt_reported_geometry switch to detached, and
 * confirm_app_adoption switches back with a hand-over. tick must run each frame so a finished
 * hand-over clears the settling flags. presentation turns progress into scale and opacity.
 */
#include "vesk_ui/floating_surface/floating_placement.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_ui::floating_surface {

namespace {
constexpr double kMargin = 16;
// The size a hand-over starts from, as a part of the settled size.
constexpr double kHandoffStartScale = 0.92;
}  // namespace

void FloatingPlacement::set_attached_size(double w, double h) {
  // Non-finite or non-positive sizes are ignored, so the last good size (360 by 220 at first)
  // stays.
  if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) size_ = {w, h};
}

void FloatingPlacement::set_attached_chrome(double left, double top, double right, double dock,
                                            const Rect& rect) {
  chrome_insets_ = {left, top, right, dock};
  chrome_ = rect;
}

// Leaves the chrome rectangle as it was.
void FloatingPlacement::set_attached_chrome(double left, double top, double right, double dock) {
  chrome_insets_ = {left, top, right, dock};
}

Rect FloatingPlacement::rect(const Rect& /*app_bounds*/, const Rect& geometry) const {
  Rect base;
  if (state_ == State::Detached) {
    base = detached_;
  } else if (chrome_) {
    base = *chrome_;
  } else {
    // Without chrome, the surface sits kMargin in from the bottom-right corner of geometry. With
    // geometry ending at (1000, 800) and the default size, its top-left is (624, 564).
    base = Rect::from_xywh(geometry.x1 - kMargin - size_.width,
                           geometry.y1 - kMargin - size_.height, size_.width, size_.height);
  }
  if (drag_)
    base = base.translated(drag_->current.x - drag_->start.x, drag_->current.y - drag_->start.y);
  return base;
}

void FloatingPlacement::begin_drag(Point at) {
  drag_ = Drag{at, at, std::nullopt};
}

bool FloatingPlacement::update_drag(Point to, const Rect& app_bounds, const Rect& geometry) {
  if (!drag_) return false;
  // The centre is tested before and after the move, so true comes only on the move that crosses
  // out, not on later moves already outside.
  const bool was_inside = app_bounds.contains(rect(app_bounds, geometry).center());
  drag_->current = to;
  const bool inside = app_bounds.contains(rect(app_bounds, geometry).center());
  if (was_inside && !inside) drag_->left_at = to;
  return was_inside && !inside;
}

void FloatingPlacement::end_drag() {
  // Only a detached surface keeps the drag offset. An attached one falls back to its chrome or
  // corner position.
  if (drag_ && state_ == State::Detached)
    detached_ =
        detached_.translated(drag_->current.x - drag_->start.x, drag_->current.y - drag_->start.y);
  drag_.reset();
}

void FloatingPlacement::detach_to_desktop(Point origin, Size size) {
  state_ = State::Detached;
  detached_origin_ = origin;
  detached_ = Rect::from_xywh(origin.x, origin.y, size.width, size.height);
  // A desktop window holds the surface and the floating host paints it; it is not settling.
  flags_ = {true, true, false};
}

void FloatingPlacement::adopt_reported_geometry(const Rect& rect, Point origin) {
  state_ = State::Detached;
  detached_ = rect;
  detached_origin_ = origin;
  // The reported rectangle is where the surface was when it left the window; the drag has
  // moved on since by what the pointer moved after that.
  if (drag_) drag_->start = drag_->left_at.value_or(drag_->current);
  if (drag_) drag_->left_at.reset();
}

void FloatingPlacement::confirm_app_adoption(const Rect& /*app_bounds*/, Clock::time_point now) {
  state_ = State::Attached;
  // Drops any drag, so the surface stops following the pointer once it is back.
  drag_.reset();
  // Shown by the floating host, over the window, while it settles back in.
  flags_ = {false, true, true};
  start_handoff(now);
}

void FloatingPlacement::reattach_to_app(const Rect& app_bounds, const Rect& /*geometry*/,
                                        Clock::time_point now) {
  confirm_app_adoption(app_bounds, now);
}

void FloatingPlacement::start_handoff(Clock::time_point now) {
  handoff_running_ = true;
  handoff_start_ = now;
  // A pinned progress stays where it was pinned.
  if (!pinned_) handoff_ = 0;
}

void FloatingPlacement::pin_handoff(std::uint16_t per_mille) {
  handoff_ = std::min<std::uint16_t>(per_mille, 1000);
  pinned_ = true;
}

std::uint16_t FloatingPlacement::handoff_progress(Clock::time_point now) const {
  if (pinned_ || !handoff_running_) return handoff_;
  const double elapsed = std::chrono::duration<double, std::milli>(now - handoff_start_).count();
  // For example, 120 ms into the 240 ms hand-over gives 500.
  const double p = std::clamp(elapsed / double(kHandoffDuration.count()), 0.0, 1.0);
  return static_cast<std::uint16_t>(std::lround(p * 1000));
}

bool FloatingPlacement::is_handoff_animating(Clock::time_point /*now*/) const {
  // Until the tick that finishes it, so that the frame which ends the hand-over comes.
  return handoff_running_ && !pinned_;
}

void FloatingPlacement::tick(Clock::time_point now) {
  // Finishes only once progress reaches 1000; a pinned hand-over never finishes here.
  if (!handoff_running_ || pinned_ || handoff_progress(now) < 1000) return;
  handoff_running_ = false;
  handoff_ = 1000;
  // Only when attached does the app window take the surface back. A detached surface keeps its
  // flags.
  if (state_ == State::Attached) flags_[1] = flags_[2] = false;
}

FloatingPlacement::Presentation FloatingPlacement::presentation(Clock::time_point now) const {
  const double t = handoff_progress(now) / 1000.0;
  // Smoothstep easing. t = 0.5 gives 0.5 and a scale of 0.96; t = 0.25 gives 0.15625.
  const double eased = t * t * (3 - 2 * t);
  return {kHandoffStartScale + (1 - kHandoffStartScale) * eased, eased};
}

std::optional<Rect> protocol_rect(double x, double y, double w, double h) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
    return std::nullopt;
  // A zero or negative width or height gives none.
  if (w <= 0 || h <= 0) return std::nullopt;
  return Rect::from_xywh(x, y, w, h);
}

}  // namespace vesk_ui::floating_surface
