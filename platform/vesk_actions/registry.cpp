/*
 * Maps payload kinds to decoders and decodes payloads through them.
 */
#include "vesk_actions/registry.hpp"

#include <utility>

namespace vesk_actions {

void ActionRegistry::register_decoder(std::string_view kind, ActionDecoder decoder) {
  decoders_.insert_or_assign(std::string(kind), std::move(decoder));
}

bool ActionRegistry::contains(std::string_view kind) const {
  return decoders_.contains(kind);
}

std::expected<BoxedTypedAction, ActionError> ActionRegistry::decode(
    std::string_view kind, std::string_view payload) const {
  auto it = decoders_.find(kind);
  // An empty std::function registered for a kind counts as unknown.
  if (it == decoders_.end() || !it->second)
    return std::unexpected(ActionError::unknown_type(std::string(kind)));
  auto action = it->second(payload);
  // A decoder that succeeds with a null pointer becomes a Decode error, so success always holds an
  // action; decoder errors pass through unchanged.
  if (action && !*action)
    return std::unexpected(ActionError::decode(std::string(kind), "decoder answered no action"));
  return action;
}

}  // namespace vesk_actions
