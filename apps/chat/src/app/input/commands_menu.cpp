// The context menus of channels, categories, messages and workspaces.
#include "actions/builders.hpp"
#include "app/input/commands.hpp"
#include "app/input/commands_internal.hpp"

namespace chat {

namespace {

// Each vector is a menu's display order. A kind the matching switch below does not handle falls to
// its default and does nothing.
const std::vector<MenuItemKind> kChannelMenu = {MenuItemKind::Delete, MenuItemKind::ArchiveToggle,
                                                MenuItemKind::Rename, MenuItemKind::MoveUp,
                                                MenuItemKind::MoveDown};
const std::vector<MenuItemKind> kCategoryMenu = {
    MenuItemKind::NewTextChannel, MenuItemKind::NewVoiceChannel, MenuItemKind::Rename,
    MenuItemKind::CollapseExpand, MenuItemKind::Delete};
const std::vector<MenuItemKind> kMessageMenu = {MenuItemKind::EditMessage, MenuItemKind::PinToggle,
                                                MenuItemKind::DeleteMessage};
const std::vector<MenuItemKind> kWorkspaceMenu = {MenuItemKind::NewCategory};

}  // namespace

const std::vector<MenuItemKind>& menu_kinds(MenuSubject::Kind subject) {
  switch (subject) {
    case MenuSubject::Kind::Channel:
      return kChannelMenu;
    case MenuSubject::Kind::Category:
      return kCategoryMenu;
    case MenuSubject::Kind::Message:
      return kMessageMenu;
    // Workspace breaks out of the switch and, like any value not listed, gets the workspace menu.
    case MenuSubject::Kind::Workspace:
      break;
  }
  return kWorkspaceMenu;
}

void channel_menu_command(ChatApp& app, vesk_ui::state::State& state, std::string_view id,
                          MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::Rename:
      begin_rename(app, RenameTarget::Kind::Channel, id);
      break;
    case MenuItemKind::Delete:
      app.dispatch(state, delete_channel_action(id));
      // Deleting the open channel also clears current_channel.
      if (app.current_channel == id) app.current_channel.clear();
      break;
    case MenuItemKind::MoveUp:
    case MenuItemKind::MoveDown:
      app.dispatch(state, reorder_channel_action(id, kind == MenuItemKind::MoveUp));
      break;
    case MenuItemKind::ArchiveToggle: {
      const Channel* c = app.find_channel(id);
      // An unknown channel counts as unarchived, so the toggle archives it.
      bool archive = !(c && c->archived);
      app.dispatch(state, archive_channel_action(id, archive));
      // Only archiving the open channel deselects it; unarchiving leaves the selection as it is.
      if (archive && app.current_channel == id) app.current_channel.clear();
      break;
    }
    default:
      break;
  }
  // Refreshes even for ignored kinds; when reached through run_menu_command, the refresh runs
  // twice.
  app.refresh_from_document(state);
}

void run_menu_command(ChatApp& app, vesk_ui::state::State& state, const MenuSubject& subject,
                      MenuItemKind kind) {
  const std::string& id = subject.id;
  switch (subject.kind) {
    case MenuSubject::Kind::Channel:
      channel_menu_command(app, state, id, kind);
      break;
    case MenuSubject::Kind::Category:
      switch (kind) {
        case MenuItemKind::Rename:
          begin_rename(app, RenameTarget::Kind::Category, id);
          break;
        case MenuItemKind::Delete:
          app.dispatch(state, delete_category_action(id));
          break;
        case MenuItemKind::NewTextChannel:
        case MenuItemKind::NewVoiceChannel: {
          bool voice = kind == MenuItemKind::NewVoiceChannel;
          std::string channel = new_channel_id();
          // The new channel goes into this category of the selected workspace with a placeholder
          // name, then opens straight into a rename.
          app.dispatch(state, create_channel_action(app.selected_workspace, id, channel,
                                                    voice ? "New Voice" : "new-channel",
                                                    voice ? ChannelKind::Voice : ChannelKind::Text));
          begin_rename_created(app, state, RenameTarget::Kind::Channel, channel);
          break;
        }
        case MenuItemKind::CollapseExpand: {
          const Category* c = app.find_category(id);
          // An unknown category is set collapsed.
          app.dispatch(state, set_category_collapsed_action(id, c ? !c->collapsed : true));
          break;
        }
        default:
          break;
      }
      break;
    case MenuSubject::Kind::Message:
      switch (kind) {
        case MenuItemKind::EditMessage:
          begin_edit_message(app, id);
          break;
        case MenuItemKind::PinToggle: {
          const Message* m = app.find_message(id);
          // Message actions are addressed to current_channel. Pinning flips the current state, and
          // an unknown message gets pinned.
          app.dispatch(state, pin_message_action(app.current_channel, id, m ? !m->pinned : true));
          break;
        }
        case MenuItemKind::DeleteMessage:
          app.dispatch(state, delete_message_action(app.current_channel, id));
          break;
        default:
          break;
      }
      break;
    case MenuSubject::Kind::Workspace:
      if (kind == MenuItemKind::NewCategory) {
        std::string category = new_category_id();
        // Here the subject id is the workspace that the new category goes into.
        app.dispatch(state, create_category_action(id, category, "New Category"));
        begin_rename_created(app, state, RenameTarget::Kind::Category, category);
      }
      break;
  }
  // Every subject ends with one refresh, including rename and edit starts that dispatch nothing.
  app.refresh_from_document(state);
}

}  // namespace chat
