/*
 * Builds ActionError values through one factory per kind, each filling only the fields that kind
 * uses, and renders them as text chosen by kind.
 */
#include "vesk_actions/error.hpp"

#include <utility>

namespace vesk_actions {

ActionError ActionError::automerge(std::string message) {
  return ActionError{ActionErrorKind::Automerge, {}, std::move(message)};
}

ActionError ActionError::unknown_type(std::string type_id) {
  return ActionError{ActionErrorKind::UnknownType, std::move(type_id), {}};
}

// Example: decode("chat.send", "bad number") displays as: cannot decode "chat.send" action: bad
// number.
ActionError ActionError::decode(std::string type_id, std::string source) {
  return ActionError{ActionErrorKind::Decode, std::move(type_id), std::move(source)};
}

ActionError ActionError::encode(std::string source) {
  return ActionError{ActionErrorKind::Encode, {}, std::move(source)};
}

ActionError ActionError::refused(std::string text) {
  return ActionError{ActionErrorKind::Refused, {}, std::move(text)};
}

std::string ActionError::display() const {
  switch (kind) {
    case ActionErrorKind::Automerge:
      return "document error: " + message;
    case ActionErrorKind::UnknownType:
      return "unknown action type \"" + type_id + "\"";
    case ActionErrorKind::Decode:
      return "cannot decode \"" + type_id + "\" action: " + message;
    case ActionErrorKind::Encode:
      return "cannot encode action: " + message;
    case ActionErrorKind::Refused:
      return "action refused: " + message;
  }
  // Reached only when kind holds a value outside the listed enumerators, such as one produced by a
  // cast.
  return "action error";
}

}  // namespace vesk_actions
