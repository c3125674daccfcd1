// The executor: applies a typed action to a document as exactly one change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "automerge/document.hpp"
#include "vesk_actions/context.hpp"
#include "vesk_actions/encoded.hpp"
#include "vesk_actions/error.hpp"
#include "vesk_actions/typed_action.hpp"

namespace vesk_actions {

// What the executor hands on after a successful dispatch: the action as it travelled, who made
// it, why, and the document heads that bracket its change.
struct DispatchEnvelope {
  EncodedAction action;
  automerge::Bytes actor;
  std::optional<ActionContext> context;
  std::vector<automerge::ChangeHash> heads_before;
  std::vector<automerge::ChangeHash> heads_after;
  // The action's change; none when it left the document as it was.
  std::optional<automerge::ChangeHash> change;
};

// Delivery within this process: envelopes are kept in dispatch order for whoever owns the
// transport (history, replication).
class LocalTransport {
 public:
  void send(DispatchEnvelope envelope) { sent_.push_back(std::move(envelope)); }
  const std::vector<DispatchEnvelope>& sent() const { return sent_; }

 private:
  std::vector<DispatchEnvelope> sent_;
};

// Applies `action` to `document` as one change authored by `actor` (the document's own actor
// when empty), with the context's title as change message (else the payload kind).
// - Edits left open before the dispatch are committed first, as a change of their own, so the
//   heads taken just before the action and just after it bracket exactly the action's change.
// - An action that edits nothing makes no change.
// - When the action fails, whatever it had edited is committed as its own change (the store
//   cannot roll back), and the error is answered; nothing is sent.
// - A read-only action that edits the document is refused the same way.
std::expected<void, ActionError> dispatch_by(automerge::Document& document, TypedAction& action,
                                             const EncodedAction& encoded,
                                             LocalTransport& transport,
                                             std::span<const uint8_t> actor);

std::expected<void, ActionError> dispatch_by_with_context(
    automerge::Document& document, TypedAction& action, const EncodedAction& encoded,
    LocalTransport& transport, std::span<const uint8_t> actor, const ActionContext& context);

}  // namespace vesk_actions
