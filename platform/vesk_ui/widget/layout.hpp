// A small layout engine for the widget tree: a root and one level of children, sizes as lengths
// or fractions of the parent, absolutely positioned children with insets, relatively positioned
// children stacked top to bottom. Enough for an app that paints itself and hosts a few child
// widgets (a video player) at computed places.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::widget {
class Widget;
}

namespace vesk_ui::widget::layout {

using NodeId = std::uint32_t;

struct Dimension {
  enum class Kind : std::uint8_t { Auto, Length, Percent };
  Kind kind = Kind::Auto;
  float value = 0;  // logical pixels for Length; a fraction of the parent (0.25 = 25 %) for Percent

  static constexpr Dimension auto_() { return {}; }
  static constexpr Dimension length(float v) { return {Kind::Length, v}; }
  static constexpr Dimension percent(float fraction) { return {Kind::Percent, fraction}; }
  constexpr bool is_auto() const { return kind == Kind::Auto; }
  friend bool operator==(const Dimension&, const Dimension&) = default;
};

enum class Position : std::uint8_t { Relative, Absolute };

struct Style {
  Position position = Position::Relative;
  Dimension width, height;
  Dimension min_width, min_height, max_width, max_height;
  Dimension inset_left, inset_top, inset_right, inset_bottom;
  friend bool operator==(const Style&, const Style&) = default;
};

// The computed place of a node, relative to its parent's top-left corner.
struct Layout {
  float x = 0, y = 0, width = 0, height = 0;
};

struct LayoutError {
  enum class Kind : std::uint8_t {
    Engine,  // an error of the layout engine itself; `detail` says which
    InvalidManualGeometry,
    CompositionDidNotSettle,
    ManualNestingLimit,
    DuplicateManualPlacement,
    DidNotSettle,
    ManualChildIndex,
    UnplacedManualChild,
  };
  Kind kind = Kind::Engine;
  std::string detail;

  // "InvalidManualGeometry", ...; for Engine errors "layout engine: " + detail.
  std::string to_string() const;
  friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

class LayoutTree {
 public:
  std::expected<NodeId, LayoutError> new_leaf(const Style& style);
  // Children must be existing leaves that have no parent yet.
  std::expected<NodeId, LayoutError> new_with_children(const Style& style,
                                                       std::span<const NodeId> children);
  std::expected<void, LayoutError> set_style(NodeId node, const Style& style);

  // Ties a node to the widget that receives its layout; one widget per node.
  std::expected<void, LayoutError> bind(NodeId node, Widget* widget);
  Widget* binding(NodeId node) const;

  bool contains(NodeId node) const { return node < nodes_.size(); }
  std::size_t size() const { return nodes_.size(); }
  const Style* style(NodeId node) const;
  std::span<const NodeId> children(NodeId node) const;
  std::optional<NodeId> parent(NodeId node) const;
  // The computed layout, once compute_layout placed the node.
  std::optional<Layout> layout(NodeId node) const;

  // Lays out `root` (which must have no parent) in an area of `available` size.
  std::expected<void, LayoutError> compute_layout(NodeId root, Size available);

  void clear() { nodes_.clear(); }

 private:
  struct Node {
    Style style;
    std::vector<NodeId> children;
    std::optional<NodeId> parent;
    std::optional<Layout> layout;
    Widget* widget = nullptr;
  };
  std::vector<Node> nodes_;
};

}  // namespace vesk_ui::widget::layout

namespace vesk_ui::bound_dispatch {

// Which widget each node of a layout tree is bound to, and back.
class BoundNodeMap {
 public:
  BoundNodeMap() = default;
  // Walks the tree from `root`: every bound node reachable, each widget bound once.
  std::expected<void, widget::layout::LayoutError> rebuild(const widget::layout::LayoutTree& tree,
                                                           widget::layout::NodeId root);
  std::optional<widget::layout::NodeId> node_for(const widget::Widget* w) const;
  widget::Widget* widget_for(widget::layout::NodeId node) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<widget::layout::NodeId, widget::Widget*>> entries_;
};

}  // namespace vesk_ui::bound_dispatch

namespace vesk_ui::widget::layout {

std::expected<void, LayoutError> compute_widget_layout(LayoutTree& tree, NodeId root,
                                                       const bound_dispatch::BoundNodeMap& map,
                                                       const Rect& root_rect);

}  // namespace vesk_ui::widget::layout
