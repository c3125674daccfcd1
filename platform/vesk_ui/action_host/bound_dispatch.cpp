/*
 * Records, per thread, a stack of bindings that each follow one document and collect before/after
 * heads of typed actions dispatched on it. Binding construction pushes a binding and destruction
 * pops it, so bindings must be destroyed in reverse order of creation.
 */
#include "vesk_ui/action_host/bound_dispatch.hpp"

#include <utility>

namespace vesk_ui::bound_dispatch {
namespace {

// The top of this thread's binding stack; null when nothing is bound.
thread_local Binding* innermost = nullptr;

}  // namespace

Binding::Binding(const automerge::Document& document) : document_(&document), outer_(innermost) {
  innermost = this;
}

Binding::~Binding() {
  // Bindings are scoped, so the innermost one ends first.
  innermost = outer_;
}

std::optional<std::vector<automerge::ChangeHash>> typed_action_before(
    automerge::Document& document) {
  // The search runs from innermost outward by document address; the first match decides.
  for (Binding* b = innermost; b; b = b->outer_)
    if (b->document_ == &document) return document.get_heads();
  return std::nullopt;
}

void report_typed_action(automerge::Document& document, std::vector<automerge::ChangeHash> before,
                         std::vector<automerge::ChangeHash> after) {
  for (Binding* b = innermost; b; b = b->outer_) {
    if (b->document_ != &document) continue;
    // Only the innermost binding for the document receives the report; outer bindings for the same
    // document get nothing.
    b->reports_.push_back(TypedActionReport{std::move(before), std::move(after)});
    return;
  }
}

}  // namespace vesk_ui::bound_dispatch
