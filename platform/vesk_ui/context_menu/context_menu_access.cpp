/*
 * Describes the open menu for accessibility: one menu item node per entry, laid out in the same
 * rows as the painted menu, under a menu node covering the whole rectangle.
 */
#include "vesk_ui/context_menu/context_menu.hpp"

namespace vesk_ui::widget::context_menu {

std::optional<a11y::AccessNode> ContextMenu::accessibility() const {
  if (!shown_) return std::nullopt;
  std::vector<a11y::AccessNode> nodes;
  nodes.reserve(items_.size());
  const Rect menu = rect();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto node = a11y::AccessNode::with_role(a11y::Role::MenuItem);
    node.label = items_[i].label;
    // Every item stays focusable; a disabled one adds the disabled flag instead of losing focus.
    node.flags = a11y::kFocusable | (items_[i].enabled ? 0u : a11y::kDisabled);
    // Row i starts i row heights below the menu top, so row 2 of 30-pixel rows starts 60 below y0.
    const double top = menu.y0 + row_height() * double(i);
    node.bounds = Rect{menu.x0, top, menu.x1, top + row_height()};
    std::string key = "context-menu:item:" + std::to_string(i);
    // The id is hashed from the same string as `item_control_id`, which keeps it stable across
    // frames and lets the key route a semantic action back to `perform_semantic_action`.
    node.keyed_id = a11y::keyed_id({key});
    node.key = std::move(key);
    nodes.push_back(std::move(node));
  }
  auto node = a11y::AccessNode::with_role(a11y::Role::Menu);
  node.label = "Menu";
  node.bounds = menu;
  node.keyed_id = a11y::keyed_id({"context-menu"});
  return std::move(node).with_children(std::move(nodes));
}

}  // namespace vesk_ui::widget::context_menu
