// Payload kind to decoder. Applications register the kinds they own at start-up.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vesk_actions/error.hpp"
#include "vesk_actions/typed_action.hpp"

namespace vesk_actions {

using ActionDecoder =
    std::function<std::expected<BoxedTypedAction, ActionError>(std::string_view payload)>;

class ActionRegistry {
 public:
  // Stores the decoder under its own copy of the kind; a decoder registered before under the same
  // kind is dropped.
  void register_decoder(std::string_view kind, ActionDecoder decoder);
  bool contains(std::string_view kind) const;
  std::size_t size() const { return decoders_.size(); }

  // UnknownType when no decoder is registered for the kind; else the decoder's answer.
  std::expected<BoxedTypedAction, ActionError> decode(std::string_view kind,
                                                      std::string_view payload) const;

 private:
  std::map<std::string, ActionDecoder, std::less<>> decoders_;
};

}  // namespace vesk_actions
