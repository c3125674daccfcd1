/*
 * Builds the resource tree an application publishes and the action specs attached to it. Builders
 * on ActionArgs and Resource come in pairs: the rvalue form edits in place and moves out, and the
 * const& form copies, then delegates to it. ActionSpec factories store a shared encoder that
 * payload() calls at invocation time.
 */
#include "vesk_actions/resource.hpp"

#include <utility>

namespace vesk_actions {

ActionArgs ActionArgs::with_text(std::string key, std::string value) && {
  values_.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

ActionArgs ActionArgs::with_text(std::string key, std::string value) const& {
  ActionArgs copy = *this;
  return std::move(copy).with_text(std::move(key), std::move(value));
}

std::optional<std::string> ActionArgs::text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<ActionSpec, ActionError> ActionSpec::fixed(std::string id, std::string title,
                                                         OperationType type, std::string kind,
                                                         const nlohmann::ordered_json& value) {
  // Encoding happens once, here; on failure the error is answered and no spec is built.
  auto encoded = encode_action(std::move(kind), value);
  if (!encoded) return std::unexpected(encoded.error());
  return fixed_encoded(std::move(id), std::move(title), type, std::move(*encoded));
}

ActionSpec ActionSpec::fixed_encoded(std::string id, std::string title, OperationType type,
                                     EncodedAction payload) {
  ActionSpec spec;
  spec.id_ = std::move(id);
  spec.title_ = std::move(title);
  spec.type_ = type;
  // The kind is copied before the payload is moved into the lambda below.
  spec.kind_ = payload.kind;
  spec.encoder_ = std::make_shared<const PayloadEncoder>(
      [payload = std::move(payload)](
          const ActionArgs&) -> std::expected<EncodedAction, ActionError> { return payload; });
  return spec;
}

ActionSpec ActionSpec::with_text_parameter(std::string id, std::string title, std::string label,
                                           std::string placeholder, OperationType type,
                                           std::string kind, PayloadEncoder encoder) {
  ActionSpec spec;
  spec.id_ = std::move(id);
  spec.title_ = std::move(title);
  spec.type_ = type;
  // The parameter key is always "value", the key under which hosts pass the text.
  spec.parameter_ = ActionParameter{"value", std::move(label), std::move(placeholder)};
  spec.kind_ = std::move(kind);
  spec.encoder_ = std::make_shared<const PayloadEncoder>(std::move(encoder));
  return spec;
}

ActionSpec ActionSpec::destructive() const {
  // The copy shares encoder_ with the original, so both produce payloads through the same encoder
  // object.
  ActionSpec copy = *this;
  copy.destructive_ = true;
  return copy;
}

std::expected<EncodedAction, ActionError> ActionSpec::payload(const ActionArgs& args) const {
  // Every factory sets an encoder, so only a moved-from spec or one holding an empty function
  // reaches this branch.
  if (!encoder_ || !*encoder_)
    return std::unexpected(ActionError::refused("action has no payload"));
  return (*encoder_)(args);
}

Resource::Resource(std::string path, std::string kind, std::string title)
    : path(std::move(path)), kind(std::move(kind)), title(std::move(title)) {}

Resource Resource::with_action(ActionSpec spec) && {
  actions.push_back(std::move(spec));
  return std::move(*this);
}

Resource Resource::with_action(ActionSpec spec) const& {
  Resource copy = *this;
  return std::move(copy).with_action(std::move(spec));
}

Resource Resource::with_child(Resource child) && {
  children.push_back(std::move(child));
  return std::move(*this);
}

Resource Resource::with_child(Resource child) const& {
  Resource copy = *this;
  return std::move(copy).with_child(std::move(child));
}

const ActionSpec* Resource::find_action(std::string_view id) const {
  for (const auto& spec : actions)
    if (spec.id() == id) return &spec;
  return nullptr;
}

}  // namespace vesk_actions
