// A decoded action, ready to apply to a document.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "automerge/document.hpp"
#include "vesk_actions/error.hpp"

namespace vesk_actions {

class TypedAction {
 public:
  virtual ~TypedAction() = default;
  // A short text for logs and test failures.
  virtual std::string debug_text() const = 0;
  // Makes the action's edits in the document's open transaction; the executor commits them.
  virtual std::expected<void, ActionError> apply(automerge::Document& document) = 0;
  // Whether the action only reads: such an action must not edit the document, and the executor
  // refuses it when it does.
  virtual bool is_read_only() const = 0;
};

using BoxedTypedAction = std::unique_ptr<TypedAction>;

}  // namespace vesk_actions
