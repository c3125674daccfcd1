/*
 * Implements typed reads and writes of the workspace document on top of the store's get, put and
 * text calls. Each read fetches the value at one key or index and checks that it is an object of
 * the wanted kind or a scalar of the wanted alternative. Anything else gives the empty result. The
 * ensure_* functions first try such a read and create a new object only when it fails, aborting
 * through doc_fatal if that creation fails. Numeric reads share scalar_to_int, which folds each
 * scalar alternative into an int64. Writes discard the store's result.
 */
#include "doc/access.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

namespace chat {

namespace {

using automerge::ObjectRef;
using automerge::ObjType;
using automerge::ScalarValue;
using automerge::Value;

// Shared by the get_* object readers and by ensure_object. A missing key, a scalar, or an object
// of another type all give none, so callers cannot tell those cases apart.
std::optional<ObjId> get_object(const Document& doc, const ObjId& parent, std::string_view key,
                                ObjType type) {
  std::optional<Value> v = doc.get(parent, key);
  if (!v) return std::nullopt;
  const ObjectRef* obj = automerge::as_object(*v);
  if (obj == nullptr || obj->type != type) return std::nullopt;
  return obj->id;
}

ObjId ensure_object(Document& doc, const ObjId& parent, std::string_view key, ObjType type,
                    std::string_view what) {
  // An object of the right kind is reused so it keeps its content; only when this gives none does
  // put_object write a new empty one over whatever the key held. `what` only labels the fatal
  // message, as in "put map: <error>".
  if (auto existing = get_object(doc, parent, key, type)) return *existing;
  auto made = doc.put_object(parent, key, type);
  if (!made) doc_fatal(what, made.error());
  return *made;
}

// Converting a double outside int64's range to an integer is undefined, so the bounds are checked
// first. 2^63 is exactly representable and one past the maximum, hence >=, and -2^63 is the
// minimum itself. For example, 1e19 gives INT64_MAX, -3.7 gives -3 and NaN gives 0.
std::int64_t float_to_int(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::int64_t scalar_to_int(const ScalarValue& s) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Values above INT64_MAX wrap to negatives: 2^64-1 reads as -1.
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return float_to_int(x);
        } else if constexpr (std::is_same_v<T, automerge::Counter>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, automerge::Timestamp>) {
          return x.millis;
        } else {
          // Every other alternative, strings and bools among them, reads as 0.
          return 0;
        }
      },
      s);
}

}  // namespace

// %.*s with an explicit length is used because a string_view need not end in a NUL. The output is
// flushed before abort, which skips normal cleanup.
void doc_fatal(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  std::abort();
}

ObjId ensure_map(Document& doc, const ObjId& parent, std::string_view key) {
  return ensure_object(doc, parent, key, ObjType::Map, "put map");
}
ObjId ensure_list(Document& doc, const ObjId& parent, std::string_view key) {
  return ensure_object(doc, parent, key, ObjType::List, "put list");
}
ObjId ensure_text(Document& doc, const ObjId& parent, std::string_view key) {
  return ensure_object(doc, parent, key, ObjType::Text, "put text");
}

std::optional<ObjId> get_map(const Document& doc, const ObjId& parent, std::string_view key) {
  return get_object(doc, parent, key, ObjType::Map);
}
std::optional<ObjId> get_list(const Document& doc, const ObjId& parent, std::string_view key) {
  return get_object(doc, parent, key, ObjType::List);
}
std::optional<ObjId> get_text(const Document& doc, const ObjId& parent, std::string_view key) {
  return get_object(doc, parent, key, ObjType::Text);
}

// Only a string scalar counts. A number or a text object at the key gives the empty string; text
// objects need get_text_string.
std::string get_string(const Document& doc, const ObjId& parent, std::string_view key) {
  std::optional<Value> v = doc.get(parent, key);
  if (!v) return {};
  const ScalarValue* s = automerge::as_scalar(*v);
  if (s == nullptr) return {};
  if (const std::string* str = std::get_if<std::string>(s)) return *str;
  return {};
}

std::int64_t get_int(const Document& doc, const ObjId& parent, std::string_view key) {
  std::optional<Value> v = doc.get(parent, key);
  if (!v) return 0;
  const ScalarValue* s = automerge::as_scalar(*v);
  return s == nullptr ? 0 : scalar_to_int(*s);
}

// Only a stored bool that is true gives true. An integer 1 or the string "true" reads as false.
bool get_bool(const Document& doc, const ObjId& parent, std::string_view key) {
  std::optional<Value> v = doc.get(parent, key);
  if (!v) return false;
  const ScalarValue* s = automerge::as_scalar(*v);
  if (s == nullptr) return false;
  const bool* b = std::get_if<bool>(s);
  return b != nullptr && *b;
}

std::string get_text_string(const Document& doc, const ObjId& parent, std::string_view key) {
  auto text = get_text(doc, parent, key);
  return text ? text_content(doc, *text) : std::string();
}

std::optional<ScalarValue> get_scalar(const Document& doc, const ObjId& parent,
                                      std::string_view key) {
  std::optional<Value> v = doc.get(parent, key);
  if (!v) return std::nullopt;
  const ScalarValue* s = automerge::as_scalar(*v);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// The same checks as get_object, but addressed by list index instead of map key.
std::optional<ObjId> get_map_at(const Document& doc, const ObjId& list, std::size_t index) {
  std::optional<Value> v = doc.get(list, index);
  if (!v) return std::nullopt;
  const ObjectRef* obj = automerge::as_object(*v);
  if (obj == nullptr || obj->type != ObjType::Map) return std::nullopt;
  return obj->id;
}

// A failed doc.text, as for an object that is not text, gives the empty string.
std::string text_content(const Document& doc, const ObjId& text) {
  auto content = doc.text(text);
  return content ? std::move(*content) : std::string();
}

// Exactly eight bytes, each '0' to '9'. "00000042" matches; "0000042" and "0000004a" do not.
bool is_legacy_step_key(std::string_view key) {
  if (key.size() != 8) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The store's result is cast away, so a failed write keeps the old value and is not reported.
void put_string(Document& doc, const ObjId& obj, std::string_view key, std::string_view value) {
  (void)doc.put(obj, key, ScalarValue(std::string(value)));
}
void put_int(Document& doc, const ObjId& obj, std::string_view key, std::int64_t value) {
  (void)doc.put(obj, key, ScalarValue(value));
}
void put_bool(Document& doc, const ObjId& obj, std::string_view key, bool value) {
  (void)doc.put(obj, key, ScalarValue(value));
}
void delete_key(Document& doc, const ObjId& obj, std::string_view key) {
  (void)doc.delete_key(obj, key);
}

}  // namespace chat
