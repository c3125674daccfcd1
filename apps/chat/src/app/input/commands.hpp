// What activating a target, choosing a menu item or typing into an editor does. Every document
// change goes through the app's dispatch; every command ends with a refresh of the view model.
#pragma once

#include <cstdint>
#include <vector>
#include <string_view>

#include "app/chat_app.hpp"

namespace chat {

// The items of each subject's menu, in display order.
const std::vector<MenuItemKind>& menu_kinds(MenuSubject::Kind subject);

void run_ui_command(ChatApp& app, vesk_ui::state::State& state, const UiTarget& target);
void run_menu_command(ChatApp& app, vesk_ui::state::State& state, const MenuSubject& subject,
                      MenuItemKind kind);
void channel_menu_command(ChatApp& app, vesk_ui::state::State& state, std::string_view channel,
                          MenuItemKind kind);

// Editor routines: one event for the composer in use, the message edit or the rename field.
void composer_event(ChatApp& app, vesk_ui::state::State& state,
                    const vesk_ui::widget::Event& event, vesk_ui::widget::Modifiers mods,
                    double scale);
void edit_field_event(ChatApp& app, vesk_ui::state::State& state,
                      const vesk_ui::widget::Event& event, vesk_ui::widget::Modifiers mods,
                      double scale);
void rename_field_event(ChatApp& app, vesk_ui::state::State& state,
                        const vesk_ui::widget::Event& event, vesk_ui::widget::Modifiers mods,
                        double scale);
// Passes one event to an editor; true when the editor used it.
bool forward_to_editor(TextInput& editor, const vesk_ui::widget::Event& event,
                       vesk_ui::widget::Modifiers mods, double scale);

void send_message(ChatApp& app, vesk_ui::state::State& state);
void insert_into_composer(ChatApp& app, vesk_ui::state::State& state, std::string_view text);
void begin_edit_message(ChatApp& app, std::string_view id);
void save_edit(ChatApp& app, vesk_ui::state::State& state);
void cancel_edit(ChatApp& app);
void begin_rename(ChatApp& app, RenameTarget::Kind kind, std::string_view id);
void toggle_reaction(ChatApp& app, vesk_ui::state::State& state, std::string_view msg,
                     std::string_view emoji);
void request_attachment_listing(ChatApp& app);
// True when an import started.
bool start_attachment_import(ChatApp& app, std::string_view channel, std::string_view path);

// The draft key of the editor being typed into.
std::string active_draft_key(const ChatApp& app);

}  // namespace chat
