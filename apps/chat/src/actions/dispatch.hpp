// The one road by which the window changes the workspace: a ChatAction is described, encoded
// as a "chat.action" payload and run through the host's action host and the action executor.
// Also the decoders of "chat.action" and "chat.operation" payloads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "actions/authorship.hpp"
#include "automerge/document.hpp"
#include "records/chat_action.hpp"
#include "records/chat_operation.hpp"
#include "vesk_actions/context.hpp"
#include "vesk_actions/encoded.hpp"
#include "vesk_actions/error.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_actions/typed_action.hpp"
#include "vesk_ui/action_host/action_host.hpp"

namespace chat {

inline constexpr std::string_view kChatActionKind = "chat.action";
inline constexpr std::string_view kChatOperationKind = "chat.operation";
// Who the action contexts name as their source.
inline constexpr std::string_view kChatSourceId = "dev.vesk.chat";
inline constexpr std::string_view kChatSourceTitle = "Chat";

// A decoded ChatAction as the executor runs it: applying is apply_chat_action, unless
// change_refusal turns it down (for the asker, when one is named); chat actions always write, so
// none is read-only.
class TypedChatAction final : public vesk_actions::TypedAction {
 public:
  explicit TypedChatAction(ChatAction action, std::optional<Asker> asker = std::nullopt)
      : action_(std::move(action)), asker_(std::move(asker)) {}

  std::string debug_text() const override;
  std::expected<void, vesk_actions::ActionError> apply(automerge::Document& document) override;
  bool is_read_only() const override { return false; }

  const ChatAction& action() const { return action_; }

 private:
  ChatAction action_;
  std::optional<Asker> asker_;
};

// Title, source and the resource the action touches.
vesk_actions::ActionContext describe_chat_action(const ChatAction& action);

// Describes the action and dispatches it through the host on behalf of `asker`; a change the
// asker may not make (change_refusal) is not dispatched. A failure or refusal is logged by the
// host as "action dispatch failed" and kept as its last failure. The caller refreshes its view
// afterwards.
void dispatch_chat_action(vesk_ui::action_host::ActionHost& host, automerge::Document& document,
                          const ChatAction& action, const Asker& asker);

// The host's dispatch of a chat action (found by the host through argument-dependent lookup).
// On success the checkpoint is filled when empty and the payload kept as the last encoded
// action; on failure the host's state is left as it was.
std::expected<void, vesk_actions::ActionError> dispatch_typed_action(
    vesk_ui::action_host::ActionHost& host, automerge::Document& document, std::string_view kind,
    const ChatAction& action, const std::optional<vesk_actions::ActionContext>& context);

// The action's compact JSON under `kind`; Encode when a text is not valid UTF-8.
std::expected<vesk_actions::EncodedAction, vesk_actions::ActionError> encode_typed_payload(
    std::string_view kind, const ChatAction& action);
// Under "chat.action"; stops the program when the action cannot be written.
vesk_actions::EncodedAction encode_chat_action(const ChatAction& action);
std::expected<vesk_actions::EncodedAction, vesk_actions::ActionError> encode_operation_payload(
    std::string_view kind, const ChatOperation& operation);

// Registers decode_chat_action under "chat.action", replacing any earlier decoder of that kind;
// the actions it decodes are made on behalf of `asker` (the program's user).
void register_chat_action_kind(vesk_actions::ActionRegistry& registry, const Asker& asker);
// The same under any kind; the decoder names that kind in its errors.
void register_chat_action_decoder(vesk_actions::ActionRegistry& registry, std::string_view kind,
                                  const Asker& asker);

// The action alone, for no asker in particular: only the refusals that hold for anyone apply.
std::expected<vesk_actions::BoxedTypedAction, vesk_actions::ActionError> decode_chat_action(
    std::string_view payload);

// A "chat.operation" payload read back: the operation; none when the kind is another one (the
// payload is not a chat operation); or the JSON error's text.
std::expected<std::optional<ChatOperation>, std::string> decode_operation(std::string_view kind,
                                                                          std::string_view payload);

}  // namespace chat
