#include "vesk_ui/floating_surface/floating_placement.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_ui::floating_surface {

namespace {
constexpr double kMargin = 16;
}

void FloatingPlacement::set_attached_size(double w, double h) {
  if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) size_ = {w, h};
}

void FloatingPlacement::set_attached_chrome(double left, double top, double right, double dock,
                                            const Rect& rect) {
  chrome_insets_ = {left, top, right, dock};
  chrome_ = rect;
}

Rect FloatingPlacement::rect(const Rect& /*app_bounds*/, const Rect& geometry) const {
  Rect base;
  if (state_ == State::Detached) {
    base = detached_;
  } else if (chrome_) {
    base = *chrome_;
  } else {
    base = Rect::from_xywh(geometry.x1 - kMargin - size_.width,
                           geometry.y1 - kMargin - size_.height, size_.width, size_.height);
  }
  if (drag_)
    base = base.translated(drag_->current.x - drag_->start.x, drag_->current.y - drag_->start.y);
  return base;
}

void FloatingPlacement::begin_drag(Point at) {
  drag_ = Drag{at, at};
}

bool FloatingPlacement::update_drag(Point to, const Rect& app_bounds, const Rect& geometry) {
  if (!drag_) return false;
  bool was_inside = !rect(app_bounds, geometry).intersect(app_bounds).is_empty();
  drag_->current = to;
  bool inside = !rect(app_bounds, geometry).intersect(app_bounds).is_empty();
  return was_inside && !inside;
}

void FloatingPlacement::detach_to_desktop(Point origin, Size size) {
  state_ = State::Detached;
  detached_origin_ = origin;
  detached_ = Rect::from_xywh(origin.x, origin.y, size.width, size.height);
  flags_[0] = true;
}

void FloatingPlacement::adopt_reported_geometry(const Rect& rect, Point origin) {
  state_ = State::Detached;
  detached_ = rect;
  detached_origin_ = origin;
}

void FloatingPlacement::confirm_app_adoption(const Rect& /*app_bounds*/) {
  state_ = State::Attached;
  drag_.reset();
  flags_ = {};
  flags_[2] = true;  // shown while it settles back in
  start_handoff();
}

void FloatingPlacement::reattach_to_app(const Rect& /*app_bounds*/, const Rect& /*geometry*/) {
  state_ = State::Attached;
  drag_.reset();
  flags_ = {};
}

void FloatingPlacement::pin_handoff(std::uint16_t per_mille) {
  handoff_ = std::min<std::uint16_t>(per_mille, 1000);
  pinned_ = true;
}

std::optional<Rect> protocol_rect(double x, double y, double w, double h) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
    return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  return Rect::from_xywh(x, y, w, h);
}

}  // namespace vesk_ui::floating_surface
