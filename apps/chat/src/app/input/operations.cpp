/*
 * Carries out operations the host sends as encoded actions. perform_operation decodes one, sends
 * attachment imports to import_attachment and navigation to navigate, and the status wrappers turn
 * the answer into numeric codes. Each navigation first checks that the named workspace, channel,
 * category, message or person still exists, and returns a short error text instead of changing the
 * selection. ChatApp::perform_app_action dispatches a decoded chat action and compares document
 * heads to tell an applied change from one the rules refused. effect_outcome follows the import
 * recorded in host_import.
 */
#include "app/input/operations.hpp"

#include <algorithm>

#include "actions/dispatch.hpp"
#include "app/input/commands.hpp"
#include "doc/readers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace {

namespace op = chat_operation;

// The shared end of opening a workspace, channel or category: leaves the inbox, closes the thread,
// clears reveal and person focus, goes back to the newest messages and zeroes content_height.
void common_reset(ChatApp& app) {
  app.inbox_mode = false;
  app.open_thread.reset();
  app.revealed_message.reset();
  app.reveal_pending = false;
  app.focused_person.reset();
  app.thread_focus = false;
  app.at_bottom = true;
  app.scroll_offset = 0;
  app.content_height = 0;
}

// Matches both the id and the workspace, so a channel id listed under another workspace is not
// found.
const Channel* channel_in(const ChatApp& app, std::string_view workspace,
                          std::string_view channel) {
  for (const auto& c : app.channel_list)
    if (c.id == channel && c.workspace == workspace) return &c;
  return nullptr;
}

OperationAnswer import_attachment(ChatApp& app, std::uint8_t type,
                                  const op::ImportAttachment& o) {
  // The operation type is checked before the channel. The channel is looked up by id alone, unlike
  // channel_in.
  if (type != kOperationEffect) return std::string("attachment import requires an Effect operation");
  if (o.path.empty()) return std::string("attachment path is empty");
  if (std::none_of(app.channel_list.begin(), app.channel_list.end(),
                   [&](const Channel& c) { return c.id == o.channel; }))
    return std::string("conversation no longer exists");
  if (!start_attachment_import(app, o.channel, o.path))
    return std::string("attachment import was not accepted");
  // Copies the request of the import just started into host_import, so effect_outcome can tell
  // this request from later ones.
  app.host_import = app.pending_import->request;
  return OperationHandled{};
}

