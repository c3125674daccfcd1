// run_ui_command and the commands that move around the window: inbox, workspace, channels,
// categories, threads, panes and popups.
#include <type_traits>

#include "actions/builders.hpp"
#include "app/call/call.hpp"
#include "app/input/commands.hpp"
#include "app/input/commands_internal.hpp"

namespace chat {

namespace t = ui_target;

// Clearing thread_focus together with open_thread keeps keyboard focus from pointing at a thread
// pane that is no longer open; several commands below and the inbox switch go through here so they
// leave the thread in the same state.
void close_thread(ChatApp& app) {
  app.open_thread.reset();
  app.thread_focus = false;
}

namespace {

// A voice channel is joined rather than opened, and the text view is left as it was. For any other
// id the view moves to it, even when find_channel finds nothing.
void open_channel(ChatApp& app, vesk_ui::state::State& state, const std::string& id) {
  const Channel* channel = app.find_channel(id);
  if (channel && channel->kind == ChannelKind::Voice) {
    join_voice_channel(app, state, id);
    return;
  }
  // An unknown id leaves selected_workspace unchanged but still becomes current_channel below.
  if (channel) app.selected_workspace = channel->workspace;
  app.current_channel = id;
  close_thread(app);
  // A newly opened channel starts at its newest messages: at_bottom set and scroll_offset back to
  // 0.
  app.at_bottom = true;
  app.scroll_offset = 0;
  // Only on a narrow layout is the sidebar forced hidden after the choice; on wider layouts its
  // override is left alone.
  if (app.narrow_layout) app.sidebar_toggle.override_ = AnimatedToggle::Override::Hidden;
  app.mark_channel_read(state);
}

// Closes only the first open item in this order: attachment picker, emoji picker (with its
// target), edit history, then a flap forced shown on a narrow or compact layout. Unlike escape in
// input.cpp it leaves the context menu, an expanded call and an open thread alone.
void dismiss(ChatApp& app) {
  if (app.attachment_picker_open) {
    app.attachment_picker_open = false;
  } else if (app.emoji_picker_open) {
    app.emoji_picker_open = false;
    app.emoji_target.reset();
  } else if (app.history_message) {
    app.history_message.reset();
  } else if (app.narrow_layout && app.sidebar_toggle.override_ == AnimatedToggle::Override::Shown) {
    app.sidebar_toggle.override_ = AnimatedToggle::Override::Hidden;
  } else if (app.compact_layout && app.details_toggle.override_ == AnimatedToggle::Override::Shown) {
    app.details_toggle.override_ = AnimatedToggle::Override::Hidden;
  }
}

}  // namespace

// Reveal, person focus and the context menu are cleared before every command, so each activation
// starts without them. Then the target's alternative picks one branch. The early `return`s inside
// the lambda leave only the lambda, so the refresh at the end runs for every target.
void run_ui_command(ChatApp& app, vesk_ui::state::State& state, const UiTarget& target) {
  app.revealed_message.reset();
  app.reveal_pending = false;
  app.focused_person.reset();
  app.context_menu.reset();

  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Inbox mode keeps the current channel selection and only drops the thread.
        if constexpr (std::is_same_v<T, t::Inbox>) {
          app.inbox_mode = true;
          close_thread(app);
        } else if constexpr (std::is_same_v<T, t::CurrentContext>) {
          app.inbox_mode = false;
          // The channel, thread and scroll are reset only when the selected workspace differs from
          // the current one. Already being there just ends inbox mode.
          if (app.selected_workspace != app.current_workspace) {
            app.selected_workspace = app.current_workspace;
            close_thread(app);
            app.at_bottom = true;
            app.current_channel.clear();
            app.scroll_offset = 0;
          }
        } else if constexpr (std::is_same_v<T, t::Channel>) {
          open_channel(app, state, v.id);
        } else if constexpr (std::is_same_v<T, t::VoiceChannel>) {
          join_voice_channel(app, state, v.id);
        } else if constexpr (std::is_same_v<T, t::CategoryToggle>) {
          // Write-gated branches return from the lambda only; the closing refresh still runs.
          if (!app.can_write()) return;
          const Category* c = app.find_category(v.id);
          // A category that cannot be found is set collapsed (true), since there is no state to
          // invert.
          app.dispatch(state, set_category_collapsed_action(v.id, c ? !c->collapsed : true));
        } else if constexpr (std::is_same_v<T, t::AddChannel>) {
          if (!app.can_write()) return;
          // The id is made here so the same value names the dispatched channel and the rename
          // begun right after it. The dispatch has to come first so the rename targets the channel
          // just created.
          std::string id = new_channel_id();
          app.dispatch(state, create_channel_action(v.workspace, v.category, id, "new-channel",
                                                    ChannelKind::Text));
          begin_rename_created(app, state, RenameTarget::Kind::Channel, id);
        } else if constexpr (std::is_same_v<T, t::AddCategory>) {
          if (!app.can_write()) return;
          std::string id = new_category_id();
          app.dispatch(state, create_category_action(v.workspace, id, "New Category"));
          begin_rename_created(app, state, RenameTarget::Kind::Category, id);
        } else if constexpr (std::is_same_v<T, t::FocusRename> || std::is_same_v<T, t::FocusEdit>) {
          app.update_editor_focus();
        } else if constexpr (std::is_same_v<T, t::Reaction>) {
          if (!app.can_write()) return;
          toggle_reaction(app, state, v.msg, v.emoji);
          // This branch refreshes right after the toggle, and the common refresh at the end runs
          // as well.
          app.refresh_from_document(state);
        } else if constexpr (std::is_same_v<T, t::AddReaction>) {
          app.emoji_picker_open = true;
          // The picker opens aimed at this message. ComposerEmoji below opens the same picker with
          // no message target.
          app.emoji_target = v.msg;
          app.emoji_anchor = v.anchor;
        } else if constexpr (std::is_same_v<T, t::OpenThread>) {
          // Activating the message whose thread is already open closes it, so the control toggles.
          // Opening a thread also takes thread focus and forces the details flap shown.
          if (app.open_thread == v.msg) {
            close_thread(app);
          } else {
            app.open_thread = v.msg;
            app.thread_focus = true;
            app.details_toggle.override_ = AnimatedToggle::Override::Shown;
          }
        } else if constexpr (std::is_same_v<T, t::EditHistory>) {
          app.history_message = v.msg;
          app.history_anchor = v.anchor;
        } else if constexpr (std::is_same_v<T, t::EditSave>) {
          save_edit(app, state);
        } else if constexpr (std::is_same_v<T, t::EditCancel>) {
          cancel_edit(app);
        } else if constexpr (std::is_same_v<T, t::EmojiChoice>) {
          choose_emoji(app, state, v.emoji);
        } else if constexpr (std::is_same_v<T, t::FocusMain>) {
          app.thread_focus = false;
          app.update_editor_focus();
        } else if constexpr (std::is_same_v<T, t::FocusThread>) {
          app.thread_focus = true;
          app.update_editor_focus();
        } else if constexpr (std::is_same_v<T, t::Send>) {
          send_message(app, state);
        } else if constexpr (std::is_same_v<T, t::JumpToLatest>) {
          app.scroll_offset = 0;
          app.at_bottom = true;
        } else if constexpr (std::is_same_v<T, t::ComposerEmoji>) {
          if (!app.can_write()) return;
          app.emoji_picker_open = true;
          app.emoji_target.reset();
          app.emoji_anchor = v.anchor;
        } else if constexpr (std::is_same_v<T, t::Attach>) {
          if (!app.can_write()) return;
          request_attachment_listing(app);
        } else if constexpr (std::is_same_v<T, t::AttachPick>) {
          // Unlike Attach, the pick is not write-gated here. The import goes to the current
          // channel.
          start_attachment_import(app, app.current_channel, v.path);
        } else if constexpr (std::is_same_v<T, t::StartCall>) {
          start_call(app, state);
        } else if constexpr (std::is_same_v<T, t::CloseThread>) {
          close_thread(app);
        } else if constexpr (std::is_same_v<T, t::CallParticipantsToggle> ||
                             std::is_same_v<T, t::CallMute> || std::is_same_v<T, t::CallDeafen> ||
                             std::is_same_v<T, t::CallAudioOnly> ||
                             std::is_same_v<T, t::CallShareScreen> ||
                             std::is_same_v<T, t::CallExpand> || std::is_same_v<T, t::CallLeave>) {
          // The seven call controls share one call; run_call_command receives the concrete
          // alternative type.
          run_call_command(app, state, v);
        } else if constexpr (std::is_same_v<T, t::ToggleLeftFlap>) {
          // flip is given whether the layout is narrow (sidebar) or compact (details flap).
          app.sidebar_toggle.flip(app.narrow_layout);
        } else if constexpr (std::is_same_v<T, t::ToggleRightFlap>) {
          app.details_toggle.flip(app.compact_layout);
        } else if constexpr (std::is_same_v<T, t::Dismiss>) {
          dismiss(app);
        } else {
          // MessageMenu and CallDragHandle do nothing on activation.
          static_assert(std::is_same_v<T, t::MessageMenu> || std::is_same_v<T, t::CallDragHandle>);
        }
      },
      target);

  // Runs after every branch, including those that returned early from the lambda.
  app.refresh_from_document(state);
}

}  // namespace chat
