/*
 * Connects ChatAction to the action executor. dispatch_chat_action gives the host the action, a
 * described context and a lambda that applies change_refusal for the asker and then calls
 * dispatch_typed_action. That function encodes the payload, chooses the heads to keep as a
 * checkpoint, merges contexts and runs a TypedChatAction through a local transport.
 * TypedChatAction::apply checks refusal for its own asker, writes with apply_chat_action and
 * reports to the local call followers. The registered decoders rebuild TypedChatAction from JSON
 * and carry the registry's asker with each action.
 */
#include "actions/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "actions/local_calls.hpp"
#include "doc/apply.hpp"
#include "identity/text.hpp"
#include "vesk_actions/executor.hpp"
#include "vesk_ui/action_host/bound_dispatch.hpp"

namespace chat {

namespace {

using vesk_actions::ActionContext;
using vesk_actions::ActionError;
using vesk_actions::EncodedAction;

struct Description {
  std::string_view title;
  std::string_view kind;
  // Points into the visited action, so it stays valid only while that action lives;
  // describe_chat_action reads it at once.
  const std::string* id;
};

// Resource kinds, also used as the prefix of each resource id, as in "chat.message:" followed by
// the id.
constexpr std::string_view kMessage = "chat.message";
constexpr std::string_view kChannel = "chat.channel";
constexpr std::string_view kCategory = "chat.category";
constexpr std::string_view kCall = "chat.call";

Description description_of(const ChatAction& action) {
  using A = ChatAction;
  return std::visit(
      [](const auto& a) -> Description {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::SendMessage>) return {"Send message", kMessage, &a.id};
        if constexpr (std::is_same_v<T, A::EditMessage>) return {"Edit message", kMessage, &a.id};
        if constexpr (std::is_same_v<T, A::DeleteMessage>)
          return {"Delete message", kMessage, &a.id};
        // Reactions, pins and agent work name the message they touch, while read and call actions
        // name their channel.
        if constexpr (std::is_same_v<T, A::AddReaction>) return {"Add reaction", kMessage, &a.msg};
        if constexpr (std::is_same_v<T, A::RemoveReaction>)
          return {"Remove reaction", kMessage, &a.msg};
        if constexpr (std::is_same_v<T, A::PinMessage>)
          return {a.pinned ? "Pin message" : "Unpin message", kMessage, &a.msg};
        if constexpr (std::is_same_v<T, A::CreateChannel>)
          return {"Create channel", kChannel, &a.id};
        if constexpr (std::is_same_v<T, A::CreateCategory>)
          return {"Create category", kCategory, &a.id};
        if constexpr (std::is_same_v<T, A::RenameCategory>)
          return {"Rename category", kCategory, &a.id};
        if constexpr (std::is_same_v<T, A::DeleteCategory>)
          return {"Delete category", kCategory, &a.id};
        if constexpr (std::is_same_v<T, A::SetCategoryCollapsed>)
          return {a.collapsed ? "Collapse category" : "Expand category", kCategory, &a.id};
        if constexpr (std::is_same_v<T, A::ReorderChannel>)
          return {a.up ? "Move channel up" : "Move channel down", kChannel, &a.id};
        if constexpr (std::is_same_v<T, A::RenameChannel>)
          return {"Rename channel", kChannel, &a.id};
        if constexpr (std::is_same_v<T, A::DeleteChannel>)
          return {"Delete channel", kChannel, &a.id};
        if constexpr (std::is_same_v<T, A::ArchiveChannel>)
          return {a.archived ? "Archive channel" : "Unarchive channel", kChannel, &a.id};
        if constexpr (std::is_same_v<T, A::MarkRead>)
          return {"Mark channel read", kChannel, &a.channel};
        if constexpr (std::is_same_v<T, A::SetAgentWork>)
          return {"Update agent work", kMessage, &a.msg};
        if constexpr (std::is_same_v<T, A::JoinCall>) return {"Join call", kCall, &a.channel};
        if constexpr (std::is_same_v<T, A::LeaveCall>) return {"Leave call", kCall, &a.channel};
        if constexpr (std::is_same_v<T, A::SetCallState>)
          return {"Update call state", kCall, &a.channel};
        if constexpr (std::is_same_v<T, A::SetScreenShare>)
          return {a.sharing ? "Start presenting" : "Stop presenting", kCall, &a.channel};
        if constexpr (std::is_same_v<T, A::SetCallTicket>)
          return {"Update call connection", kCall, &a.channel};
      },
      action.value);
}

// Used where a failure breaks an invariant: the message is printed, then std::abort ends the
// process without unwinding.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::expected<vesk_actions::BoxedTypedAction, ActionError> decode_as(
    std::string_view kind, std::string_view payload, const std::optional<Asker>& asker) {
  // A JSON error becomes a decode error naming the kind this decoder was registered under.
  auto action = chat_action_from_json(payload);
  if (!action)
    return std::unexpected(ActionError::decode(std::string(kind), action.error().to_string()));
  // The asker travels with the action, so its apply refuses what that person may not change.
  return std::make_unique<TypedChatAction>(std::move(*action), asker);
}

}  // namespace

