// An agent's work on a message, kept as a "work" map whose parts (transition, reasoning, each
// step) are separate keys written only when they change, so that several writers can update the
// same work and merge. Steps are hidden, never deleted. Older stored forms are still read.
#pragma once

#include <optional>

#include "doc/access.hpp"
#include "records/agent_work.hpp"

namespace chat {

// Brings the message's "work" map in line with `work`, writing only what differs.
void doc_write_agent_work(Document& doc, const ObjId& message, const AgentWork& work);

// The work held by a "work" map; none when its state cannot be read.
std::optional<AgentWork> read_agent_work(const Document& doc, const ObjId& work_map);

// The message's work in either stored form (map, or one JSON text).
std::optional<AgentWork> doc_read_message_work(const Document& doc, const ObjId& message);

}  // namespace chat
