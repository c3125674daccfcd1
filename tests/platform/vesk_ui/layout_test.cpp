// The layout engine: sizes, insets, one level of children, and its error kinds.
#include <gtest/gtest.h>

#include "vesk_ui/widget/widget.hpp"
#include "vesk_ui/widget/layout.hpp"

namespace {

using namespace vesk_ui::widget::layout;
using K = LayoutError::Kind;

// Absolute position with left and top insets and a size; right and bottom insets keep their
// defaults.
Style absolute(Dimension l, Dimension t, Dimension w, Dimension h) {
  Style s;
  s.position = Position::Absolute;
  s.inset_left = l, s.inset_top = t, s.width = w, s.height = h;
  return s;
}

// 100% of the available width and height; used as the root style in these tests.
Style full() {
  Style s;
  s.width = Dimension::percent(1);
  s.height = Dimension::percent(1);
  return s;
}

// A child style and the Layout it must get as the only child of a full root laid out in 1280 x
// 800.
struct Case {
  const char* name;
  Style child;
  Layout want;
};

TEST(UiLayout, ChildPlacementTable) {
  // Percent widths and left insets are taken of the root's 1280, heights and top insets of its
  // 800: 0.505 x 1280 = 646.4, 0.3 x 800 = 240, 0.25 x 1280 = 320, 0.23 x 800 = 184.
  const Case cases[] = {
      {"percent insets and sizes (the video player fallback)",
       absolute(Dimension::percent(0.505f), Dimension::percent(0.3f), Dimension::percent(0.25f),
                Dimension::percent(0.23f)),
       {646.4f, 240, 320, 184}},
      {"lengths",
       absolute(Dimension::length(12), Dimension::length(40), Dimension::length(360),
                Dimension::length(220)),
       {12, 40, 360, 220}},
      {"right and bottom insets",
       [] {
         // From the right and bottom edges: x = 1280 - 10 - 100 = 1170, y = 800 - 20 - 50 = 730.
         Style s;
         s.position = Position::Absolute;
         s.inset_right = Dimension::length(10), s.inset_bottom = Dimension::length(20);
         s.width = Dimension::length(100), s.height = Dimension::length(50);
         return s;
       }(),
       {1170, 730, 100, 50}},
      {"left and right give the width",
       [] {
         // With no width or height, the opposite insets set the size: 1280 - 10 - 30 = 1240 wide,
         // 800 - 0 - 0 = 800 high.
         Style s;
         s.position = Position::Absolute;
         s.inset_left = Dimension::length(10), s.inset_right = Dimension::length(30);
         s.inset_top = Dimension::length(0), s.inset_bottom = Dimension::length(0);
         return s;
       }(),
       {10, 0, 1240, 800}},
      {"max width clamps",
       [] {
         Style s = absolute(Dimension::length(0), Dimension::length(0), Dimension::percent(1),
                            Dimension::length(10));
         s.max_width = Dimension::length(300);
         return s;
       }(),
       {0, 0, 300, 10}},
      {"min height wins over a smaller height",
       [] {
         // min_height is 0.5 x 800 = 400, which overrides the 5 asked for.
         Style s = absolute(Dimension::length(0), Dimension::length(0), Dimension::length(5),
                            Dimension::length(5));
         s.min_height = Dimension::percent(0.5f);
         return s;
       }(),
       {0, 0, 5, 400}},
      {"negative insets are allowed",
       absolute(Dimension::length(-20), Dimension::length(-5), Dimension::length(10),
                Dimension::length(10)),
       {-20, -5, 10, 10}},
      {"a relative child fills the width", Style{}, {0, 0, 1280, 0}},
  };
  for (const auto& c : cases) {
    LayoutTree tree;
    auto leaf = tree.new_leaf(c.child);
    ASSERT_TRUE(leaf) << c.name;
    // The child's result is compared with EXPECT_NEAR to allow for float rounding in the percent
    // cases.
    NodeId kids[] = {*leaf};
    auto root = tree.new_with_children(full(), kids);
    ASSERT_TRUE(root) << c.name;
    ASSERT_TRUE(tree.compute_layout(*root, {1280, 800})) << c.name;
    auto l = tree.layout(*leaf);
    ASSERT_TRUE(l) << c.name;
    EXPECT_NEAR(l->x, c.want.x, 0.01) << c.name;
    EXPECT_NEAR(l->y, c.want.y, 0.01) << c.name;
    EXPECT_NEAR(l->width, c.want.width, 0.01) << c.name;
    EXPECT_NEAR(l->height, c.want.height, 0.01) << c.name;
    auto rl = tree.layout(*root);
    // The full root takes the whole available size in every case.
    EXPECT_EQ(rl->width, 1280);
    EXPECT_EQ(rl->height, 800);
  }
}

// b starts below a, at y = 30; its 50% height is taken of the 100 available, giving 50; its
// explicit 100 width is kept.
TEST(UiLayout, RelativeChildrenStackTopToBottom) {
  LayoutTree tree;
  Style a;
  a.height = Dimension::length(30);
  Style b;
  b.height = Dimension::percent(0.5f);
  b.width = Dimension::length(100);
  NodeId kids[] = {*tree.new_leaf(a), *tree.new_leaf(b)};
  auto root = tree.new_with_children(full(), kids);
  ASSERT_TRUE(tree.compute_layout(*root, {200, 100}));
  EXPECT_EQ(tree.layout(kids[1])->y, 30);
  EXPECT_EQ(tree.layout(kids[1])->height, 50);
  EXPECT_EQ(tree.layout(kids[1])->width, 100);
}

// Infinite or negative lengths are refused when the leaf is made, and a NaN available size when
// layout is computed. An unknown id (7, or 99) is a ManualChildIndex error. A leaf listed twice,
// or one that already has a parent, is a DuplicateManualPlacement. A node that has children cannot
// itself be a child.
TEST(UiLayout, ErrorKinds) {
  {
    LayoutTree tree;
    Style bad;
    bad.width = Dimension::length(std::numeric_limits<float>::infinity());
    EXPECT_EQ(tree.new_leaf(bad).error().kind, K::InvalidManualGeometry);
    Style neg;
    neg.height = Dimension::length(-1);
    EXPECT_EQ(tree.new_leaf(neg).error().kind, K::InvalidManualGeometry);
  }
  {
    LayoutTree tree;
    NodeId missing[] = {7};
    EXPECT_EQ(tree.new_with_children(full(), missing).error().kind, K::ManualChildIndex);
  }
  {
    LayoutTree tree;
    NodeId leaf = *tree.new_leaf(Style{});
    NodeId twice[] = {leaf, leaf};
    EXPECT_EQ(tree.new_with_children(full(), twice).error().kind, K::DuplicateManualPlacement);
    NodeId once[] = {leaf};
    ASSERT_TRUE(tree.new_with_children(full(), once));
    EXPECT_EQ(tree.new_with_children(full(), once).error().kind, K::DuplicateManualPlacement);
  }
  {
    LayoutTree tree;
    NodeId leaf = *tree.new_leaf(Style{});
    NodeId kids[] = {leaf};
    NodeId mid = *tree.new_with_children(full(), kids);
    NodeId deeper[] = {mid};
    EXPECT_EQ(tree.new_with_children(full(), deeper).error().kind, K::ManualNestingLimit);
  }
  {
    LayoutTree tree;
    NodeId root = *tree.new_leaf(full());
    EXPECT_EQ(tree.compute_layout(root, {std::nan(""), 10}).error().kind, K::InvalidManualGeometry);
    EXPECT_EQ(tree.compute_layout(99, {10, 10}).error().kind, K::ManualChildIndex);
  }
  // to_string gives the kind's name alone, and for Engine puts "layout engine: " before the detail
  // text.
  EXPECT_EQ((LayoutError{K::UnplacedManualChild, {}}).to_string(), "UnplacedManualChild");
  EXPECT_EQ((LayoutError{K::Engine, "x"}).to_string(), "layout engine: x");
}

// A widget with every default, used for binding and for the default build_layout.
struct Leaf : vesk_ui::widget::Widget {};

TEST(UiLayout, BoundNodeMapAndWidgetLayout) {
  Leaf app, player, stray;
  LayoutTree tree;
  NodeId video = *tree.new_leaf(absolute(Dimension::length(1), Dimension::length(2),
                                         Dimension::length(3), Dimension::length(4)));
  // bind attaches a widget to a node; rebuild then walks the tree from the root and maps nodes and
  // widgets both ways.
  ASSERT_TRUE(tree.bind(video, &player));
  NodeId kids[] = {video};
  NodeId root = *tree.new_with_children(full(), kids);
  ASSERT_TRUE(tree.bind(root, &app));

  vesk_ui::bound_dispatch::BoundNodeMap map;
  ASSERT_TRUE(map.rebuild(tree, root));
  EXPECT_EQ(map.node_for(&player), video);
  EXPECT_EQ(map.widget_for(root), &app);
  // Layout within a 640 x 480 rectangle: the full root becomes 640 wide and the video node keeps
  // its left inset of 1.
  ASSERT_TRUE(compute_widget_layout(tree, root, map, vesk_ui::Rect{0, 0, 640, 480}));
  EXPECT_EQ(tree.layout(root)->width, 640);
  EXPECT_EQ(tree.layout(video)->x, 1);

  // A bound node outside the root's tree would never be placed.
  NodeId orphan = *tree.new_leaf(Style{});
  ASSERT_TRUE(tree.bind(orphan, &stray));
  // rebuild fails when a bound node cannot be reached from the root.
  EXPECT_EQ(map.rebuild(tree, root).error().kind, K::UnplacedManualChild);
  // One widget bound to two nodes.
  LayoutTree t2;
  NodeId a = *t2.new_leaf(Style{});
  ASSERT_TRUE(t2.bind(a, &player));
  NodeId k2[] = {a};
  NodeId r2 = *t2.new_with_children(full(), k2);
  ASSERT_TRUE(t2.bind(r2, &player));
  // It also fails when one widget is bound to two nodes in the same tree.
  EXPECT_EQ(map.rebuild(t2, r2).error().kind, K::DuplicateManualPlacement);
}

TEST(UiLayout, DefaultWidgetBuildsOneFullNode) {
  Leaf w;
  LayoutTree tree;
  // The default build_layout makes one node bound to the widget, which takes the whole size given
  // to compute_layout.
  auto root = w.build_layout(tree);
  ASSERT_TRUE(root);
  EXPECT_EQ(tree.binding(*root), &w);
  ASSERT_TRUE(tree.compute_layout(*root, {300, 200}));
  EXPECT_EQ(tree.layout(*root)->width, 300);
  EXPECT_EQ(tree.layout(*root)->height, 200);
}

}  // namespace
