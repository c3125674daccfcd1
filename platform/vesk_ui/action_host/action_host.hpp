// The host's side of dispatching typed actions: the dispatch state an application keeps for the
// host, and the dispatch entry point that logs failures instead of answering them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automerge/document.hpp"
#include "vesk_actions/context.hpp"
#include "vesk_actions/encoded.hpp"
#include "vesk_actions/error.hpp"

namespace vesk_ui::action_host {

// The warning event of a failed dispatch, through the default spdlog logger.
void log_dispatch_failure(const vesk_actions::ActionError& error, std::string_view kind);

struct ActionHost {
  // Heads from before the first dispatch since the host last took the checkpoint.
  std::optional<std::vector<automerge::ChangeHash>> dispatch_checkpoint;
  // The payload of the last successful dispatch.
  std::optional<vesk_actions::EncodedAction> last_encoded_action;
  // The error text of the last dispatch when it failed; none after a success.
  std::optional<std::string> last_failure;
  // Completes the context of every dispatch when set.
  std::optional<vesk_actions::ActionContext> base_context;

  // Hands the checkpoint over and empties it.
  std::optional<std::vector<automerge::ChangeHash>> take_dispatch_checkpoint() {
    return std::exchange(dispatch_checkpoint, std::nullopt);
  }

  // Dispatches `action` of payload kind `kind` through `dispatch`, called as
  //   dispatch(ActionHost&, automerge::Document&, std::string_view kind, const Action&,
  //            const std::optional<ActionContext>&) -> std::expected<void, ActionError>.
  // A failure is logged as the warning "action dispatch failed" with the error's text and the
  // kind. Answers whether the dispatch succeeded.
  template <class Action, class Dispatch>
  bool dispatch_with_context(automerge::Document& document, std::string_view kind,
                             const Action& action,
                             const std::optional<vesk_actions::ActionContext>& context,
                             Dispatch&& dispatch) {
    std::expected<void, vesk_actions::ActionError> result =
        dispatch(*this, document, kind, action, context);
    if (!result) {
      log_dispatch_failure(result.error(), kind);
      last_failure = result.error().display();
    } else {
      last_failure.reset();
    }
    return result.has_value();
  }

  // The same with the dispatch the action's own namespace supplies, found by argument-dependent
  // lookup: dispatch_typed_action(ActionHost&, automerge::Document&, std::string_view,
  // const Action&, const std::optional<ActionContext>&).
  template <class Action>
  bool dispatch_with_context(automerge::Document& document, std::string_view kind,
                             const Action& action,
                             const std::optional<vesk_actions::ActionContext>& context) {
    return dispatch_with_context(
        document, kind, action, context,
        [](ActionHost& host, automerge::Document& doc, std::string_view k, const Action& a,
           const std::optional<vesk_actions::ActionContext>& c) {
          return dispatch_typed_action(host, doc, k, a, c);
        });
  }
};

}  // namespace vesk_ui::action_host
