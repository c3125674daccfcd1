// Value types of the Automerge-format document store: actors, object ids, scalars, change hashes.
#pragma once

#include <array>
#include <cstddef>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace automerge {

// Raw bytes: file contents, change chunks, the bytes scalar.
using Bytes = std::vector<std::uint8_t>;

// An actor: any byte string (16 random bytes by default). Ordered bytewise, shorter prefix first.
class ActorId {
 public:
  ActorId() = default;
  explicit ActorId(Bytes bytes) : bytes_(std::move(bytes)) {}
  // 16 bytes from a cryptographically seeded random source.
  static ActorId random();
  // Parses lowercase or uppercase hex; nullopt on odd length or a non-hex digit.
  static std::optional<ActorId> from_hex(std::string_view hex);

  const Bytes& bytes() const { return bytes_; }
  std::string hex() const;

  friend bool operator==(const ActorId&, const ActorId&) = default;
  friend std::strong_ordering operator<=>(const ActorId& a, const ActorId& b) {
    return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.end(),
                                                  b.bytes_.begin(), b.bytes_.end());
  }

 private:
  Bytes bytes_;
};

// The SHA-256 hash of a change chunk. Ordered bytewise (the order of heads).
struct ChangeHash {
  std::array<std::uint8_t, 32> bytes{};

  std::string hex() const;
  // Exactly 64 hex digits; nullopt otherwise.
  static std::optional<ChangeHash> from_hex(std::string_view hex);

  friend bool operator==(const ChangeHash&, const ChangeHash&) = default;
  friend auto operator<=>(const ChangeHash&, const ChangeHash&) = default;
};

// Identifies an object: the root map (counter 0, empty actor) or the id of the op that made it.
// A handle stays valid in a document for as long as the object exists there; the same id names
// the same object in every replica that has the creating change.
struct ObjId {
  std::uint64_t counter = 0;
  ActorId actor;

  bool is_root() const { return counter == 0; }
  // "_root" or "counter@actorhex", as the reference shows object ids.
  std::string to_string() const;

  friend bool operator==(const ObjId&, const ObjId&) = default;
};

// The root map of every document.
inline const ObjId ROOT{};

enum class ObjType { Map, List, Text };

// Scalar kinds besides the plain C++ ones. Distinct types keep the variant unambiguous.
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
// Milliseconds since the Unix epoch.
struct Timestamp {
  std::int64_t millis = 0;
  friend bool operator==(Timestamp, Timestamp) = default;
};
// A counter. On put, `value` is the initial value; on read, the current value (initial plus every
// increment applied).
struct Counter {
  std::int64_t value = 0;
  friend bool operator==(Counter, Counter) = default;
};
// A value of a type code this store does not know (10..15), kept so it round-trips unchanged.
struct UnknownScalar {
  std::uint8_t type_code = 0;
  Bytes bytes;
  friend bool operator==(const UnknownScalar&, const UnknownScalar&) = default;
};

// null, bool, int (i64), uint (u64), f64, str (UTF-8), bytes, timestamp, counter, unknown.
using ScalarValue = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string,
                                 Bytes, Timestamp, Counter, UnknownScalar>;

// A nested object at a key or index.
struct ObjectRef {
  ObjType type = ObjType::Map;
  ObjId id;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// What a key or list slot holds: an object or a scalar.
using Value = std::variant<ObjectRef, ScalarValue>;

inline bool is_object(const Value& v) {
  return std::holds_alternative<ObjectRef>(v);
}
inline const ObjectRef* as_object(const Value& v) {
  return std::get_if<ObjectRef>(&v);
}
inline const ScalarValue* as_scalar(const Value& v) {
  return std::get_if<ScalarValue>(&v);
}

// How much a load may take on the strength of what the data claims. Real documents stay far
// inside these; they stop small crafted inputs from demanding huge tables.
struct LoadLimits {
  // Memory the decoded data may need (inflated columns plus a lower bound per row claimed).
  std::size_t max_memory = std::size_t{4} << 30;
  // Rows a chunk may claim per byte of its (inflated) data: run-length columns describe many
  // rows in a few bytes, but every row of a real document leaves some bytes somewhere.
  std::size_t rows_per_byte = 1024;
  // Bytes a batch of change chunks may inflate to, all of them together (Document::decode_changes;
  // a document's columns are bounded by max_memory alone).
  std::size_t max_inflated = SIZE_MAX;
};

// Where a value sits: a map key or a list/text index.
using Prop = std::variant<std::string, std::size_t>;

// One of several concurrent values at a key or slot, with the id of the op that wrote it.
struct ValueWithId {
  Value value;
  ObjId op_id;  // the writing op's id (counter@actor), in the same form as object ids
};

}  // namespace automerge
