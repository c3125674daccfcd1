#include "vesk_ui/host/overlay.hpp"

namespace vesk_ui::host {

namespace {
void drop_focus(a11y::AccessNode& node) {
  node.focused = false;
  for (auto& child : node.children) drop_focus(child);
}
}  // namespace

std::optional<a11y::AccessNode> window_accessibility(const widget::Widget& app,
                                                     const Overlay* overlay) {
  auto tree = app.accessibility();
  auto over = overlay ? overlay->accessibility() : std::nullopt;
  if (!over) return tree;
  if (!tree) return over;
  // The overlay holds the keyboard while it shows: nothing under it is focused.
  drop_focus(*tree);
  tree->children.push_back(std::move(*over));
  return tree;
}

}  // namespace vesk_ui::host
