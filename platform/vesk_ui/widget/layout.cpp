/*
 * Validates styles, keeps nodes in one vector indexed by NodeId, and lays out one root with its
 * direct children. BoundNodeMap records which widget sits on which node. compute_widget_layout
 * checks that map against the tree before it runs the pass. Parent links are set only by
 * new_with_children. compute_layout clears every stored layout first, so layout() answers only for
 * nodes the last pass placed.
 */
#include "vesk_ui/widget/layout.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_ui::widget::layout {

namespace {
using K = LayoutError::Kind;

LayoutError error(K kind, std::string detail = {}) {
  return {kind, std::move(detail)};
}

// Auto carries no number, so only Length and Percent values must be finite.
bool valid(const Dimension& d) {
  if (d.kind == Dimension::Kind::Auto) return true;
  return std::isfinite(d.value);
}

bool valid_style(const Style& s) {
  for (const Dimension* d :
       {&s.width, &s.height, &s.min_width, &s.min_height, &s.max_width, &s.max_height,
        &s.inset_left, &s.inset_top, &s.inset_right, &s.inset_bottom})
    if (!valid(*d)) return false;
  // Sizes cannot be negative; insets can.
  for (const Dimension* d :
       {&s.width, &s.height, &s.min_width, &s.min_height, &s.max_width, &s.max_height})
    if (!d->is_auto() && d->value < 0) return false;
  return true;
}

std::optional<double> resolve(const Dimension& d, double parent) {
  switch (d.kind) {
    case Dimension::Kind::Auto:
      return std::nullopt;
    case Dimension::Kind::Length:
      return d.value;
    case Dimension::Kind::Percent:
      return d.value * parent;
  }
  return std::nullopt;
}

// Max is applied before min, so min wins when they conflict: v 50, max 40, min 60 gives 60. The
// final max with 0 catches a negative v, such as a stretched absolute width whose insets exceed
// the parent.
double clamp_size(double v, const Dimension& min, const Dimension& max, double parent) {
  if (auto mx = resolve(max, parent)) v = std::min(v, *mx);
  if (auto mn = resolve(min, parent)) v = std::max(v, *mn);
  return std::max(0.0, v);
}
}  // namespace

std::string LayoutError::to_string() const {
  switch (kind) {
    case K::Engine:
      return "layout engine: " + detail;
    case K::InvalidManualGeometry:
      return "InvalidManualGeometry";
    case K::CompositionDidNotSettle:
      return "CompositionDidNotSettle";
    case K::ManualNestingLimit:
      return "ManualNestingLimit";
    case K::DuplicateManualPlacement:
      return "DuplicateManualPlacement";
    case K::DidNotSettle:
      return "DidNotSettle";
    case K::ManualChildIndex:
      return "ManualChildIndex";
    case K::UnplacedManualChild:
      return "UnplacedManualChild";
  }
  return "layout error";
}

std::expected<NodeId, LayoutError> LayoutTree::new_leaf(const Style& style) {
  if (!valid_style(style)) return std::unexpected(error(K::InvalidManualGeometry));
  nodes_.push_back(Node{style, {}, std::nullopt, std::nullopt, nullptr});
  return static_cast<NodeId>(nodes_.size() - 1);
}

std::expected<NodeId, LayoutError> LayoutTree::new_with_children(const Style& style,
                                                                 std::span<const NodeId> children) {
  if (!valid_style(style)) return std::unexpected(error(K::InvalidManualGeometry));
  // Every child is checked before anything changes, so a failing call leaves the tree as it was,
  // with no half-set parent links.
  for (std::size_t i = 0; i < children.size(); ++i) {
    NodeId c = children[i];
    if (!contains(c)) return std::unexpected(error(K::ManualChildIndex));
    // The backwards search scans only earlier entries, so a child listed twice passes its first
    // time and fails its second.
    if (nodes_[c].parent ||
        std::find(children.begin(), children.begin() + i, c) != children.begin() + i)
      return std::unexpected(error(K::DuplicateManualPlacement));
    // One level of children only: a child that has children of its own is too deep.
    if (!nodes_[c].children.empty()) return std::unexpected(error(K::ManualNestingLimit));
  }
  auto id = static_cast<NodeId>(nodes_.size());
  nodes_.push_back(
      Node{style, {children.begin(), children.end()}, std::nullopt, std::nullopt, nullptr});
  for (NodeId c : children) nodes_[c].parent = id;
  return id;
}

