/*
 * Hands the input to chat::fuzz::round_trip with std::optional<AgentReasoning> as value type,
 * reading with agent_reasoning_from_json and writing with agent_reasoning_to_json.
 */
#include "records/agent_work.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chat::fuzz::round_trip<std::optional<chat::AgentReasoning>>(
      data, size, [](std::string_view s) { return chat::agent_reasoning_from_json(s); },
      [](const std::optional<chat::AgentReasoning>& v) {
        return chat::agent_reasoning_to_json(v);
      });
  return 0;
}