std::string TypedChatAction::debug_text() const {
  return to_debug_string(action_);
}

std::expected<void, ActionError> TypedChatAction::apply(automerge::Document& document) {
  // Actions built by the decoders reach the executor without passing dispatch_chat_action, so
  // refusal is checked again here; with no asker only the emoji rule applies.
  if (auto why = change_refusal(document, action_, asker_))
    return std::unexpected(ActionError::refused(std::move(*why)));
  auto applied = apply_chat_action(action_, document);
  // A writer failure is reported as a refusal carrying the writer's own message.
  if (!applied) return std::unexpected(ActionError::refused(applied.error()));
  // Reported only after a successful write, so followers never see a call action that failed.
  note_applied_chat_action(document, action_);
  return {};
}

ActionContext describe_chat_action(const ChatAction& action) {
  ActionContext context = vesk_actions::typed_action_context(
      std::string(kChatSourceId), std::string(kChatSourceTitle), chat_action_to_json(action));
  const Description d = description_of(action);
  context.title = std::string(d.title);
  // Messages get the fixed label "Message", while channels, categories and calls show their id.
  // Renaming channel c_1 gives the id "chat.channel:c_1" and the label "c_1".
  context.resource =
      vesk_actions::ResourceReference{std::string(d.kind) + ":" + *d.id, std::string(d.kind),
                                      d.kind == kMessage ? std::string("Message") : *d.id};
  return context;
}

void dispatch_chat_action(vesk_ui::action_host::ActionHost& host, automerge::Document& document,
                          const ChatAction& action, const Asker& asker) {
  (void)host.dispatch_with_context(
      document, kChatActionKind, action, std::optional<ActionContext>(describe_chat_action(action)),
      [&asker](vesk_ui::action_host::ActionHost& h, automerge::Document& doc,
               std::string_view kind, const ChatAction& a,
               const std::optional<ActionContext>& context) -> std::expected<void, ActionError> {
        // The asker's check runs here because dispatch_typed_action builds its TypedChatAction
        // without an asker.
        if (auto why = change_refusal(doc, a, asker))
          return std::unexpected(ActionError::refused(std::move(*why)));
        return dispatch_typed_action(h, doc, kind, a, context);
      });
}

