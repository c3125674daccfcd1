// The editors: typing into the composers, sending, editing a message, renaming, reactions.
#include <algorithm>

#include "actions/builders.hpp"
#include "app/input/commands.hpp"
#include "app/input/commands_internal.hpp"
#include "doc/drafts.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"
#include "identity/text.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace w = vesk_ui::widget;

// Valid UTF-8 is trimmed with the text helpers. Otherwise only ASCII white space counts as blank:
// space, plus tab through carriage return ('\t' to '\r').
bool is_blank_text(std::string_view s) {
  if (text::is_valid_utf8(s)) return text::trim(s).empty();
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

namespace {

// Invalid UTF-8 comes back untrimmed.
std::string trimmed_text(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(text::trim(s));
  return std::string(s);
}

// The thread composer takes input only while thread focus is set and a thread is open; otherwise
// the channel composer does.
bool thread_composer_in_use(const ChatApp& app) { return app.thread_focus && app.open_thread; }

TextInput& composer_in_use(ChatApp& app) {
  return thread_composer_in_use(app) ? app.thread_composer : app.composer;
}

// The local user's newest message of the composer's context: a reply of the open thread for the
// thread composer, a top-level message for the channel composer.
const Message* newest_own_message(const ChatApp& app) {
  // Searching from the back returns the last matching message in message_list order.
  const bool thread = thread_composer_in_use(app);
  for (auto it = app.message_list.rbegin(); it != app.message_list.rend(); ++it) {
    if (it->author != app.local_identity.id) continue;
    // In thread mode only replies whose parent is the open thread match; otherwise only messages
    // without a parent match.
    if (thread ? it->parent == app.open_thread : !it->parent) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string active_draft_key(const ChatApp& app) {
  if (thread_composer_in_use(app)) return *app.thread_draft_key();
  return app.current_channel;
}

bool forward_to_editor(TextInput& editor, const w::Event& event, w::Modifiers mods, double scale) {
  return editor.handle_event(event, mods, scale);
}

void composer_event(ChatApp& app, vesk_ui::state::State& state, const w::Event& event,
                    w::Modifiers mods, double scale) {
  TextInput& editor = composer_in_use(app);
  // An unshifted ArrowUp in an empty composer starts editing the user's newest own message. The
  // key is consumed even when there is no such message, so it never reaches the editor.
  if (const auto* key = std::get_if<w::KeyEvent>(&event);
      key && key->pressed && key->is(w::NamedKey::ArrowUp) && !(mods & w::kShift) &&
      editor.text().empty()) {
    if (const Message* m = newest_own_message(app)) begin_edit_message(app, m->id);
    return;
  }
  forward_to_editor(editor, event, mods, scale);
  // send_message reads the stored draft, not the editor's text, so the text sent is what earlier
  // dirty events wrote to the draft.
  if (editor.take_submitted()) {
    send_message(app, state);
    app.refresh_from_document(state);
  } else if (editor.take_dirty()) {
    // Each change writes the whole editor text to the draft under the active key.
    doc_set_draft(state.local(), active_draft_key(app), editor.text());
  }
}

void edit_field_event(ChatApp& app, vesk_ui::state::State& state, const w::Event& event,
                      w::Modifiers mods, double scale) {
  forward_to_editor(app.edit_field, event, mods, scale);
  if (app.edit_field.take_submitted()) {
    save_edit(app, state);
    app.refresh_from_document(state);
  }
}

void rename_field_event(ChatApp& app, vesk_ui::state::State& state, const w::Event& event,
                        w::Modifiers mods, double scale) {
  forward_to_editor(app.rename_field, event, mods, scale);
  if (!app.rename_field.take_submitted()) return;
  // The target is cleared before the name is checked, so a blank submission closes the rename
  // without dispatching anything.
  auto target = std::exchange(app.rename_target, std::nullopt);
  if (!target) return;
  std::string name = trimmed_text(app.rename_field.text());
  if (!name.empty()) {
    app.dispatch(state, target->kind == RenameTarget::Kind::Channel
                            ? rename_channel_action(target->id, name)
                            : rename_category_action(target->id, name));
  }
  // take_dirty after set_text clears any pending dirty flag, so the reset is not seen as typing.
  app.rename_field.set_text("");
  app.rename_field.take_dirty();
  app.update_editor_focus();
  app.refresh_from_document(state);
}

void send_message(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.can_write()) return;
  const bool thread = thread_composer_in_use(app);
  // The key and the parent come from the same in-use check, so a thread reply's draft and its
  // parent always agree.
  std::string key = thread ? *app.thread_draft_key() : app.current_channel;
  std::optional<std::string> parent = thread ? app.open_thread : std::nullopt;
  std::string text = doc_read_draft(state.local(), key);
  // A blank draft sends nothing and stays in place.
  if (is_blank_text(text)) return;
  auto candidates = app.mention_candidates();
  auto mentions = extract_mentions(text, candidates);
  // The message gets a fresh id, the current unix time and the mentions found in its text among
  // the current candidates.
  app.dispatch(state, send_message_action(app.current_channel, new_message_id(),
                                          app.local_identity.id, unix_now(), text,
                                          std::move(parent), std::nullopt, std::move(mentions)));
  // The draft is cleared only after dispatch. Only the channel composer resets the list to offset
  // 0 at the bottom.
  doc_clear_draft(state.local(), key);
  if (!thread) {
    app.scroll_offset = 0;
    app.at_bottom = true;
  }
}

void insert_into_composer(ChatApp& app, vesk_ui::state::State& state, std::string_view text) {
  if (!app.can_write()) return;
  // While a message is being edited, inserted text goes into the edit field and is not saved as a
  // draft.
  if (app.edited_message) {
    app.edit_field.insert(text);
  } else {
    TextInput& editor = composer_in_use(app);
    editor.insert(text);
    if (editor.take_dirty()) doc_set_draft(state.local(), active_draft_key(app), editor.text());
  }
  app.refresh_from_document(state);
}

void begin_edit_message(ChatApp& app, std::string_view id) {
  if (!app.can_write()) return;
  const Message* m = app.find_message(id);
  // Only the local user's own messages can be edited; an unknown id is ignored.
  if (!m || m->author != app.local_identity.id) return;
  app.edit_field.set_text(m->text);
  app.edit_field.move_caret_to_end();
  app.edit_field.take_dirty();
  app.edited_message = std::string(id);
  // Thread focus is dropped and the menu, emoji picker and history popups are closed before
  // update_editor_focus picks the edit field.
  app.thread_focus = false;
  app.context_menu.reset();
  app.emoji_picker_open = false;
  app.emoji_target.reset();
  app.history_message.reset();
  app.update_editor_focus();
}

void cancel_edit(ChatApp& app) {
  app.edited_message.reset();
  app.edit_field.set_text("");
  app.edit_field.take_dirty();
  app.update_editor_focus();
}

void save_edit(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.can_write()) return;
  // The edit ends and the field is cleared before the blank check, so a blank save cancels the
  // edit rather than emptying the message.
  auto id = std::exchange(app.edited_message, std::nullopt);
  if (!id) return;
  std::string text = app.edit_field.text();
  app.edit_field.set_text("");
  app.edit_field.take_dirty();
  app.update_editor_focus();
  if (is_blank_text(text)) return;
  app.dispatch(state, edit_message_action(app.current_channel, *id, text, unix_now()));
}

void begin_rename(ChatApp& app, RenameTarget::Kind kind, std::string_view id) {
  std::string name;
  if (kind == RenameTarget::Kind::Channel) {
    // An unknown channel or category still opens the rename, with an empty field.
    if (const Channel* c = app.find_channel(id)) name = c->name;
  } else if (const Category* c = app.find_category(id)) {
    name = c->name;
  }
  app.rename_field.set_text(name);
  app.rename_field.move_caret_to_end();
  app.rename_field.take_dirty();
  app.rename_target = RenameTarget{kind, std::string(id)};
  app.update_editor_focus();
}

void begin_rename_created(ChatApp& app, vesk_ui::state::State& state, RenameTarget::Kind kind,
                          std::string_view id) {
  app.refresh_from_document(state);
  begin_rename(app, kind, id);
  // The made-up name is there to be replaced: typing overwrites it instead of appending.
  app.rename_field.select_all();
}

void toggle_reaction(ChatApp& app, vesk_ui::state::State& state, std::string_view msg,
                     std::string_view emoji) {
  // If the local user is already among that emoji's reactors, the toggle removes the reaction.
  // Otherwise it adds one, which includes the case of an unknown message.
  bool mine = false;
  if (const Message* m = app.find_message(msg)) {
    for (const auto& g : m->reactions)
      if (g.emoji == emoji)
        mine = std::find(g.users.begin(), g.users.end(), app.local_identity.id) != g.users.end();
  }
  const std::string& me = app.local_identity.id;
  app.dispatch(state, mine ? remove_reaction_action(app.current_channel, msg, emoji, me)
                           : add_reaction_action(app.current_channel, msg, emoji, me));
}

void choose_emoji(ChatApp& app, vesk_ui::state::State& state, std::string_view emoji) {
  // The target is consumed and the picker closed in every case. A reaction is dispatched only when
  // the user can write.
  auto target = std::exchange(app.emoji_target, std::nullopt);
  if (!target) {
    insert_into_composer(app, state, emoji);
  } else if (app.can_write()) {
    toggle_reaction(app, state, *target, emoji);
  }
  app.emoji_picker_open = false;
}

}  // namespace chat
