/*
 * Writes JSON values as EncodedAction payloads and checks that a payload has the shape an
 * operation expects.
 */
#include "vesk_actions/encoded.hpp"

#include <utility>

namespace vesk_actions {

std::expected<EncodedAction, ActionError> encode_action(std::string kind,
                                                        const nlohmann::ordered_json& value) {
  try {
    // The strict handler makes invalid UTF-8 in a string throw instead of being replaced, and the
    // catch turns that into an Encode error.
    return EncodedAction{
        std::move(kind),
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict)};
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(ActionError::encode(e.what()));
  }
}

std::expected<EncodedAction, ActionError> enforce_operation_type(
    std::expected<EncodedAction, ActionError> encoded, std::string_view kind) {
  if (!encoded) return encoded;
  if (encoded->kind != kind)
    return std::unexpected(ActionError::refused("expected a \"" + std::string(kind) +
                                                "\" payload, got \"" + encoded->kind + "\""));
  // The payload is parsed only to check its shape, and the original is returned untouched.
  // {"Add":{"n":1}} passes, while {}, [1] or unparsable text is refused.
  auto value = nlohmann::ordered_json::parse(encoded->payload, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.size() != 1)
    return std::unexpected(
        ActionError::refused("\"" + std::string(kind) + "\" payload is not a single tagged value"));
  return encoded;
}

}  // namespace vesk_actions
