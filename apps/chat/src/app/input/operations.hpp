// The operations the host hands to the app ("chat.operation" payloads): navigating to a
// workspace, channel, category, message or person, and importing a file as an attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/chat_app.hpp"
#include "vesk_actions/encoded.hpp"

namespace chat {

// Operation types of the invoked action spec; above 2 counts as View.
inline constexpr std::uint8_t kOperationAction = 0;
inline constexpr std::uint8_t kOperationEffect = 1;
inline constexpr std::uint8_t kOperationView = 2;

struct OperationHandled {
  bool operator==(const OperationHandled&) const = default;
};
struct OperationNotHandled {
  bool operator==(const OperationNotHandled&) const = default;
};
// Handled, not handled (not a chat operation, or not one to carry out as this type), or the
// reason the chat cannot carry it out.
using OperationAnswer = std::variant<OperationHandled, OperationNotHandled, std::string>;

// The host's outcome record; the chat's operations report nothing beyond success.
struct OperationOutcome {
  bool operator==(const OperationOutcome&) const = default;
};

// A result code with its error text or outcome, as the host reads them.
struct OperationStatus {
  int code = 0;
  std::optional<std::string> error;
  std::optional<OperationOutcome> outcome;
  bool operator==(const OperationStatus&) const = default;
};

OperationAnswer perform_operation(ChatApp& app, std::uint8_t operation_type,
                                  const vesk_actions::EncodedAction& action,
                                  vesk_ui::state::State& state);
// 0 handled, -1 not handled (both with an empty outcome), -2 with the error text.
OperationStatus perform_operation_status(ChatApp& app, std::uint8_t operation_type,
                                         const vesk_actions::EncodedAction& action,
                                         vesk_ui::state::State& state);
// 0 with an empty outcome when handled, -2 not handled, -3 with the error text.
OperationStatus perform_operation_outcome(ChatApp& app, std::uint8_t operation_type,
                                          const vesk_actions::EncodedAction& action,
                                          vesk_ui::state::State& state);
// The host's second entry for the outcome form; the same answer.
OperationStatus perform_operation_outcome_entry(ChatApp& app, std::uint8_t operation_type,
                                                const vesk_actions::EncodedAction& action,
                                                vesk_ui::state::State& state);

}  // namespace chat
