/*
 * Routes one host event. The open context menu sees it first: lend_menu moves the menu out, lets
 * it handle the event, puts it back while shown and runs the chosen item's command. Keys, text,
 * motion, wheel and buttons then go to their handlers, which find targets in the app's
 * hit_regions, the last-added region counting as topmost. A key that activates a focused control
 * sets key_activated_control so the text event from the same press is swallowed. Channel rows act
 * on release as a tap or a swipe, and accessibility actions reach the same commands through the
 * focus targets' control ids.
 */
#include "app/input/input.hpp"

#include <algorithm>

#include "app/call/call_geometry.hpp"
#include "app/input/commands.hpp"
#include "app/input/commands_internal.hpp"
#include "app/panes.hpp"
#include "doc/drafts.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace w = vesk_ui::widget;
namespace t = ui_target;
using vesk_ui::Point;
using vesk_ui::Rect;

namespace {

// Relies on the call-control alternatives sitting contiguously in UiTarget from
// CallParticipantsToggle to CallLeave. The check compares variant indices, so reordering the
// alternatives changes which targets count as call controls.
bool holds_call_control(const UiTarget& target) {
  const auto i = target.index();
  return i >= UiTarget(t::CallParticipantsToggle{}).index() &&
         i <= UiTarget(t::CallLeave{}).index();
}

// Only these targets show a tooltip built from their control label. The conversation header gets
// its own tooltip in tooltip_at.
bool has_tooltip(const UiTarget& target) {
  return std::holds_alternative<t::Inbox>(target) ||
         std::holds_alternative<t::CurrentContext>(target) ||
         std::holds_alternative<t::AddReaction>(target) ||
         std::holds_alternative<t::Send>(target) ||
         std::holds_alternative<t::ComposerEmoji>(target) ||
         std::holds_alternative<t::Attach>(target) ||
         std::holds_alternative<t::ToggleLeftFlap>(target) ||
         std::holds_alternative<t::ToggleRightFlap>(target);
}

// Scans from the back, so the last region added wins where regions overlap.
const HitRegion* region_at(const ChatApp& app, Point p) {
  for (auto it = app.hit_regions.rbegin(); it != app.hit_regions.rend(); ++it)
    if (it->rect.contains(p)) return &*it;
  return nullptr;
}

// The editor that holds keyboard focus after a press on an editor target.
TextInput& focused_editor(ChatApp& app, const UiTarget& target) {
  // An active rename or edit field takes the keys whatever editor target was pressed. FocusThread
  // reaches the thread composer only while a thread is open, otherwise the main composer.
  if (app.rename_target) return app.rename_field;
  if (app.edited_message) return app.edit_field;
  if (std::holds_alternative<t::FocusThread>(target) && app.open_thread) return app.thread_composer;
  return app.composer;
}

bool is_editor_target(const UiTarget& target) {
  return std::holds_alternative<t::FocusRename>(target) ||
         std::holds_alternative<t::FocusEdit>(target) ||
         std::holds_alternative<t::FocusMain>(target) ||
         std::holds_alternative<t::FocusThread>(target);
}

// The conversation header of the current pane layout (it does not depend on the draft).
Rect header_rect(const ChatApp& app) {
  // The pane layout is recomputed from the bounds, scale and toggles on each call.
  return compute_panes(app.app_bounds(), app.scale_factor, pane_toggles(app)).header;
}

std::optional<w::tooltip::Tooltip> tooltip_at(const ChatApp& app, Point p) {
  // A hovered control with a tooltip wins. When synthetic_control gives nothing, the header check
  // below still runs.
  if (const HitRegion* region = region_at(app, p); region && has_tooltip(region->target)) {
    if (auto control = synthetic_control(app, *region))
      return w::tooltip::Tooltip{control->label, region->rect};
  }
  // The conversation header names the channel and its topic.
  const Rect header = header_rect(app);
  // The header tooltip needs no non-scrim region under the pointer and a channel that is found.
  // For a text channel "general" with topic "x" it reads "# general — x"; voice channels use the
  // speaker sign, and a blank topic is left off.
  if (!region_under_pointer(app, p) && header.contains(p)) {
    if (const Channel* c = app.find_channel(app.current_channel)) {
      std::string text = std::string(c->kind == ChannelKind::Voice ? "🔊" : "#") + " " + c->name;
      if (!is_blank_text(c->topic)) text += " — " + c->topic;
      return w::tooltip::Tooltip{std::move(text), header};
    }
  }
  return std::nullopt;
}

void forward_to_all_editors(ChatApp& app, const w::Event& event, w::Modifiers mods,
                            double scale) {
  // All four editors get the event, whichever of them has focus.
  for (TextInput* e : {&app.composer, &app.thread_composer, &app.rename_field, &app.edit_field})
    forward_to_editor(*e, event, mods, scale);
}

void close_rename(ChatApp& app) {
  app.rename_target.reset();
  app.rename_field.set_text("");
  app.rename_field.take_dirty();
  app.update_editor_focus();
}

// Escape closes the first open thing; false when nothing was open.
bool escape(ChatApp& app) {
  // The order differs from dismiss in commands_nav.cpp: the context menu comes second, an expanded
  // call is collapsed (with a refresh requested), and an open thread is closed last. Each press
  // closes one item.
  if (app.attachment_picker_open) {
    app.attachment_picker_open = false;
  } else if (app.context_menu) {
    app.context_menu.reset();
  } else if (app.emoji_picker_open) {
    app.emoji_picker_open = false;
    app.emoji_target.reset();
  } else if (app.history_message) {
    app.history_message.reset();
  } else if (app.call_flags.expanded) {
    app.call_flags.expanded = false;
    app.refresh_requested = true;
  } else if (app.open_thread) {
    app.open_thread.reset();
    app.thread_focus = false;
  } else {
    return false;
  }
  return true;
}

bool handle_key(ChatApp& app, const w::KeyEvent& key, w::Modifiers mods,
                vesk_ui::state::State& state, double scale) {
  // Releases are not handled. The flag is cleared on each press, so only the press that activates
  // a control suppresses the next text event.
  if (!key.pressed) return false;
  app.key_activated_control = false;
  const w::Event event{key};
  // While renaming, every key goes to the rename field or closes it on Escape, and the key is
  // reported handled so nothing below sees it. The edit field is treated the same way next.
  if (app.rename_target) {
    if (key.is(w::NamedKey::Escape)) {
      close_rename(app);
    } else {
      rename_field_event(app, state, event, mods, scale);
    }
    return true;
  }
  if (app.edited_message) {
    if (key.is(w::NamedKey::Escape)) {
      cancel_edit(app);
    } else {
      edit_field_event(app, state, event, mods, scale);
    }
    return true;
  }
  // Ctrl+End jumps to the newest messages, as JumpToLatest does.
  if ((mods & w::kControl) && key.is(w::NamedKey::End)) {
    app.scroll_offset = 0;
    app.at_bottom = true;
    return true;
  }
  // Enter or space activates the focused control. A stale index, left when the targets shrank, is
  // dropped and the key falls through. Editor targets also fall through so the editor gets the
  // key.
  if ((key.is(w::NamedKey::Enter) || key.character == " ") && app.focus_index) {
    auto targets = focus_targets(app);
    if (*app.focus_index >= targets.size()) {
      app.focus_index.reset();
    } else if (!is_editor_target(targets[*app.focus_index].target)) {
      // A focused editor keeps its own keys: Enter sends, a space is typed.
      run_ui_command(app, state, targets[*app.focus_index].target);
      // Set after the command so that handle_text discards the text event the same space press
      // produces.
      app.key_activated_control = true;
      return true;
    }
  }
  if (key.is(w::NamedKey::Tab)) {
    move_focus(app, (mods & w::kShift) != 0);
    return true;
  }
  const bool popup = any_popup_open(app);
  // With write access and no popup, every key except Escape goes to the composer and is consumed.
  if (app.can_write() && !popup && !key.is(w::NamedKey::Escape)) {
    composer_event(app, state, event, mods, scale);
    return true;
  }
  // Escape also arrives here with write access, and reports whether anything was closed.
  if (key.is(w::NamedKey::Escape)) return escape(app);
  // Reached when can_write is false and no popup is open. Shift+Enter inserts a newline through
  // insert_into_composer, Enter sends, and ArrowUp is reported handled with no other effect.
  if (!app.can_write() && !popup) {
    if (key.is(w::NamedKey::Enter)) {
      if (mods & w::kShift) {
        insert_into_composer(app, state, "\n");
      } else {
        send_message(app, state);
      }
      return true;
    }
    return key.is(w::NamedKey::ArrowUp);
  }
  // With a popup open the remaining keys are consumed. Without one they go back to the host
  // unhandled.
  return popup;
}

bool handle_text(ChatApp& app, const w::TextEvent& text, w::Modifiers mods,
                 vesk_ui::state::State& state, double scale) {
  const w::Event event{text};
  // Swallows the one text event that follows a key activation and clears the flag in the same
  // step.
  if (std::exchange(app.key_activated_control, false)) return true;
  if (app.rename_target) {
    rename_field_event(app, state, event, mods, scale);
  } else if (app.edited_message) {
    edit_field_event(app, state, event, mods, scale);
  } else if (app.can_write() && !any_popup_open(app)) {
    composer_event(app, state, event, mods, scale);
  } else {
    return false;
  }
  return true;
}

bool handle_motion(ChatApp& app, const w::PointerMove& move, w::Modifiers mods, double scale) {
  // Host pixels become logical points, e.g. x 300 at scale 1.5 gives 200.
  const Point p{move.x / scale, move.y / scale};
  app.pointer_position = p;
  // The tooltip host sees the current candidate on every move, and its answer is the starting
  // value of the result.
  bool consumed = app.tooltip_host.on_pointer(tooltip_at(app, p), w::tooltip::Clock::now());
  // While the floating call is dragged, hover is cleared and a detached-window request is made
  // whenever update_drag reports one.
  if (app.floating_placement.is_dragging()) {
    if (app.floating_placement.update_drag(p, app.app_bounds(), floating_call_geometry(app)))
      request_detached_call_window(app);
    app.refresh_requested = true;
    app.hovered_call_control.reset();
    consumed = true;
  } else {
    std::optional<UiTarget> hovered = target_at(app, p);
    // Only call controls are tracked as hovered. The move counts as consumed only when that target
    // changes.
    if (hovered && !holds_call_control(*hovered)) hovered.reset();
    if (hovered != app.hovered_call_control) {
      app.hovered_call_control = std::move(hovered);
      consumed = true;
    }
  }
  // The swipe keeps following the pointer even after it leaves the channel row.
  if (app.channel_swipe) app.channel_swipe->current = p;
  forward_to_all_editors(app, w::Event{move}, mods, scale);
  return consumed;
}

bool handle_wheel(ChatApp& app, const w::Wheel& wheel, double scale) {
  // Line units move by 44 points each, e.g. 3 lines give 132. Pixel units are converted to logical
  // points. Only a positive delta clears at_bottom, and a negative one leaves it as it was.
  const double delta =
      wheel.unit == w::Wheel::Unit::Line ? wheel.dy * kWheelLineStep : wheel.dy / scale;
  app.scroll_offset += delta;
  if (delta > 0) app.at_bottom = false;
  return true;
}

bool primary_press(ChatApp& app, const w::PointerButton& button, w::Modifiers mods,
                   vesk_ui::state::State& state, double scale) {
  // A pointer press drops keyboard focus from the focus targets.
  app.focus_index.reset();
  const Point p{button.x / scale, button.y / scale};
  auto target = target_at(app, p);
  if (!target) return false;
  // A channel row only starts a swipe here; primary_release decides between opening, deleting or
  // nothing.
  if (const auto* channel = std::get_if<t::Channel>(&*target)) {
    app.channel_swipe = ChannelSwipe{p, p, channel->id};
    return true;
  }
  if (std::holds_alternative<t::CallDragHandle>(*target)) {
    app.floating_placement.begin_drag(p);
    return true;
  }
  run_ui_command(app, state, *target);
  // The command runs first (FocusMain and FocusThread set thread_focus), and the press is then
  // forwarded to the editor chosen by focused_editor.
  if (is_editor_target(*target))
    forward_to_editor(focused_editor(app, *target), w::Event{button}, mods, scale);
  return true;
}

bool primary_release(ChatApp& app, const w::PointerButton& button, w::Modifiers mods,
                     vesk_ui::state::State& state, double scale) {
  // The drag ends and all editors see the release whether or not a swipe was in progress.
  app.floating_placement.end_drag();
  forward_to_all_editors(app, w::Event{button}, mods, scale);
  auto swipe = std::exchange(app.channel_swipe, std::nullopt);
  if (!swipe) return false;
  // A channel deleted between press and release consumes the release without acting.
  if (!app.find_channel(swipe->channel)) return true;  // gone since the press
  const std::string& id = swipe->channel;
  // Only leftward travel counts, and rightward travel clamps to 0. From x 200 to 100, d is 100 and
  // the channel is deleted when writable. To 197, d is 3 and it opens. Anything from 6 up to under
  // 88 does nothing.
  const double d = std::max(0.0, swipe->start.x - swipe->current.x);
  if (d >= kSwipeDeleteDistance) {
    if (app.can_write()) run_menu_command(app, state, {MenuSubject::Kind::Channel, id},
                                          MenuItemKind::Delete);
  } else if (d < kSwipeTapDistance) {
    run_ui_command(app, state, t::Channel{id});
  }
  return true;
}

bool secondary_press(ChatApp& app, const w::PointerButton& button, double scale) {
  const Point p{button.x / scale, button.y / scale};
  auto target = target_at(app, p);
  if (!target) return true;  // nothing opens, but the click was aimed at the window
  // Anything not matched below, a message row aside, opens the selected workspace's menu. An
  // AddChannel row stands for its category.
  MenuSubject subject{MenuSubject::Kind::Workspace, app.selected_workspace};
  if (const auto* c = std::get_if<t::Channel>(&*target)) {
    subject = {MenuSubject::Kind::Channel, c->id};
  } else if (const auto* v = std::get_if<t::VoiceChannel>(&*target)) {
    subject = {MenuSubject::Kind::Channel, v->id};
  } else if (const auto* g = std::get_if<t::CategoryToggle>(&*target)) {
    subject = {MenuSubject::Kind::Category, g->id};
  } else if (const auto* a = std::get_if<t::AddChannel>(&*target)) {
    subject = {MenuSubject::Kind::Category, a->category};
  } else if (const auto* m = std::get_if<t::MessageMenu>(&*target)) {
    subject = {MenuSubject::Kind::Message, m->msg};
  }
  // The kinds come from menu_kinds for the subject kind, and the menu is kept inside the app
  // bounds at the pointer.
  open_context_menu(app, subject, menu_kinds(subject.kind), app.app_bounds(), p);
  return true;
}

struct MenuAnswer {
  bool used = false;    // the menu took what it was offered
  bool chosen = false;  // and an item was chosen (its command has run)
};

// Lends the open context menu to `offer` (which answers whether the menu used what it was
// given), puts it back while it is still shown and runs the item it chose. nullopt with no menu.
template <class Offer>
std::optional<MenuAnswer> lend_menu(ChatApp& app, vesk_ui::state::State& state, Offer offer) {
  // The menu is moved out and app.context_menu reset before the offer runs. Subject and kinds are
  // copied before `open` may be moved back, and it returns only while still shown. The chosen
  // item's command then runs with the menu already back or gone. A choice without write access, or
  // with an index past the kinds, still counts as chosen but runs nothing.
  if (!app.context_menu) return std::nullopt;
  OpenContextMenu open = std::move(*app.context_menu);
  app.context_menu.reset();
  MenuAnswer answer{.used = offer(open.menu)};
  auto chosen = open.menu.take_chosen();
  const MenuSubject subject = open.subject;
  const std::vector<MenuItemKind> kinds = open.kinds;
  if (open.menu.shown()) app.context_menu = std::move(open);
  if (chosen) {
    answer.chosen = true;
    // With kinds {Rename, Delete}, a chosen index of 1 runs Delete, while index 2 runs nothing.
    if (app.can_write() && *chosen < kinds.size())
      run_menu_command(app, state, subject, kinds[*chosen]);
  }
  return answer;
}

// Step 1: the open context menu sees the event first. True when the event ends there.
bool offer_to_menu(ChatApp& app, const w::Event& event, w::Modifiers mods,
                   vesk_ui::state::State& state, double scale) {
  // When the menu ignored the event, moves, leaves and non-primary buttons pass on, so a right
  // click can open a new menu. A primary button ends there, and keys, text and the wheel end there
  // too. Without a menu nothing is taken.
  auto answer =
      lend_menu(app, state, [&](auto& menu) { return menu.handle_event(event, mods, scale); });
  if (!answer) return false;
  if (answer->chosen || answer->used) return true;
  if (std::holds_alternative<w::PointerMove>(event)) return false;
  if (const auto* b = std::get_if<w::PointerButton>(&event))
    return b->button == w::MouseButton::Primary;
  return !std::holds_alternative<w::PointerLeave>(event);
}

}  // namespace