std::expected<void, LayoutError> LayoutTree::set_style(NodeId node, const Style& style) {
  if (!contains(node)) return std::unexpected(error(K::ManualChildIndex));
  if (!valid_style(style)) return std::unexpected(error(K::InvalidManualGeometry));
  nodes_[node].style = style;
  return {};
}

std::expected<void, LayoutError> LayoutTree::bind(NodeId node, Widget* widget) {
  if (!contains(node)) return std::unexpected(error(K::ManualChildIndex));
  nodes_[node].widget = widget;
  return {};
}

Widget* LayoutTree::binding(NodeId node) const {
  return contains(node) ? nodes_[node].widget : nullptr;
}

const Style* LayoutTree::style(NodeId node) const {
  return contains(node) ? &nodes_[node].style : nullptr;
}

std::span<const NodeId> LayoutTree::children(NodeId node) const {
  if (!contains(node)) return {};
  return nodes_[node].children;
}

std::optional<NodeId> LayoutTree::parent(NodeId node) const {
  return contains(node) ? nodes_[node].parent : std::nullopt;
}

std::optional<Layout> LayoutTree::layout(NodeId node) const {
  return contains(node) ? nodes_[node].layout : std::nullopt;
}

std::expected<void, LayoutError> LayoutTree::compute_layout(NodeId root, Size available) {
  if (!contains(root)) return std::unexpected(error(K::ManualChildIndex));
  // Only a parentless node can be the root, since every placement is relative to its origin at
  // 0,0.
  if (nodes_[root].parent) return std::unexpected(error(K::Engine, "root node has a parent"));
  if (!std::isfinite(available.width) || !std::isfinite(available.height) || available.width < 0 ||
      available.height < 0)
    return std::unexpected(error(K::InvalidManualGeometry));
  // Results of an earlier pass are cleared, including nodes outside this root, so only what this
  // pass places has a layout.
  for (auto& n : nodes_) n.layout.reset();

  Node& r = nodes_[root];
  const Style& rs = r.style;
  // An auto root size fills the available area; width percent(0.5) in 800 gives 400, and then min
  // and max clamp it.
  double rw = clamp_size(resolve(rs.width, available.width).value_or(available.width), rs.min_width,
                         rs.max_width, available.width);
  double rh = clamp_size(resolve(rs.height, available.height).value_or(available.height),
                         rs.min_height, rs.max_height, available.height);
  r.layout = Layout{0, 0, float(rw), float(rh)};

  double flow_y = 0;  // relative children stack top to bottom
  for (NodeId cid : r.children) {
    Node& c = nodes_[cid];
    if (!c.children.empty()) return std::unexpected(error(K::ManualNestingLimit));
    const Style& s = c.style;
    auto left = resolve(s.inset_left, rw), right = resolve(s.inset_right, rw);
    auto top = resolve(s.inset_top, rh), bottom = resolve(s.inset_bottom, rh);
    double w, h, x, y;
    if (s.position == Position::Absolute) {
      // An auto-width absolute child stretches between both insets when both are set: rw 300, left
      // 20, right 30 gives 250. If either inset is missing, the width is 0.
      w = resolve(s.width, rw).value_or(left && right ? rw - *left - *right : 0);
      h = resolve(s.height, rh).value_or(top && bottom ? rh - *top - *bottom : 0);
      w = clamp_size(w, s.min_width, s.max_width, rw);
      h = clamp_size(h, s.min_height, s.max_height, rh);
      // Left wins over right. With only right, the box is placed from the right edge: rw 300,
      // right 30, w 100 gives x 170.
      x = left ? *left : right ? rw - *right - w : 0;
      y = top ? *top : bottom ? rh - *bottom - h : 0;
    } else {
      // A relative child fills the root's width by default but is 0 tall unless height or
      // min_height gives it a size.
      w = clamp_size(resolve(s.width, rw).value_or(rw), s.min_width, s.max_width, rw);
      h = clamp_size(resolve(s.height, rh).value_or(0), s.min_height, s.max_height, rh);
      // Relative insets shift the box without affecting the flow.
      x = left ? *left : right ? -*right : 0;
      y = flow_y + (top ? *top : bottom ? -*bottom : 0);
      // Only the height advances flow_y, so the next relative sibling starts right below this box,
      // whatever this box's top or bottom inset.
      flow_y += h;
    }
    // A non-finite result ends the pass with DidNotSettle; children placed before it keep their
    // layouts, and later ones have none.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
      return std::unexpected(error(K::DidNotSettle));
    c.layout = Layout{float(x), float(y), float(w), float(h)};
  }
  return {};
}

