// Errors of the action library: what went wrong while encoding, decoding or applying an action.
#pragma once

#include <string>

namespace vesk_actions {

enum class ActionErrorKind {
  Automerge,    // the document refused a change
  UnknownType,  // no decoder is registered for the payload kind
  Decode,       // the payload is not a valid value of its kind
  Encode,       // the value could not be written as JSON
  Refused,      // the action declined to run
};

struct ActionError {
  ActionErrorKind kind = ActionErrorKind::Refused;
  // The payload kind (UnknownType, Decode); empty otherwise.
  std::string type_id;
  // The document error, the JSON error (Decode, Encode) or the refusal text.
  std::string message;

  static ActionError automerge(std::string message);
  static ActionError unknown_type(std::string type_id);
  static ActionError decode(std::string type_id, std::string source);
  static ActionError encode(std::string source);
  static ActionError refused(std::string text);

  // The text shown to users and written to logs.
  std::string display() const;

  bool operator==(const ActionError&) const = default;
};

}  // namespace vesk_actions