bool any_popup_open(const ChatApp& app) {
  return app.context_menu.has_value() || app.emoji_picker_open || app.history_message ||
         app.attachment_picker_open;
}

std::optional<UiTarget> target_at(const ChatApp& app, Point p) {
  if (const HitRegion* r = region_at(app, p)) return r->target;
  return std::nullopt;
}

// Unlike region_at, order does not matter here. Any region other than a Dismiss scrim counts, so a
// point over a scrim alone reads as nothing under the pointer.
bool region_under_pointer(const ChatApp& app, Point p) {
  return std::any_of(app.hit_regions.begin(), app.hit_regions.end(), [&](const HitRegion& r) {
    return r.rect.contains(p) && !std::holds_alternative<t::Dismiss>(r.target);
  });
}

// The targets are rebuilt on each call. An unset or stale index starts at an end. With 5 targets,
// going backwards from 0 gives (0+5-1)%5 = 4, and going forward from 4 gives 0.
void move_focus(ChatApp& app, bool backwards) {
  auto targets = focus_targets(app);
  const std::size_t n = targets.size();
  if (n == 0) {
    app.focus_index.reset();
    return;
  }
  std::size_t next;
  if (!app.focus_index || *app.focus_index >= n) {
    next = backwards ? n - 1 : 0;
  } else {
    next = backwards ? (*app.focus_index + n - 1) % n : (*app.focus_index + 1) % n;
  }
  app.focus_index = next;
  const UiTarget& target = targets[next].target;
  // Only the two composers' focus is set here. Other targets unfocus both, and the rename and edit
  // fields are left alone.
  if (std::holds_alternative<t::FocusThread>(target)) {
    app.thread_focus = true;
    app.thread_composer.set_focused(true);
    app.composer.set_focused(false);
  } else if (std::holds_alternative<t::FocusMain>(target)) {
    app.thread_focus = false;
    app.composer.set_focused(true);
    app.thread_composer.set_focused(false);
  } else {
    app.composer.set_focused(false);
    app.thread_composer.set_focused(false);
  }
}

