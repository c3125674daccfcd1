/*
 * Reads and writes an agent's work on a message. Reading prefers the current form: a JSON
 * "transition" string, a JSON "reasoning" string, and a "trace" map of step maps. It falls back to
 * what older clients stored, such as a "state" map with an int "since", a "reasoning" map,
 * plain-word outcomes, eight-digit step keys, or the whole work as one JSON string. Writing first
 * reads what is stored, then puts only the keys whose value differs. Steps are marked present or
 * hidden and never removed.
 */
#include "doc/agent_work.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace chat {

namespace {

// The state stored by older clients: a "state" map with "kind" and payload strings.
std::optional<AgentWorkState> read_legacy_state(const Document& doc, const ObjId& state) {
  // A missing or unknown kind gives none, which makes read_agent_work fail for the whole work.
  const std::string kind = get_string(doc, state, "kind");
  if (kind == "taken") return AgentWorkState{AgentWorkState::Taken{}};
  if (kind == "waiting")
    return AgentWorkState{AgentWorkState::Waiting{get_string(doc, state, "app")}};
  if (kind == "doing") {
    return AgentWorkState{
        AgentWorkState::Doing{get_string(doc, state, "did"), get_string(doc, state, "about")}};
  }
  if (kind == "done") return AgentWorkState{AgentWorkState::Done{get_string(doc, state, "did")}};
  if (kind == "refused") return AgentWorkState{AgentWorkState::Refused{}};
  return std::nullopt;
}

std::optional<AgentReasoning> read_reasoning(const Document& doc, const ObjId& work) {
  // A map under "reasoning" is the older form and is taken instead of the JSON string. When its
  // "present" is false or its route is neither "model" nor "floor", there is no reasoning.
  if (auto legacy = get_map(doc, work, "reasoning")) {
    if (!get_bool(doc, *legacy, "present")) return std::nullopt;
    const std::string route = get_string(doc, *legacy, "route");
    AgentReasoning r;
    if (route == "model") {
      r.route = ReasoningRoute::Model;
    } else if (route == "floor") {
      r.route = ReasoningRoute::Floor;
    } else {
      return std::nullopt;
    }
    r.why = get_string(doc, *legacy, "why");
    return r;
  }
  // Otherwise the key holds JSON; a value that does not parse gives none.
  auto parsed = agent_reasoning_from_json(get_string(doc, work, "reasoning"));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<AgentStepOutcome> read_outcome(const Document& doc, const ObjId& step) {
  const std::string text = get_string(doc, step, "outcome");
  // The JSON form is tried first. The plain words are checked only when it does not parse, and a
  // refusal then takes its reason from a separate "why" key.
  if (auto parsed = agent_outcome_from_json(text)) return std::move(*parsed);
  // Older clients stored a plain word.
  if (text == "asked") return AgentStepOutcome{AgentStepOutcome::Asked{}};
  if (text == "applied") return AgentStepOutcome{AgentStepOutcome::Applied{}};
  if (text == "no_change") return AgentStepOutcome{AgentStepOutcome::NoChange{}};
  if (text == "refused") {
    return AgentStepOutcome{AgentStepOutcome::Refused{get_string(doc, step, "why")}};
  }
  return std::nullopt;
}

// Steps not marked present, hidden legacy ones included, and steps whose outcome cannot be read
// are left out. A negative stored sequence is clamped to 0. A legacy key gets a prefix: "00000042"
// becomes id "legacy_step_00000042".
std::vector<AgentStep> read_trace(const Document& doc, const ObjId& work) {
  std::vector<AgentStep> steps;
  auto trace = get_map(doc, work, "trace");
  if (!trace) return steps;
  for (const std::string& key : doc.keys(*trace)) {
    auto step = get_map(doc, *trace, key);
    if (!step || !get_bool(doc, *step, "present")) continue;
    auto outcome = read_outcome(doc, *step);
    if (!outcome) continue;
    steps.push_back(AgentStep{
        .id = is_legacy_step_key(key) ? "legacy_step_" + key : key,
        .sequence =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, get_int(doc, *step, "sequence"))),
        .resource = get_string(doc, *step, "resource"),
        .label = get_string(doc, *step, "label"),
        .outcome = std::move(*outcome),
    });
  }
  // Orders by sequence, with ties broken by id, so the result does not depend on the order the
  // store yields keys.
  std::sort(steps.begin(), steps.end(), [](const AgentStep& a, const AgentStep& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.id < b.id;
  });
  return steps;
}

}  // namespace

