// An action as it travels: its payload kind and the compact JSON of its value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "vesk_actions/error.hpp"

namespace vesk_actions {

struct EncodedAction {
  std::string kind;
  // Bytes of compact JSON.
  std::string payload;

  bool operator==(const EncodedAction&) const = default;
};

// Writes a JSON value compactly under a kind; invalid UTF-8 in a string is an Encode error.
std::expected<EncodedAction, ActionError> encode_action(std::string kind,
                                                        const nlohmann::ordered_json& value);

// The same for any value with a JSON form (a `to_json` found by nlohmann).
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
         std::is_constructible_v<nlohmann::ordered_json, const T&>)
    std::expected<EncodedAction, ActionError> encode_action(std::string kind, const T& value) {
  return encode_action(std::move(kind), nlohmann::ordered_json(value));
}

// Checks that an encoder produced a payload of the expected kind: the kind must match exactly
// and the payload must be one JSON object naming a single variant ({"Variant": ...}). Answers
// the payload unchanged, or Refused with the reason.
std::expected<EncodedAction, ActionError> enforce_operation_type(
    std::expected<EncodedAction, ActionError> encoded, std::string_view kind);

}  // namespace vesk_actions
