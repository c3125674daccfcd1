// The public read, write, value-tree and debug operations of every chat record, all served by
// the one engine from the descriptions in schemas.hpp.
#include <ostream>

#include "records/schemas.hpp"

namespace chat {

// Writes value's JSON text into out through json::write, using the Schema for T.
template <class T>
void append_json(std::string& out, const T& value) {
  json::write(out, value);
}

template <class T>
nlohmann::ordered_json to_value(const T& value) {
  // Returns the value as an nlohmann::ordered_json tree, which keeps members in insertion order
  // rather than sorting them.
  return json::value_of(value);
}

template <class T>
JsonResult<T> from_json(std::string_view text) {
  // Parses text as a whole document into a T, and reports success or failure through JsonResult
  // instead of throwing here.
  return json::read_document<T>(text);
}

template <class T>
std::string to_debug_string(const T& value) {
  // Starts from an empty string, so the result holds only this value's debug form.
  std::string out;
  json::debug(out, value);
  return out;
}

// These templates are defined only in this file. Other translation units can use them only for the
// types explicitly instantiated through this macro.
#define CHAT_FORMS(T)                                    \
  template void append_json<T>(std::string&, const T&);  \
  template nlohmann::ordered_json to_value<T>(const T&); \
  template JsonResult<T> from_json<T>(std::string_view); \
  template std::string to_debug_string<T>(const T&);

// Record types are streamed by const reference. The stream gets the debug form, not JSON text.
#define CHAT_RECORD(T)                                     \
  CHAT_FORMS(T)                                            \
  std::ostream& operator<<(std::ostream& os, const T& v) { \
    return os << to_debug_string(v);                       \
  }

// Enums are taken by value, and, like records, they are streamed in their debug form, which for
// ReasoningRoute uses the capitalized debug_names.
#define CHAT_ENUM(T)                                \
  CHAT_FORMS(T)                                     \
  std::ostream& operator<<(std::ostream& os, T v) { \
    return os << to_debug_string(v);                \
  }

// Each listed type gets all four forms plus operator<<. A type missing from this list, such as an
// individual union variant, has no instantiated public forms here.
CHAT_ENUM(ChannelKind)
CHAT_ENUM(SpanUnit)
CHAT_RECORD(Attachment)
CHAT_RECORD(Mention)
CHAT_RECORD(Span)
CHAT_RECORD(ResourceRef)
CHAT_RECORD(AgentWorkState)
CHAT_ENUM(ReasoningRoute)
CHAT_RECORD(AgentReasoning)
CHAT_RECORD(AgentStepOutcome)
CHAT_RECORD(AgentStep)
CHAT_RECORD(AgentWork)
CHAT_RECORD(StoredAgentTransition)
CHAT_RECORD(RealtimeMediaFacets)
CHAT_RECORD(RealtimeControlIntent)
CHAT_RECORD(ChatCallContinuation)
CHAT_RECORD(ChatAction)
CHAT_RECORD(ChatOperation)

#undef CHAT_ENUM
#undef CHAT_RECORD
#undef CHAT_FORMS

std::string resource_ref_to_json(const ResourceRef& ref) {
  return to_json(ref);
}

JsonResult<ResourceRef> resource_ref_from_json(std::string_view text) {
  return from_json<ResourceRef>(text);
}

std::string agent_transition_to_json(const StoredAgentTransition& t) {
  return to_json(t);
}

JsonResult<StoredAgentTransition> agent_transition_from_json(std::string_view text) {
  return from_json<StoredAgentTransition>(text);
}

// Writes through json::write directly rather than to_json, because std::optional<AgentReasoning>
// is not among the types instantiated above.
std::string agent_reasoning_to_json(const std::optional<AgentReasoning>& r) {
  std::string out;
  json::write(out, r);
  return out;
}

JsonResult<std::optional<AgentReasoning>> agent_reasoning_from_json(std::string_view text) {
  // Reads the optional wrapper straight from the engine, for the same reason as the writer above.
  return json::read_document<std::optional<AgentReasoning>>(text);
}

std::string agent_outcome_to_json(const AgentStepOutcome& o) {
  return to_json(o);
}

JsonResult<AgentStepOutcome> agent_outcome_from_json(std::string_view text) {
  return from_json<AgentStepOutcome>(text);
}

std::string agent_work_to_json(const AgentWork& w) {
  return to_json(w);
}

JsonResult<AgentWork> agent_work_from_json(std::string_view text) {
  return from_json<AgentWork>(text);
}

void call_continuation_to_json(const ChatCallContinuation& c, std::string& out) {
  // This overload appends to the caller's string, so repeated calls accumulate their output in
  // out.
  append_json(out, c);
}

std::string call_continuation_to_json(const ChatCallContinuation& c) {
  return to_json(c);
}

JsonResult<ChatCallContinuation> call_continuation_from_json(std::span<const std::uint8_t> bytes) {
  // The byte overloads go through from_json_bytes, while the string_view overloads go through
  // from_json. Both return the same JsonResult type.
  return from_json_bytes<ChatCallContinuation>(bytes);
}

JsonResult<ChatCallContinuation> call_continuation_from_json(std::string_view text) {
  return from_json<ChatCallContinuation>(text);
}

std::string chat_action_to_json(const ChatAction& action) {
  return to_json(action);
}

nlohmann::ordered_json chat_action_to_value(const ChatAction& action) {
  // Only ChatAction offers a value-tree accessor among these named wrappers.
  return to_value(action);
}

JsonResult<ChatAction> chat_action_from_json(std::span<const std::uint8_t> bytes) {
  return from_json_bytes<ChatAction>(bytes);
}

JsonResult<ChatAction> chat_action_from_json(std::string_view text) {
  return from_json<ChatAction>(text);
}

std::string chat_operation_to_json(const ChatOperation& op) {
  return to_json(op);
}

JsonResult<ChatOperation> chat_operation_from_json(std::span<const std::uint8_t> bytes) {
  return from_json_bytes<ChatOperation>(bytes);
}

JsonResult<ChatOperation> chat_operation_from_json(std::string_view text) {
  return from_json<ChatOperation>(text);
}

}  // namespace chat