OperationAnswer navigate(ChatApp& app, vesk_ui::state::State& state, const ChatOperation& operation) {
  return std::visit(
      [&](const auto& o) -> OperationAnswer {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::OpenWorkspace>) {
          if (std::none_of(app.workspace_list.begin(), app.workspace_list.end(),
                           [&](const Workspace& w) { return w.id == o.workspace; }))
            return std::string("workspace no longer exists");
          app.selected_workspace = o.workspace;
          // Opening a workspace leaves no channel selected.
          app.current_channel.clear();
          common_reset(app);
        } else if constexpr (std::is_same_v<T, op::OpenChannel>) {
          if (!channel_in(app, o.workspace, o.channel))
            return std::string("conversation no longer exists");
          app.selected_workspace = o.workspace;
          app.current_channel = o.channel;
          common_reset(app);
        } else if constexpr (std::is_same_v<T, op::OpenCategory>) {
          if (std::none_of(app.category_list.begin(), app.category_list.end(),
                           [&](const Category& c) {
                             return c.id == o.category && c.workspace == o.workspace;
                           }))
            return std::string("category no longer exists");
          app.selected_workspace = o.workspace;
          // The lowest order wins; among equal orders the first listed.
          const Channel* best = nullptr;
          for (const auto& c : app.channel_list)
            if (is_text_channel_in(c, o.workspace, o.category) && (!best || c.order < best->order))
              best = &c;
          app.current_channel = best ? best->id : std::string();
          common_reset(app);
        } else if constexpr (std::is_same_v<T, op::RevealMessage>) {
          if (!channel_in(app, o.workspace, o.channel))
            return std::string("conversation no longer exists");
          // The message is looked for in the document's messages of that channel, not in the app's
          // lists.
          auto messages = doc_read_messages(state.document(), o.channel);
          if (std::none_of(messages.begin(), messages.end(),
                           [&](const Message& m) { return m.id == o.message; }))
            return std::string("message no longer exists");
          app.selected_workspace = o.workspace;
          app.current_channel = o.channel;
          app.inbox_mode = false;
          // An empty parent leaves no thread open, thread_focus false and the details flap
          // unchanged. at_bottom is false so the view does not stick to the newest messages, and
          // scroll_offset is left as it was.
          app.open_thread = o.parent;
          app.revealed_message = o.message;
          app.reveal_pending = true;
          app.focused_person.reset();
          app.content_height = 0;
          app.at_bottom = false;
          app.thread_focus = app.open_thread.has_value();
          if (app.thread_focus) app.details_toggle.override_ = AnimatedToggle::Override::Shown;
        } else if constexpr (std::is_same_v<T, op::OpenPerson>) {
          auto everyone = doc_read_people(state.document());
          if (std::none_of(everyone.begin(), everyone.end(),
                           [&](const Person& p) { return p.id == o.user; }))
            return std::string("person no longer exists");
          // When app.find_person gives nothing, channels are searched in channel_list order,
          // reading each channel's messages until one involves the user. With no such message the
          // selection stays as it was.
          if (!app.find_person(o.user)) {
            // Go to the first channel where the person wrote, was mentioned or reacted.
            for (const auto& c : app.channel_list) {
              auto messages = doc_read_messages(state.document(), c.id);
              auto involved = std::find_if(messages.begin(), messages.end(), [&](const Message& m) {
                if (m.author == o.user) return true;
                for (const auto& mention : m.mentions)
                  if (mention.user == o.user) return true;
                for (const auto& g : m.reactions)
                  if (std::find(g.users.begin(), g.users.end(), o.user) != g.users.end())
                    return true;
                return false;
              });
              if (involved != messages.end()) {
                app.selected_workspace = c.workspace;
                app.current_channel = c.id;
                break;
              }
            }
          }
          app.inbox_mode = false;
          app.open_thread.reset();
          app.revealed_message.reset();
          app.focused_person = o.user;
          app.thread_focus = false;
          app.details_toggle.override_ = AnimatedToggle::Override::Shown;
        }
        return OperationHandled{};
      },
      operation.value);
}

}  // namespace

// A decode error returns its text, and a decode that yields nothing is not handled. Imports are
// routed before the type checks. An Action type is left unhandled, an Effect type is refused for
// navigation, and any other type value navigates.
OperationAnswer perform_operation(ChatApp& app, std::uint8_t type,
                                  const vesk_actions::EncodedAction& action,
                                  vesk_ui::state::State& state) {
  auto decoded = decode_operation(action.kind, action.payload);
  if (!decoded) return decoded.error();
  if (!*decoded) return OperationNotHandled{};
  const ChatOperation& operation = **decoded;
  if (const auto* import = std::get_if<op::ImportAttachment>(&operation.value))
    return import_attachment(app, type, *import);
  if (type == kOperationAction) return OperationNotHandled{};
  if (type == kOperationEffect) return std::string("Chat navigation requires a View operation");
  return navigate(app, state, operation);
}

OperationStatus perform_operation_status(ChatApp& app, std::uint8_t type,
                                         const vesk_actions::EncodedAction& action,
                                         vesk_ui::state::State& state) {
  auto answer = perform_operation(app, type, action, state);
  // Codes: 0 handled, -1 not handled, -2 refused with its error text.
  if (std::holds_alternative<OperationHandled>(answer)) return {0, std::nullopt, OperationOutcome{}};
  if (std::holds_alternative<OperationNotHandled>(answer))
    return {-1, std::nullopt, OperationOutcome{}};
  return {-2, std::get<std::string>(answer), std::nullopt};
}

