/*
 * Hands the input to chat::fuzz::round_trip for ChatOperation, reading with
 * chat_operation_from_json and writing with chat_operation_to_json.
 */
#include "records/chat_operation.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<chat::ChatOperation>(
      data, size, [](std::string_view s) { return chat::chat_operation_from_json(s); },
      [](const chat::ChatOperation& v) { return chat::chat_operation_to_json(v); });
  return 0;
}
