#pragma once
// An agent's work on a message: its state and since when, why it took its route, and its steps.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json_forms.hpp"

namespace chat {

namespace agent_work_state {

struct Taken {
  bool operator==(const Taken&) const = default;
};
struct Waiting {
  std::string app;
  bool operator==(const Waiting&) const = default;
};
struct Doing {
  std::string did;
  std::string about;
  bool operator==(const Doing&) const = default;
};
struct Done {
  std::string did;
  bool operator==(const Done&) const = default;
};
struct Refused {
  bool operator==(const Refused&) const = default;
};

}  // namespace agent_work_state

// Written internally tagged under "state": {"state":"doing","did":..,"about":..}.
struct AgentWorkState {
  using Taken = agent_work_state::Taken;
  using Waiting = agent_work_state::Waiting;
  using Doing = agent_work_state::Doing;
  using Done = agent_work_state::Done;
  using Refused = agent_work_state::Refused;

  std::variant<Taken, Waiting, Doing, Done, Refused> value;
  bool operator==(const AgentWorkState&) const = default;
};

enum class ReasoningRoute : std::uint8_t { Model, Floor };

struct AgentReasoning {
  ReasoningRoute route = ReasoningRoute::Model;
  std::string why;
  bool operator==(const AgentReasoning&) const = default;
};

namespace agent_step_outcome {

struct Asked {
  bool operator==(const Asked&) const = default;
};
struct Applied {
  bool operator==(const Applied&) const = default;
};
struct NoChange {
  bool operator==(const NoChange&) const = default;
};
struct Refused {
  std::string why;
  bool operator==(const Refused&) const = default;
};

}  // namespace agent_step_outcome

// Written internally tagged under "outcome".
struct AgentStepOutcome {
  using Asked = agent_step_outcome::Asked;
  using Applied = agent_step_outcome::Applied;
  using NoChange = agent_step_outcome::NoChange;
  using Refused = agent_step_outcome::Refused;

  std::variant<Asked, Applied, NoChange, Refused> value;
  bool operator==(const AgentStepOutcome&) const = default;
};

struct AgentStep {
  std::string id;              // left out of the JSON when empty
  std::uint64_t sequence = 0;  // left out of the JSON when 0
  std::string resource;
  std::string label;
  AgentStepOutcome outcome;
  bool operator==(const AgentStep&) const = default;
};

struct AgentWork {
  AgentWorkState state;
  std::int64_t since = 0;
  std::optional<AgentReasoning> reasoning;  // left out of the JSON when none
  std::vector<AgentStep> trace;             // left out of the JSON when empty
  bool operator==(const AgentWork&) const = default;
};

// The state of a work with its time, as the document stores it.
struct StoredAgentTransition {
  AgentWorkState state;
  std::int64_t since = 0;
  bool operator==(const StoredAgentTransition&) const = default;
};

std::string agent_transition_to_json(const StoredAgentTransition& t);
JsonResult<StoredAgentTransition> agent_transition_from_json(std::string_view text);

// null for none.
std::string agent_reasoning_to_json(const std::optional<AgentReasoning>& r);
JsonResult<std::optional<AgentReasoning>> agent_reasoning_from_json(std::string_view text);

std::string agent_outcome_to_json(const AgentStepOutcome& o);
JsonResult<AgentStepOutcome> agent_outcome_from_json(std::string_view text);

std::string agent_work_to_json(const AgentWork& w);
JsonResult<AgentWork> agent_work_from_json(std::string_view text);

std::ostream& operator<<(std::ostream& os, const AgentWorkState& v);
std::ostream& operator<<(std::ostream& os, ReasoningRoute v);
std::ostream& operator<<(std::ostream& os, const AgentReasoning& v);
std::ostream& operator<<(std::ostream& os, const AgentStepOutcome& v);
std::ostream& operator<<(std::ostream& os, const AgentStep& v);
std::ostream& operator<<(std::ostream& os, const AgentWork& v);
std::ostream& operator<<(std::ostream& os, const StoredAgentTransition& v);

}  // namespace chat