void handle_event(ChatApp& app, const w::Event& event, w::Modifiers mods,
                  vesk_ui::state::State& state, bool& handled, double scale) {
  // A zero, negative or NaN scale becomes 1, so the divisions by scale below stay finite.
  if (!(scale > 0)) scale = 1;
  // handled is only ever set to true here, so a true from an earlier handler survives.
  auto consume = [&](bool used) {
    if (used) handled = true;
  };
  if (offer_to_menu(app, event, mods, state, scale)) {
    handled = true;
    return;
  }
  if (const auto* key = std::get_if<w::KeyEvent>(&event)) {
    consume(handle_key(app, *key, mods, state, scale));
  } else if (const auto* text = std::get_if<w::TextEvent>(&event)) {
    consume(handle_text(app, *text, mods, state, scale));
  } else if (const auto* move = std::get_if<w::PointerMove>(&event)) {
    consume(handle_motion(app, *move, mods, scale));
  } else if (const auto* wheel = std::get_if<w::Wheel>(&event)) {
    consume(handle_wheel(app, *wheel, scale));
  } else if (const auto* button = std::get_if<w::PointerButton>(&event)) {
    // Secondary releases and other buttons fall through unhandled.
    if (button->button == w::MouseButton::Primary) {
      consume(button->pressed ? primary_press(app, *button, mods, state, scale)
                              : primary_release(app, *button, mods, state, scale));
    } else if (button->button == w::MouseButton::Secondary && button->pressed) {
      consume(secondary_press(app, *button, scale));
    }
  }
}

