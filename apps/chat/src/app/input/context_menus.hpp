// The context menus: their item kinds, labels and icons, and opening one on the app.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/geometry.hpp"

namespace chat {

class ChatApp;
struct MenuSubject;

enum class MenuItemKind : std::uint8_t {
  Rename = 0,
  Delete = 1,
  MoveUp = 2,
  MoveDown = 3,
  NewTextChannel = 4,
  NewVoiceChannel = 5,
  NewCategory = 6,
  CollapseExpand = 7,
  ArchiveToggle = 8,
  EditMessage = 9,
  PinToggle = 10,
  DeleteMessage = 11,
};

std::string_view context_menu_label(MenuItemKind kind);
// The menu row of a kind: its label, a handler that does nothing (the choice comes back through
// the menu's chosen index), the destructive flag, enabled, style 2 and its icon code.
vesk_ui::widget::context_menu::MenuItem context_menu_item(MenuItemKind kind);

// Builds the menu and opens it at `at`, kept inside `bounds` when they have an area.
void open_context_menu(ChatApp& app, MenuSubject subject, std::vector<MenuItemKind> kinds,
                       const vesk_ui::Rect& bounds, vesk_ui::Point at);

}  // namespace chat
