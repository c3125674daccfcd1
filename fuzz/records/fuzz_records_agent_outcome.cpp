/*
 * Hands the input to chat::fuzz::round_trip for AgentStepOutcome, reading with
 * agent_outcome_from_json and writing with agent_outcome_to_json.
 */
#include "records/agent_work.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<chat::AgentStepOutcome>(
      data, size, [](std::string_view s) { return chat::agent_outcome_from_json(s); },
      [](const chat::AgentStepOutcome& v) { return chat::agent_outcome_to_json(v); });
  return 0;
}
