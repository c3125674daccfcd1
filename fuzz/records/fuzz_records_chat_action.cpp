/*
 * Hands the input to chat::fuzz::round_trip for ChatAction, reading with chat_action_from_json and
 * writing with chat_action_to_json; the reader also reports through chat::fuzz::broken any parsed
 * action whose value tree dumps differently from its JSON text.
 */
#include "records/chat_action.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<chat::ChatAction>(
      data, size,
      [](std::string_view s) {
        auto a = chat::chat_action_from_json(s);
        // The value tree must hold exactly what the text form holds.
        if (a && chat::chat_action_to_value(*a).dump() != chat::chat_action_to_json(*a))
          chat::fuzz::broken("value tree differs from text", chat::chat_action_to_json(*a));
        return a;
      },
      [](const chat::ChatAction& v) { return chat::chat_action_to_json(v); });
  return 0;
}
