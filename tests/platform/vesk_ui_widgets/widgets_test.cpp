// The toolkit widgets the views draw: the context menu's accessibility node.
#include <gtest/gtest.h>

#include "vesk_ui/context_menu/context_menu.hpp"

namespace {

using vesk_ui::Rect;
using vesk_ui::a11y::keyed_id;
using vesk_ui::a11y::Role;
using vesk_ui::widget::context_menu::ContextMenu;
using vesk_ui::widget::context_menu::MenuItem;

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
  EXPECT_FALSE(menu.accessibility());
  menu.open_at({10, 20});
  auto node = menu.accessibility();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->role, Role::Menu);
  EXPECT_EQ(node->bounds, (Rect{10, 20, 340, 152}));
  ASSERT_EQ(node->children.size(), 2u);
  const auto& second = node->children[1];
  EXPECT_EQ(second.role, Role::MenuItem);
  EXPECT_EQ(second.label, "Delete");
  EXPECT_EQ(second.key, "context-menu:item:1");
  EXPECT_EQ(second.keyed_id, keyed_id({"context-menu:item:1"}));
  EXPECT_EQ(second.bounds, (Rect{10, 86, 340, 152}));
  EXPECT_TRUE(second.flags & vesk_ui::a11y::kDisabled);
  EXPECT_FALSE(node->children[0].flags & vesk_ui::a11y::kDisabled);

  menu.close();
  EXPECT_FALSE(menu.accessibility());
}

}  // namespace