// A parsable "transition" supplies state and since together. Otherwise the legacy state map must
// read, or there is no work; "since" then comes from its own int key. Reasoning and trace never
// make the read fail.
std::optional<AgentWork> read_agent_work(const Document& doc, const ObjId& work_map) {
  AgentWork work;
  if (auto t = agent_transition_from_json(get_string(doc, work_map, "transition"))) {
    work.state = std::move(t->state);
    work.since = t->since;
  } else {
    auto state_map = get_map(doc, work_map, "state");
    if (!state_map) return std::nullopt;
    auto state = read_legacy_state(doc, *state_map);
    if (!state) return std::nullopt;
    work.state = std::move(*state);
    work.since = get_int(doc, work_map, "since");
  }
  work.reasoning = read_reasoning(doc, work_map);
  work.trace = read_trace(doc, work_map);
  return work;
}

std::optional<AgentWork> doc_read_message_work(const Document& doc, const ObjId& message) {
  // One look-up decides between the map, the older JSON text and nothing.
  std::optional<automerge::Value> value = doc.get(message, "work");
  if (!value) return std::nullopt;
  if (const automerge::ObjectRef* obj = automerge::as_object(*value)) {
    // A list or text object under "work" is not work.
    if (obj->type != automerge::ObjType::Map) return std::nullopt;
    return read_agent_work(doc, obj->id);
  }
  // After the object branch the value is a scalar; it must be a non-empty string holding the whole
  // work as JSON.
  const std::string* text = std::get_if<std::string>(automerge::as_scalar(*value));
  if (text == nullptr || text->empty()) return std::nullopt;
  auto parsed = agent_work_from_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void doc_write_agent_work(Document& doc, const ObjId& message, const AgentWork& work) {
  std::optional<AgentWork> current;
  // Only a map counts as stored work. A message whose "work" is the older JSON string is treated
  // as having none: every part is written, and ensure_map replaces the string with a map.
  if (auto existing = get_map(doc, message, "work")) current = read_agent_work(doc, *existing);

  const ObjId work_map = ensure_map(doc, message, "work");

  // State and since are compared separately but are stored together as one transition string.
  if (!current || current->since != work.since || current->state != work.state) {
    put_string(doc, work_map, "transition",
               agent_transition_to_json(StoredAgentTransition{work.state, work.since}));
  }
  if (!current || current->reasoning != work.reasoning) {
    put_string(doc, work_map, "reasoning", agent_reasoning_to_json(work.reasoning));
  }

  const ObjId trace = ensure_map(doc, work_map, "trace");
  // The string_views point into current->trace, which lives until the function returns.
  std::map<std::string_view, const AgentStep*> current_steps;
  if (current) {
    for (const AgentStep& s : current->trace) current_steps.emplace(s.id, &s);
  }

  for (const AgentStep& step : work.trace) {
    // The id is the step's key in the trace map, so a step without one cannot be stored.
    if (step.id.empty()) continue;
    auto found = current_steps.find(step.id);
    const AgentStep* old = found == current_steps.end() ? nullptr : found->second;
    if (old != nullptr && *old == step) continue;

    // Checked before ensure_map, which would create the map and hide whether it was new.
    const bool existed = get_map(doc, trace, step.id).has_value();
    const ObjId step_map = ensure_map(doc, trace, step.id);
    // Put for every changed step, which also shows again a step of that id that was hidden.
    put_bool(doc, step_map, "present", true);
    if (!existed) {
      // A step keeps the sequence, resource and label it was first written with.
      put_int(doc, step_map, "sequence", static_cast<std::int64_t>(step.sequence));
      put_string(doc, step_map, "resource", step.resource);
      put_string(doc, step_map, "label", step.label);
    }
    if (old == nullptr || old->outcome != step.outcome) {
      put_string(doc, step_map, "outcome", agent_outcome_to_json(step.outcome));
    }
  }

  // Steps of older clients are hidden by the first write in the current form.
  for (const std::string& key : doc.keys(trace)) {
    // Steps read from legacy keys carry "legacy_step_" ids, so writing them back above creates
    // current-form keys; this loop then hides the eight-digit originals.
    if (!is_legacy_step_key(key)) continue;
    auto step_map = get_map(doc, trace, key);
    if (!step_map) continue;
    // Comparing with the stored scalar skips keys that are already hidden; a missing or non-bool
    // "present" is also set to false.
    if (get_scalar(doc, *step_map, "present") != automerge::ScalarValue(false)) {
      put_bool(doc, *step_map, "present", false);
    }
  }
}

}  // namespace chat
