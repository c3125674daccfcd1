/*
 * Runs a decoded action against an Automerge document so that its edits form one change, then
 * records the outcome in a LocalTransport. Both entry points go through run. It commits open
 * edits, switches the actor, applies the action, commits with a message and timestamp, and sends
 * an envelope with the heads before and after. A failed action or an editing read-only one still
 * has its edits committed but returns an error and sends nothing.
 */
#include "vesk_actions/executor.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace vesk_actions {
namespace {

int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Authors the changes made while it lives as `actor`, then hands the document its own actor
// back.
class ActorSwitch {
 public:
  // An empty actor, or one equal to the current actor, leaves previous_ empty, so the destructor
  // changes nothing.
  ActorSwitch(automerge::Document& document, std::span<const uint8_t> actor) : document_(document) {
    if (actor.empty()) return;
    automerge::Bytes wanted(actor.begin(), actor.end());
    if (wanted == document.actor().bytes()) return;
    previous_ = document.actor();
    document.set_actor(automerge::ActorId(std::move(wanted)));
  }
  ~ActorSwitch() {
    if (previous_) document_.set_actor(std::move(*previous_));
  }
  ActorSwitch(const ActorSwitch&) = delete;
  ActorSwitch& operator=(const ActorSwitch&) = delete;

 private:
  automerge::Document& document_;
  std::optional<automerge::ActorId> previous_;
};

std::expected<void, ActionError> run(automerge::Document& document, TypedAction& action,
                                     const EncodedAction& encoded, LocalTransport& transport,
                                     std::span<const uint8_t> actor, const ActionContext* context) {
  // Done before ActorSwitch and before reading heads, so stray edits keep the document's own actor
  // and fall outside the action's bracket.
  if (document.pending_ops() > 0) document.commit();
  ActorSwitch author(document, actor);
  auto heads_before = document.get_heads();

  auto applied = action.apply(document);
  if (!applied) {
    // Commits the partial edits without a message so they cannot join the next action's change.
    if (document.pending_ops() > 0) document.commit();
    return std::unexpected(applied.error());
  }
  if (action.is_read_only() && document.pending_ops() > 0) {
    document.commit();
    return std::unexpected(ActionError::refused("read-only action edited the document"));
  }

  std::string message = context && !context->title.empty() ? context->title : encoded.kind;
  auto change = document.commit(std::move(message), now_seconds());
  auto heads_after = document.get_heads();

  DispatchEnvelope envelope;
  envelope.action = encoded;
  // Read while the switch is still active, so it records the dispatching actor; the destructor
  // restores the document's actor only when run returns.
  envelope.actor = document.actor().bytes();
  if (context) envelope.context = *context;
  envelope.heads_before = std::move(heads_before);
  envelope.heads_after = std::move(heads_after);
  envelope.change = change;
  transport.send(std::move(envelope));
  return {};
}

}  // namespace

std::expected<void, ActionError> dispatch_by(automerge::Document& document, TypedAction& action,
                                             const EncodedAction& encoded,
                                             LocalTransport& transport,
                                             std::span<const uint8_t> actor) {
  // Without a context the change message falls back to the payload kind, and the envelope carries
  // no context.
  return run(document, action, encoded, transport, actor, nullptr);
}

std::expected<void, ActionError> dispatch_by_with_context(
    automerge::Document& document, TypedAction& action, const EncodedAction& encoded,
    LocalTransport& transport, std::span<const uint8_t> actor, const ActionContext& context) {
  return run(document, action, encoded, transport, actor, &context);
}

}  // namespace vesk_actions
