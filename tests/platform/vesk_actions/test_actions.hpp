// Typed actions for the tests: each writes one key of the root map, or fails.
#pragma once

#include <string>

#include "automerge/document.hpp"
#include "vesk_actions/typed_action.hpp"

namespace test_actions {

struct PutKey final : vesk_actions::TypedAction {
  std::string key;
  std::string value;
  bool read_only = false;
  int* applied = nullptr;

  PutKey(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  std::string debug_text() const override { return "PutKey(" + key + "=" + value + ")"; }
  std::expected<void, vesk_actions::ActionError> apply(automerge::Document& doc) override {
    if (applied) ++*applied;
    if (key.empty()) return {};  // edits nothing
    auto r = doc.put(automerge::ROOT, key, automerge::ScalarValue{value});
    if (!r) return std::unexpected(vesk_actions::ActionError::automerge(r.error()));
    return {};
  }
  bool is_read_only() const override { return read_only; }
};

// Writes one key, then fails.
struct PutThenFail final : vesk_actions::TypedAction {
  std::string debug_text() const override { return "PutThenFail"; }
  std::expected<void, vesk_actions::ActionError> apply(automerge::Document& doc) override {
    (void)doc.put(automerge::ROOT, "partial", automerge::ScalarValue{std::string("yes")});
    return std::unexpected(vesk_actions::ActionError::refused("channel does not exist"));
  }
  bool is_read_only() const override { return false; }
};

// Whether this build's document store can write yet.
inline bool store_writes() {
  automerge::Document doc;
  return doc.put(automerge::ROOT, "probe", automerge::ScalarValue{true}).has_value();
}

}  // namespace test_actions
