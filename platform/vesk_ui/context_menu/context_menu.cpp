#include "vesk_ui/context_menu/context_menu.hpp"

#include <algorithm>

namespace vesk_ui::widget::context_menu {

void ContextMenu::open_at(Point p) {
  origin_ = p;
  shown_ = true;
  chosen_.reset();
}

void ContextMenu::open_at_clamped(Point p, const Rect& bounds) {
  // A menu larger than the bounds keeps its top-left corner inside them.
  double x = std::max(std::min(p.x, bounds.x1 - width()), bounds.x0);
  double y = std::max(std::min(p.y, bounds.y1 - height()), bounds.y0);
  open_at({x, y});
}

bool ContextMenu::choose(std::size_t index) {
  if (!shown_ || index >= items_.size() || !items_[index].enabled) return false;
  if (items_[index].handler) items_[index].handler();
  chosen_ = index;
  shown_ = false;
  return true;
}

void ContextMenu::draw(paint::Painter& /*painter*/, const theme::Theme& /*theme*/,
                       const text_render::TextRenderer& /*text*/) const {}

}  // namespace vesk_ui::widget::context_menu
