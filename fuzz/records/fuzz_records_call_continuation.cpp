/*
 * Hands the input to chat::fuzz::round_trip for ChatCallContinuation, reading with
 * call_continuation_from_json and writing with call_continuation_to_json.
 */
#include "records/call_continuation.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<chat::ChatCallContinuation>(
      data, size, [](std::string_view s) { return chat::call_continuation_from_json(s); },
      [](const chat::ChatCallContinuation& v) { return chat::call_continuation_to_json(v); });
  return 0;
}
