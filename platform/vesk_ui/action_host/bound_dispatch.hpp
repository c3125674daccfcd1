// Lets the host follow the typed actions dispatched on a document: while a Binding lives on the
// UI thread, every typed dispatch on its document reports the heads before and after its change
// (for undo history and save points).
#pragma once

#include <optional>
#include <vector>

#include "automerge/document.hpp"

namespace vesk_ui::bound_dispatch {

struct TypedActionReport {
  std::vector<automerge::ChangeHash> before;
  std::vector<automerge::ChangeHash> after;

  bool operator==(const TypedActionReport&) const = default;
};

// Binds one document on the current thread; bindings nest, the innermost one is asked first.
class Binding {
 public:
  explicit Binding(const automerge::Document& document);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  const std::vector<TypedActionReport>& reports() const { return reports_; }

 private:
  friend void report_typed_action(automerge::Document&, std::vector<automerge::ChangeHash>,
                                  std::vector<automerge::ChangeHash>);
  friend std::optional<std::vector<automerge::ChangeHash>> typed_action_before(
      automerge::Document&);

  const automerge::Document* document_;
  Binding* outer_;
  std::vector<TypedActionReport> reports_;
};

// The document's heads when a binding follows it; nothing otherwise.
std::optional<std::vector<automerge::ChangeHash>> typed_action_before(
    automerge::Document& document);

// Records a dispatched typed action with the binding that follows the document, if any.
void report_typed_action(automerge::Document& document, std::vector<automerge::ChangeHash> before,
                         std::vector<automerge::ChangeHash> after);

}  // namespace vesk_ui::bound_dispatch
