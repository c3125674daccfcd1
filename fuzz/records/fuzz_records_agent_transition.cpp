/*
 * Hands the input to chat::fuzz::round_trip for StoredAgentTransition, reading with
 * agent_transition_from_json and writing with agent_transition_to_json.
 */
#include "records/agent_work.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<chat::StoredAgentTransition>(
      data, size, [](std::string_view s) { return chat::agent_transition_from_json(s); },
      [](const chat::StoredAgentTransition& v) { return chat::agent_transition_to_json(v); });
  return 0;
}
