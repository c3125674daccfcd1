// Pieces the command files share.
#pragma once

#include <string_view>

#include "app/chat_app.hpp"

namespace chat {

void close_thread(ChatApp& app);
// Opens the inline rename of a channel or category that a command just created; the view model
// is refreshed first so the field starts with the new name.
void begin_rename_created(ChatApp& app, vesk_ui::state::State& state, RenameTarget::Kind kind,
                          std::string_view id);
// The emoji picker's choice: into the composer, or as a reaction to the picker's message.
void choose_emoji(ChatApp& app, vesk_ui::state::State& state, std::string_view emoji);
// In a call: expands or restores it. Otherwise joins the workspace's first voice channel,
// creating one named "Voice" when there is none.
void start_call(ChatApp& app, vesk_ui::state::State& state);
// True when the text is empty or white space only.
bool is_blank_text(std::string_view text);

}  // namespace chat
