/*
 * Maps each menu item kind to its label, destructive flag and icon through one table indexed by
 * the enum's value, and builds menu rows and open menus from it. open_context_menu turns the kinds
 * into rows in the same order and stores the kinds with the menu on the app. This keeps a chosen
 * row's index also an index into those kinds.
 */
#include "app/input/context_menus.hpp"

#include <array>

#include "app/chat_app.hpp"

namespace chat {

namespace {

struct MenuKindInfo {
  std::string_view label;
  bool destructive;
  std::uint32_t icon;
};

// Indexed by MenuItemKind.
constexpr std::array<MenuKindInfo, 12> kMenuKinds = {{
    {"Rename", false, 49},
    {"Delete", true, 78},
    {"Move up", false, 15},
    {"Move down", false, 16},
    {"New text channel", false, 18},
    {"New voice channel", false, 18},
    {"New category", false, 18},
    {"Collapse / expand", false, 16},
    {"Archive / unarchive", false, 36},
    {"Edit message", false, 49},
    {"Pin / unpin", false, 55},
    {"Delete message", true, 78},
}};

// A kind outside the table, such as a value cast to 12 or more, gives null instead of reading past
// the array.
const MenuKindInfo* info(MenuItemKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kMenuKinds.size() ? &kMenuKinds[i] : nullptr;
}

}  // namespace

std::string_view context_menu_label(MenuItemKind kind) {
  const MenuKindInfo* k = info(kind);
  // For a kind missing from the table the label is empty.
  return k ? k->label : std::string_view();
}

vesk_ui::widget::context_menu::MenuItem context_menu_item(MenuItemKind kind) {
  vesk_ui::widget::context_menu::MenuItem item;
  // For a kind missing from the table the row keeps its default label, flag and icon.
  if (const MenuKindInfo* k = info(kind)) {
    item.label = std::string(k->label);
    item.destructive = k->destructive;
    item.icon = k->icon;
  }
  item.handler = [] {};
  item.enabled = true;
  item.style = 2;
  return item;
}

void open_context_menu(ChatApp& app, MenuSubject subject, std::vector<MenuItemKind> kinds,
                       const vesk_ui::Rect& bounds, vesk_ui::Point at) {
  std::vector<vesk_ui::widget::context_menu::MenuItem> items;
  items.reserve(kinds.size());
  for (MenuItemKind k : kinds) items.push_back(context_menu_item(k));
  vesk_ui::widget::context_menu::ContextMenu menu(44, 220, 1.0, std::move(items));
  // Bounds with no area, e.g. a zero width, open the menu unclamped at the point.
  if (bounds.width() > 0 && bounds.height() > 0)
    menu.open_at_clamped(at, bounds);
  else
    menu.open_at(at);
  app.context_menu = OpenContextMenu{std::move(menu), std::move(subject), std::move(kinds)};
}

}  // namespace chat
