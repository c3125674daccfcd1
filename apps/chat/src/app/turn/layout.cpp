// The layout slots: the app's root node with the call video's leaf, and the bounds it receives.
#include "app/call/call_geometry.hpp"
#include "app/chat_app.hpp"
#include "app/panes.hpp"

namespace chat {

namespace layout = vesk_ui::widget::layout;
using vesk_ui::Rect;

// The expanded call is positioned in absolute lengths measured from app_bounds_; otherwise the
// leaf uses the kAttachedCall fractions of the root.
std::expected<layout::NodeId, layout::LayoutError> ChatApp::build_layout(layout::LayoutTree& tree) {
  layout::Style leaf;
  leaf.position = layout::Position::Absolute;
  Rect floating = floating_call_rect(*this);
  if (call_flags.expanded && floating.width() > 1 && floating.height() > 1) {
    leaf.inset_left = layout::Dimension::length(float(floating.x0 - app_bounds_.x0));
    leaf.inset_top = layout::Dimension::length(float(floating.y0 - app_bounds_.y0));
    leaf.width = layout::Dimension::length(float(floating.width()));
    leaf.height = layout::Dimension::length(float(floating.height()));
  } else {
    leaf.inset_left = layout::Dimension::percent(float(geometry::kAttachedCall.left));
    leaf.inset_top = layout::Dimension::percent(float(geometry::kAttachedCall.top));
    leaf.width = layout::Dimension::percent(float(geometry::kAttachedCall.width));
    leaf.height = layout::Dimension::percent(float(geometry::kAttachedCall.height));
  }
  // A refusal goes back to the host, which ends the frame (or the screenshot) with it.
  auto video = call_video ? call_video->build_leaf(tree, leaf) : tree.new_leaf(leaf);
  // Errors go back to the caller through std::unexpected, and nothing here prints or aborts.
  if (!video) return std::unexpected(video.error());
  // video_node_ is set before the root is built, so it names the new leaf even if building the
  // root then fails.
  video_node_ = *video;

  layout::Style root;
  root.width = layout::Dimension::percent(1.0f);
  root.height = layout::Dimension::percent(1.0f);
  const layout::NodeId children[] = {*video};
  auto node = tree.new_with_children(root, children);
  if (!node) return std::unexpected(node.error());
  // A failed bind returns before root_node_ is set, so root_node_ keeps its value from the
  // previous build.
  if (auto r = tree.bind(*node, this); !r) return std::unexpected(r.error());
  root_node_ = *node;
  return *node;
}

void ChatApp::apply_layout(const layout::LayoutTree& tree, layout::NodeId node, double x,
                           double y) {
  auto l = tree.layout(node);
  if (!l) return;
  app_bounds_ = Rect::from_xywh(x + l->x, y + l->y, l->width, l->height);
  // An expanded call skips this step and leaves the attached chrome as it was last set.
  if (!call_flags.expanded) {
    // Clear of the people list (or thread) when it shows and the window has room beside it.
    const Panes panes = compute_panes(app_bounds_, scale_factor, pane_toggles(*this));
    Rect chrome =
        attached_call_rect(app_bounds_, panes.details_painted ? panes.details.x0 : app_bounds_.x1);
    floating_placement.set_attached_size(chrome.width(), chrome.height());
    floating_placement.set_attached_chrome(12, 40, 12, call_dock_height(*this), chrome);
  }
  if (call_video && video_node_ && tree.contains(*video_node_)) {
    double ox = app_bounds_.x0, oy = app_bounds_.y0;
    if (!call_flags.expanded) {
      Rect floating = floating_call_rect(*this);
      auto leaf = tree.layout(*video_node_);
      // The offset cancels the leaf's own position, so the call video lands on the floating rect's
      // corner.
      ox = floating.x0 - (leaf ? leaf->x : 0.0);
      oy = floating.y0 - (leaf ? leaf->y : 0.0);
    }
    call_video->apply_layout(tree, *video_node_, ox, oy);
  }
}

}  // namespace chat
