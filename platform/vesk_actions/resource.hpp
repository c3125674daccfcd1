// Resources (the objects an application publishes) and their action specs.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_actions/encoded.hpp"
#include "vesk_actions/error.hpp"

namespace vesk_actions {

// Action: changes shared state. Effect: does something outside the document (imports a file).
// View: only moves the user somewhere.
enum class OperationType { Action, Effect, View };

// Arguments a host collected for an action's parameter.
class ActionArgs {
 public:
  ActionArgs() = default;
  ActionArgs with_text(std::string key, std::string value) &&;
  ActionArgs with_text(std::string key, std::string value) const&;
  std::optional<std::string> text(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The one text parameter an action may ask for; the host passes it under the key "value".
struct ActionParameter {
  std::string key = "value";
  std::string label;
  std::string placeholder;

  bool operator==(const ActionParameter&) const = default;
};

// Makes the payload of an action at invocation time.
using PayloadEncoder = std::function<std::expected<EncodedAction, ActionError>(const ActionArgs&)>;

class ActionSpec {
 public:
  // A spec whose payload is encoded now, once; an encoding failure is answered.
  static std::expected<ActionSpec, ActionError> fixed(std::string id, std::string title,
                                                      OperationType type, std::string kind,
                                                      const nlohmann::ordered_json& value);
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
           std::is_constructible_v<nlohmann::ordered_json, const T&>) static std::
      expected<ActionSpec, ActionError> fixed(std::string id, std::string title, OperationType type,
                                              std::string kind, const T& value) {
    return fixed(std::move(id), std::move(title), type, std::move(kind),
                 nlohmann::ordered_json(value));
  }
  // A spec around a payload that is already encoded.
  static ActionSpec fixed_encoded(std::string id, std::string title, OperationType type,
                                  EncodedAction payload);
  // A spec with a text parameter; `encoder` runs at every invocation with the host's arguments
  // and should produce a payload of `kind`.
  static ActionSpec with_text_parameter(std::string id, std::string title, std::string label,
                                        std::string placeholder, OperationType type,
                                        std::string kind, PayloadEncoder encoder);

  // A copy marked destructive: hosts ask before running it.
  ActionSpec destructive() const;

  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  OperationType operation_type() const { return type_; }
  const std::optional<ActionParameter>& parameter() const { return parameter_; }
  const std::string& payload_kind() const { return kind_; }
  bool is_destructive() const { return destructive_; }

  // The payload for one invocation.
  std::expected<EncodedAction, ActionError> payload(const ActionArgs& args = {}) const;

  // Set by applications on specs whose payload changes the shared document, so that hosts can
  // gate them behind write permission and record them in history.
  bool changes_document = false;

 private:
  ActionSpec() = default;

  std::string id_;
  std::string title_;
  OperationType type_ = OperationType::Action;
  std::optional<ActionParameter> parameter_;
  std::string kind_;
  bool destructive_ = false;
  // Shared between copies of a spec.
  std::shared_ptr<const PayloadEncoder> encoder_;
};

struct Resource {
  std::string path;
  std::string kind;
  std::string title;
  std::vector<Resource> children;
  std::vector<ActionSpec> actions;

  Resource(std::string path, std::string kind, std::string title);

  Resource with_action(ActionSpec spec) &&;
  Resource with_action(ActionSpec spec) const&;
  Resource with_child(Resource child) &&;
  Resource with_child(Resource child) const&;

  // The spec with this id, if any.
  const ActionSpec* find_action(std::string_view id) const;
};

}  // namespace vesk_actions
