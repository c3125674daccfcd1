// The toolkit widgets the views draw: the context menu's accessibility node and its highlight.
#include <gtest/gtest.h>

#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace {

using vesk_ui::Rect;
using vesk_ui::a11y::keyed_id;
using vesk_ui::a11y::Role;
using vesk_ui::widget::context_menu::ContextMenu;
using vesk_ui::widget::context_menu::MenuItem;

// Builds a menu whose rows come from label/enabled pairs; the arithmetic below treats 44 as the
// row height and 220 as the width, both multiplied by scale.
ContextMenu menu_of(std::initializer_list<std::pair<const char*, bool>> items, double scale = 1) {
  std::vector<MenuItem> list;
  for (auto [label, enabled] : items) {
    MenuItem item;
    item.label = label;
    item.enabled = enabled;
    list.push_back(std::move(item));
  }
  return ContextMenu(44, 220, scale, std::move(list));
}

TEST(ContextMenuAccess, OpenMenuListsItsItemsByIndex) {
  auto menu = menu_of({{"Rename", true}, {"Delete", false}}, 1.5);
  // A closed menu exposes no accessibility node at all.
  EXPECT_FALSE(menu.accessibility());
  menu.open_at({10, 20});
  auto node = menu.accessibility();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->role, Role::Menu);
  // Rect reads left, top, right, bottom: at scale 1.5 the width is 220*1.5=330, so right is
  // 10+330=340, and two rows of 66 give bottom 20+132=152.
  EXPECT_EQ(node->bounds, (Rect{10, 20, 340, 152}));
  ASSERT_EQ(node->children.size(), 2u);
  const auto& second = node->children[1];
  EXPECT_EQ(second.role, Role::MenuItem);
  EXPECT_EQ(second.label, "Delete");
  EXPECT_EQ(second.key, "context-menu:item:1");
  EXPECT_EQ(second.keyed_id, keyed_id({"context-menu:item:1"}));
  // The second row starts one scaled row (66) below the top, so 20+66=86.
  EXPECT_EQ(second.bounds, (Rect{10, 86, 340, 152}));
  EXPECT_TRUE(second.flags & vesk_ui::a11y::kDisabled);
  EXPECT_FALSE(node->children[0].flags & vesk_ui::a11y::kDisabled);

  // Closing drops the node again, so the node's lifetime follows open and close.
  menu.close();
  EXPECT_FALSE(menu.accessibility());
}

// The row under the pointer is raised and the highlight leaves with the pointer; a disabled row
// is never raised. Probed at the row's left edge, where no glyph is drawn.
TEST(ContextMenuHover, TheRowUnderThePointerIsRaised) {
  using vesk_ui::offscreen::OffscreenRenderer;
  using vesk_ui::widget::PointerMove;
  const auto theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  auto menu = menu_of({{"Rename", true}, {"Delete", false}, {"Archive", true}});
  menu.open_at({0, 0});
  // The surface is 220 wide and 132 tall, which is three unscaled rows of 44.
  OffscreenRenderer out{220, 132};
  auto row_pixel = [&](std::size_t row) {
    vesk_ui::paint::Scene scene(220, 132);
    {
      vesk_ui::paint::Painter painter(scene);
      menu.draw(painter, theme, text);
    }
    EXPECT_TRUE(out.render_resilient(scene, theme.window_background));
    // Samples x=12, at the row's vertical middle; for row 2 that is 44*2+22=110.
    return out.pixel(12, std::uint32_t(44 * row + 22));
  };
  auto move_to = [&](double x, double y) {
    return menu.handle_event(PointerMove{x, y}, 0, 1);
  };
  // Taken before any pointer move, so it is the colour of an unhighlighted row.
  const auto plain = row_pixel(0);
  // The expected raised colour; raised pixels are compared within 2 per channel, while plain
  // pixels must match exactly.
  const auto lifted = theme.colors().lift(1.0).to_rgb8();
  struct Case {
    const char* what;
    double x, y;
    bool consumed;
    std::optional<std::size_t> highlighted;
    std::size_t row;
    bool raised;
  } cases[] = {
      {"pointer on the first row", 100, 20, true, 0, 0, true},
      {"pointer on the third row", 100, 110, true, 2, 2, true},
      {"the first row is plain again", 100, 110, true, 2, 0, false},
      {"pointer on the disabled row", 100, 60, true, 1, 1, false},
      {"pointer leaves the menu", 300, 60, true, std::nullopt, 2, false},
      {"pointer still outside", 300, 70, false, std::nullopt, 2, false},
  };
  // The cases share one menu and run in order. The third case relies on the second leaving row 2
  // highlighted. The last case is not consumed because the highlight was already cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(move_to(c.x, c.y), c.consumed);
    EXPECT_EQ(menu.highlighted(), c.highlighted);
    const auto p = row_pixel(c.row);
    if (c.raised) {
      EXPECT_NEAR(p.r, lifted.r, 2);
      EXPECT_NEAR(p.g, lifted.g, 2);
      EXPECT_NEAR(p.b, lifted.b, 2);
    } else {
      EXPECT_EQ(p.r, plain.r);
      EXPECT_EQ(p.g, plain.g);
      EXPECT_EQ(p.b, plain.b);
    }
  }
}

}  // namespace