OperationStatus perform_operation_outcome(ChatApp& app, std::uint8_t type,
                                          const vesk_actions::EncodedAction& action,
                                          vesk_ui::state::State& state) {
  auto answer = perform_operation(app, type, action, state);
  // This variant shifts the codes: not handled is -2 with no outcome, and refused is -3.
  if (std::holds_alternative<OperationHandled>(answer)) return {0, std::nullopt, OperationOutcome{}};
  if (std::holds_alternative<OperationNotHandled>(answer)) return {-2, std::nullopt, std::nullopt};
  return {-3, std::get<std::string>(answer), std::nullopt};
}

OperationStatus perform_operation_outcome_entry(ChatApp& app, std::uint8_t type,
                                                const vesk_actions::EncodedAction& action,
                                                vesk_ui::state::State& state) {
  return perform_operation_outcome(app, type, action, state);
}

vesk_ui::widget::OperationStatus ChatApp::perform_operation_status(
    std::uint8_t operation_type, const vesk_actions::EncodedAction& action,
    vesk_ui::state::State& state) {
  auto status = chat::perform_operation_status(*this, operation_type, action, state);
  // The error text is moved across and the outcome is dropped.
  return {status.code, std::move(status.error)};
}

}  // namespace chat

namespace chat {

// A change chosen in the host goes the road of the window's changes: described and dispatched by
// dispatch_chat_action (the same change message and checkpoint), then the view is refreshed as
// after a command.
vesk_ui::widget::OperationStatus ChatApp::perform_app_action(
    const vesk_actions::EncodedAction& action, vesk_ui::state::State& state) {
  // Only actions of kChatActionKind are taken. A payload that fails to decode is refused with the
  // decoder's text.
  if (action.kind != kChatActionKind) return {vesk_ui::widget::kOperationNotHandled, std::nullopt};
  auto decoded = chat_action_from_json(action.payload);
  if (!decoded) return {vesk_ui::widget::kOperationRefused, decoded.error().to_string()};
  // The heads are taken before the dispatch so an unchanged document can be told from an applied
  // change.
  const auto before = state.document().get_heads();
  dispatch(state, *decoded);
  // The failure is read right after the dispatch, and the view is refreshed even when the dispatch
  // failed.
  auto failure = action_host.last_failure;
  refresh_from_document(state);
  if (failure) return {vesk_ui::widget::kOperationRefused, std::move(*failure)};
  // A change the rules turned down (a blank message, say) is not reported as done.
  if (state.document().get_heads() == before)
    return {vesk_ui::widget::kOperationUnchanged, std::nullopt};
  return {vesk_ui::widget::kOperationHandled, std::nullopt};
}

std::optional<vesk_ui::widget::OperationStatus> ChatApp::effect_outcome() const {
  using vesk_ui::widget::OperationStatus;
  // With no import recorded the effect counts as done.
  if (!host_import) return OperationStatus{vesk_ui::widget::kOperationHandled, std::nullopt};
  // nullopt while the recorded request is still the pending import.
  if (pending_import && pending_import->request == *host_import) return std::nullopt;
  // Refused when no outcome exists or it belongs to another request. An outcome that carries text
  // is refused with that text.
  if (!import_outcome || import_outcome->first != *host_import)
    return OperationStatus{vesk_ui::widget::kOperationRefused,
                           std::string("attachment import ended without an answer")};
  if (import_outcome->second)
    return OperationStatus{vesk_ui::widget::kOperationRefused, *import_outcome->second};
  return OperationStatus{vesk_ui::widget::kOperationHandled, std::nullopt};
}

bool ChatApp::search_incomplete() const {
  // A missing cache or index counts as complete. Only a loading cache or an incomplete index makes
  // search incomplete.
  return (refresh_cache && refresh_cache->loading()) || (search_index && !search_index->complete());
}

}  // namespace chat
