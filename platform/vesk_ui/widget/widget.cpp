/*
 * The default layout is one leaf sized percent(1) on both axes, so it fills its parent, bound to
 * this widget so that apply_layout receives it.
 */
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::widget {

std::expected<layout::NodeId, layout::LayoutError> Widget::build_layout(layout::LayoutTree& tree) {
  layout::Style s;
  s.width = layout::Dimension::percent(1);
  s.height = layout::Dimension::percent(1);
  auto node = tree.new_leaf(s);
  if (!node) return node;
  if (auto b = tree.bind(*node, this); !b) return std::unexpected(b.error());
  return node;
}

}  // namespace vesk_ui::widget
