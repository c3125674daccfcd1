// A typed JSON view of a document, in the shape the reference checker prints: heads, actors,
// numChanges, numOps, "value" (every value tagged with its type, conflicts listed) and "plain"
// (JSON-ified content). Used by am-dump and by the interop tests.
#pragma once

#include <expected>
#include <string>

#include "automerge/document.hpp"

namespace automerge {

// Pretty-printed (two-space indent) JSON with the key order JavaScript gives object keys. Fails
// only for objects nested more than 256 deep.
std::expected<std::string, std::string> describe_json(Document& doc);

}  // namespace automerge