std::expected<void, LayoutError> compute_widget_layout(LayoutTree& tree, NodeId root,
                                                       const bound_dispatch::BoundNodeMap& map,
                                                       const Rect& root_rect) {
  // Only the rectangle's size reaches compute_layout, so x0 and y0 do not shift the stored
  // layouts.
  if (!std::isfinite(root_rect.x0) || !std::isfinite(root_rect.y0) ||
      !std::isfinite(root_rect.x1) || !std::isfinite(root_rect.y1) || root_rect.width() < 0 ||
      root_rect.height() < 0)
    return std::unexpected(error(K::InvalidManualGeometry));
  // The map must describe this tree: every bound node it lists is placed under the root.
  for (NodeId n = 0; n < tree.size(); ++n) {
    // The walk covers every id but asks the map, so a node bound in the tree but absent from the
    // map is not checked here.
    if (!map.widget_for(n)) continue;
    if (n != root && tree.parent(n) != root) return std::unexpected(error(K::UnplacedManualChild));
  }
  return tree.compute_layout(root, {root_rect.width(), root_rect.height()});
}

}  // namespace vesk_ui::widget::layout

namespace vesk_ui::bound_dispatch {

using widget::layout::LayoutError;
using widget::layout::NodeId;

std::expected<void, LayoutError> BoundNodeMap::rebuild(const widget::layout::LayoutTree& tree,
                                                       NodeId root) {
  // Clearing first means a failed rebuild keeps nothing from an earlier call, only the entries
  // added before the failure.
  entries_.clear();
  if (!tree.contains(root))
    return std::unexpected(LayoutError{LayoutError::Kind::ManualChildIndex, {}});
  // The root and its direct children: the same one level that compute_layout places.
  std::vector<NodeId> reachable{root};
  for (NodeId c : tree.children(root)) reachable.push_back(c);
  for (NodeId n : reachable) {
    widget::Widget* w = tree.binding(n);
    if (!w) continue;
    // One widget bound to two nodes fails here, which lets node_for return a single node.
    for (auto& [node, other] : entries_)
      if (other == w)
        return std::unexpected(LayoutError{LayoutError::Kind::DuplicateManualPlacement, {}});
    entries_.emplace_back(n, w);
  }
  // A bound node the walk did not reach would never get a place.
  for (NodeId n = 0; n < tree.size(); ++n) {
    if (!tree.binding(n)) continue;
    if (std::find(reachable.begin(), reachable.end(), n) == reachable.end())
      return std::unexpected(LayoutError{LayoutError::Kind::UnplacedManualChild, {}});
  }
  return {};
}

// Both lookups scan the entries in order and return the first match.
std::optional<NodeId> BoundNodeMap::node_for(const widget::Widget* w) const {
  for (auto& [node, other] : entries_)
    if (other == w) return node;
  return std::nullopt;
}

widget::Widget* BoundNodeMap::widget_for(NodeId node) const {
  for (auto& [n, w] : entries_)
    if (n == node) return w;
  return nullptr;
}

}  // namespace vesk_ui::bound_dispatch
