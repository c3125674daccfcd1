/*
 * Hands the input to chat::fuzz::round_trip for ResourceRef, reading with resource_ref_from_json
 * and writing with resource_ref_to_json.
 */
#include "records/chat_records.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<chat::ResourceRef>(
      data, size, [](std::string_view s) { return chat::resource_ref_from_json(s); },
      [](const chat::ResourceRef& v) { return chat::resource_ref_to_json(v); });
  return 0;
}