std::expected<void, ActionError> dispatch_typed_action(
    vesk_ui::action_host::ActionHost& host, automerge::Document& document, std::string_view kind,
    const ChatAction& action, const std::optional<ActionContext>& context) {
  // Encoding comes first, so invalid UTF-8 fails before any heads are read or host fields change.
  auto encoded = encode_typed_payload(kind, action);
  if (!encoded) return std::unexpected(encoded.error());

  std::optional<std::vector<automerge::ChangeHash>> bound =
      vesk_ui::bound_dispatch::typed_action_before(document);
  // The heads recorded by an active bound dispatch are used when present; otherwise the current
  // heads, read before the action changes the document.
  std::vector<automerge::ChangeHash> before = bound ? *bound : document.get_heads();

  const automerge::Bytes actor = document.actor().bytes();

  std::optional<ActionContext> effective;
  if (host.base_context) {
    // The caller's context enriched by the host's base, or whichever of the two exists; with
    // neither, dispatch_by runs without a context.
    effective = context ? context->enriched_by(*host.base_context) : *host.base_context;
  } else {
    effective = context;
  }

  // Built without an asker, so its apply checks only the emoji rule; authorship is left to callers
  // such as dispatch_chat_action.
  TypedChatAction typed(action);
  vesk_actions::LocalTransport transport;
  const std::span<const std::uint8_t> actor_bytes(actor.data(), actor.size());
  auto result = effective
                    ? vesk_actions::dispatch_by_with_context(document, typed, *encoded, transport,
                                                             actor_bytes, *effective)
                    : vesk_actions::dispatch_by(document, typed, *encoded, transport, actor_bytes);
  // A failure returns before the host fields below change, leaving the host's state as it was.
  if (!result) return result;

  // Under a bound dispatch, the heads before and after this action are reported back.
  if (bound) vesk_ui::bound_dispatch::report_typed_action(document, *bound, document.get_heads());
  // Set only while empty, so the checkpoint keeps the heads from before the first action since it
  // was last cleared.
  if (!host.dispatch_checkpoint) host.dispatch_checkpoint = std::move(before);
  host.last_encoded_action = std::move(*encoded);
  return {};
}

std::expected<EncodedAction, ActionError> encode_typed_payload(std::string_view kind,
                                                               const ChatAction& action) {
  std::string payload;
  payload.reserve(128);
  append_json(payload, action);
  // The record writer copies text bytes as they are; a payload that is not UTF-8 is no JSON.
  if (!text::is_valid_utf8(payload))
    return std::unexpected(ActionError::encode("invalid UTF-8 in a string value"));
  return EncodedAction{std::string(kind), std::move(payload)};
}

EncodedAction encode_chat_action(const ChatAction& action) {
  auto encoded = encode_typed_payload(kChatActionKind, action);
  // encode_typed_payload fails only on invalid UTF-8; here any failure stops the program.
  if (!encoded) fatal("ChatAction is always serializable");
  return std::move(*encoded);
}

std::expected<EncodedAction, ActionError> encode_operation_payload(std::string_view kind,
                                                                   const ChatOperation& operation) {
  std::string payload = chat_operation_to_json(operation);
  // The operation path checks UTF-8 in the same way and returns the same encode error.
  if (!text::is_valid_utf8(payload))
    return std::unexpected(ActionError::encode("invalid UTF-8 in a string value"));
  return EncodedAction{std::string(kind), std::move(payload)};
}

void register_chat_action_kind(vesk_actions::ActionRegistry& registry, const Asker& asker) {
  register_chat_action_decoder(registry, kChatActionKind, asker);
}

void register_chat_action_decoder(vesk_actions::ActionRegistry& registry, std::string_view kind,
                                  const Asker& asker) {
  // The kind is copied because the view may not outlive registration; the Asker is captured by
  // value, so later changes to the caller's Asker do not reach the decoder.
  registry.register_decoder(kind, [kind = std::string(kind), asker](std::string_view payload) {
    return decode_as(kind, payload, asker);
  });
}

std::expected<vesk_actions::BoxedTypedAction, ActionError> decode_chat_action(
    std::string_view payload) {
  // With no asker, decoded actions skip the authorship check.
  return decode_as(kChatActionKind, payload, std::nullopt);
}

std::expected<std::optional<ChatOperation>, std::string> decode_operation(
    std::string_view kind, std::string_view payload) {
  // Another kind is not an error: the empty optional tells the caller that the payload is not a
  // chat operation.
  if (kind != kChatOperationKind) return std::optional<ChatOperation>{};
  auto operation = chat_operation_from_json(payload);
  if (!operation) return std::unexpected(operation.error().to_string());
  return std::optional<ChatOperation>(std::move(*operation));
}

}  // namespace chat
