// Typed access to the workspace document. Every read and every creation of a nested object goes
// through these: reads never fail (missing, wrongly typed or unreadable values give the empty
// result), and a failed creation of a nested object stops the program, because it can only
// happen when the program handed the store a broken handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automerge/document.hpp"

namespace chat {

using automerge::Document;
using automerge::ObjId;
using automerge::ROOT;

// Prints "<what>: <store error>" to standard error and aborts.
[[noreturn]] void doc_fatal(std::string_view what, std::string_view error);

// The nested object at `key`: an existing object of the wanted kind stays; anything else there
// (nothing, a scalar, another kind of object) is replaced by a new empty one.
ObjId ensure_map(Document& doc, const ObjId& parent, std::string_view key);
ObjId ensure_list(Document& doc, const ObjId& parent, std::string_view key);
ObjId ensure_text(Document& doc, const ObjId& parent, std::string_view key);

std::optional<ObjId> get_map(const Document& doc, const ObjId& parent, std::string_view key);
std::optional<ObjId> get_list(const Document& doc, const ObjId& parent, std::string_view key);
std::optional<ObjId> get_text(const Document& doc, const ObjId& parent, std::string_view key);
std::string get_string(const Document& doc, const ObjId& parent, std::string_view key);
// Integers as themselves (unsigned ones bit-cast), floats truncated toward zero and saturated
// (NaN is 0), counters and timestamps as their number; anything else 0.
std::int64_t get_int(const Document& doc, const ObjId& parent, std::string_view key);
bool get_bool(const Document& doc, const ObjId& parent, std::string_view key);
// The content of a text object; the empty string for anything else, a string scalar included.
std::string get_text_string(const Document& doc, const ObjId& parent, std::string_view key);

// The scalar at a map key; none for an object or nothing.
std::optional<automerge::ScalarValue> get_scalar(const Document& doc, const ObjId& parent,
                                                 std::string_view key);

// The map at a list index, or none for any other element.
std::optional<ObjId> get_map_at(const Document& doc, const ObjId& list, std::size_t index);

// The content of the text object `text`; empty when it is not one.
std::string text_content(const Document& doc, const ObjId& text);

// Eight ASCII digits: the key form of agent steps written by older clients.
bool is_legacy_step_key(std::string_view key);

// Scalar writes and deletes: a store error leaves the old value and is otherwise ignored.
void put_string(Document& doc, const ObjId& obj, std::string_view key, std::string_view value);
void put_int(Document& doc, const ObjId& obj, std::string_view key, std::int64_t value);
void put_bool(Document& doc, const ObjId& obj, std::string_view key, bool value);
void delete_key(Document& doc, const ObjId& obj, std::string_view key);

}  // namespace chat