bool perform_semantic_action(ChatApp& app, std::string_view control_id,
                             const vesk_ui::a11y::SemanticAction& action,
                             vesk_ui::state::State& state) {
  // The action kind is passed on as its raw byte to the menu and the editors.
  const auto kind = static_cast<std::uint8_t>(action.kind);
  // Context-menu item ids go to the open menu only, and count as done when the menu used the
  // action or an item was chosen.
  if (control_id.starts_with("context-menu:item:")) {
    auto answer = lend_menu(app, state, [&](auto& menu) {
      return menu.perform_semantic_action(control_id, kind);
    });
    return answer && (answer->chosen || answer->used);
  }

  // The control id is matched against the focus targets of the current state, and the first match
  // wins.
  auto targets = focus_targets(app);
  auto found = std::find_if(targets.begin(), targets.end(), [&](const SyntheticControl& c) {
    return chat::control_id(c.target) == control_id;
  });
  if (found == targets.end()) return false;
  const UiTarget target = found->target;

  if (is_editor_target(target)) {
    // Text changes go to the rename or edit field only while it is active. FocusMain moves focus
    // off the thread, and FocusThread needs an open thread. Otherwise editor stays null and the
    // action fails.
    if (action.kind == vesk_ui::a11y::ActionKind::ReplaceSelectedText ||
        action.kind == vesk_ui::a11y::ActionKind::SetValue) {
      TextInput* editor = nullptr;
      if (std::holds_alternative<t::FocusRename>(target)) {
        if (app.rename_target) editor = &app.rename_field;
      } else if (std::holds_alternative<t::FocusEdit>(target)) {
        if (app.edited_message) editor = &app.edit_field;
      } else if (std::holds_alternative<t::FocusMain>(target)) {
        app.thread_focus = false;
        editor = &app.composer;
      } else if (app.open_thread) {
        app.thread_focus = true;
        editor = &app.thread_composer;
      }
      if (!editor || !editor->perform_action(kind, action.text)) return false;
      // After the change, the composers' text is stored as drafts in local state, keyed by channel
      // or by the thread's draft key. Rename and edit text is not stored.
      editor->take_dirty();
      if (editor == &app.composer) {
        doc_set_draft(state.local(), app.current_channel, app.composer.text());
      } else if (editor == &app.thread_composer) {
        // Reached only when the thread composer was chosen above, which needs open_thread set.
        doc_set_draft(state.local(), *app.thread_draft_key(), app.thread_composer.text());
      }
      app.refresh_from_document(state);
      app.update_editor_focus();
      return true;
    }
    // A click or focus on an editor target runs its focus command, as a pointer press would.
    if (action.kind == vesk_ui::a11y::ActionKind::Click ||
        action.kind == vesk_ui::a11y::ActionKind::Focus) {
      run_ui_command(app, state, target);
      return true;
    }
    return false;
  }
  // Other targets answer Click and Default only, and any other action kind reports false.
  if (action.kind == vesk_ui::a11y::ActionKind::Click ||
      action.kind == vesk_ui::a11y::ActionKind::Default) {
    run_ui_command(app, state, target);
    return true;
  }
  return false;
}

// --- the app's widget interface ---------------------------------------------------------------

void ChatApp::handle_event(const w::Event& event, w::Modifiers mods, vesk_ui::state::State& state,
                           bool& handled, double scale) {
  chat::handle_event(*this, event, mods, state, handled, scale);
}

bool ChatApp::perform_semantic_action(std::string_view id,
                                      const vesk_ui::a11y::SemanticAction& action,
                                      vesk_ui::state::State& state) {
  return chat::perform_semantic_action(*this, id, action, state);
}

// Kind 1 addresses the focus targets.
std::optional<Rect> ChatApp::synthetic_accessibility_rect(int kind, std::size_t index) const {
  // Only kind 1 is answered, and the index reads the focus targets rebuilt now.
  if (kind != 1) return std::nullopt;
  auto targets = focus_targets(*this);
  if (index >= targets.size()) return std::nullopt;
  return targets[index].rect;
}

bool ChatApp::focus_synthetic_accessibility(int kind, std::size_t index) {
  if (kind != 1 || index >= focus_targets(*this).size()) return false;
  // Sets the index only; unlike move_focus, the composers' focus flags are left unchanged.
  focus_index = index;
  return true;
}

}  // namespace chat
