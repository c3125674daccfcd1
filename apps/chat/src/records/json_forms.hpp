#pragma once
// The JSON forms shared by every chat record: the reader's error value and the generic read, write,
// value-tree and debug operations. Each record type is described once (its fields, defaults and
// names) in the implementation; these templates are instantiated there for every record type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace chat {

// A failed read: the message and where in the input it was found. Lines and columns count from 1;
// a column counts bytes from the start of its line.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C".
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const JsonError& e);

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Appends the compact JSON text of a record to `out`.
template <class T>
void append_json(std::string& out, const T& value);

// The compact JSON text of a record.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// An in-memory JSON value with the same shape, member order and values as the text form
// (include <nlohmann/json.hpp> to use it).
template <class T>
nlohmann::ordered_json to_value(const T& value);

// Reads one whole JSON text into a record. The byte form takes untrusted bytes; both refuse
// strings that are not valid UTF-8.
template <class T>
JsonResult<T> from_json(std::string_view text);

template <class T>
JsonResult<T> from_json_bytes(std::span<const std::uint8_t> bytes) {
  return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// "Name { field: value, ... }", variant names for unions, for logs and test output.
template <class T>
std::string to_debug_string(const T& value);

}  // namespace chat
