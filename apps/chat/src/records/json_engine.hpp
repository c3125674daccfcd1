/*
 * Turns each record's compile-time field description into constant tables for each type: keys,
 * presence rules, member readers, and variant names or tags. These tables are walked with the
 * Reader. read() picks a path by type, trying strings, booleans, integers, optionals and vectors
 * first and then the schema's Kind. Each step returns false after recording an error in the
 * Reader, and read_document adds finish() and turns that error into the JsonResult. Pointers into
 * the input text mark where errors are reported, and the internally tagged reader also seeks back
 * to them. write, value_of and debug unfold the same field tuples with std::apply, so one schema
 * change alters every form together.
 */
#pragma once
// The one engine behind every chat record's JSON form. A record describes itself once in a
// `Schema<T>` specialisation (kind, names, fields with their presence rules); the templates below
// read, write, build value trees and render debug text from that description.
//
// Kinds:
//  - Struct: an object of its fields in declaration order; read from an object (members in any
//    order) or from an array (fields by position).
//  - ExternalUnion: {"Variant":{fields}}; the alternatives of `value` are Struct schemas.
//  - InternalUnion: {"<tag key>":"<tag>", payload fields...}, read in two passes.
//  - UnitEnum: "Name", or {"Name":null} when read.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_reader.hpp"

namespace chat::json {

// Any type not caught by the built-in branches of read, write, value_of and debug must have a
// Schema whose kind selects one of these four paths.
enum class Kind { Struct, ExternalUnion, InternalUnion, UnitEnum };

// Only Required fields fail an object that lacks them; in the array form a short array is accepted
// only when every missing trailing field is Default.
enum class Presence : std::uint8_t {
  Required,  // must be present in both forms
  Optional,  // none when absent from an object; its array position is still required
  Default,   // default value when absent, in both forms
};

template <class C, class M>
struct Field {
  std::string_view key;
  // The member the field reads into and writes from; the order of Field values in
  // Schema<T>::fields fixes both the array positions and the order of written keys.
  M C::*member;
  Presence presence;
  bool omit_empty;  // the writer leaves the member out when it is empty, none or 0
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m) {
  return {key, m, Presence::Required, false};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*m) {
  return {key, m, Presence::Optional, false};
}
// Only this helper can set omit_empty, so any member the writer may leave out is one the reader
// restores to its default when absent.
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*m, bool omit_empty = false) {
  return {key, m, Presence::Default, omit_empty};
}

template <class T>
struct Schema;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Schema<T>::fields must be a tuple of Field values; its size bounds every per-field loop and
// table.
template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Schema<T>::fields)>>;

// A union record keeps its std::variant in a member named value.
template <class T>
using alternatives_of = decltype(T::value);

// --- messages --------------------------------------------------------------------------------

std::string quoted_list(const std::string_view* names, std::size_t n);
// "struct Span with 3 elements"
std::string length_text(std::string_view expected, std::size_t n);
// "unknown variant `x`, expected one of `A`, `B`"
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n);

// Only these three widths are supported, and any other integer member fails to compile; the names
// appear in errors such as "expected u32".
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    static_assert(sizeof(T) == 0, "unsupported integer width");
}

// --- reading ---------------------------------------------------------------------------------

template <class T>
bool read(Reader& r, T& out);

bool read_string(Reader& r, std::string& out);
bool read_bool(Reader& r, bool& out);
bool read_integer(Reader& r, std::uint64_t max, bool is_signed, std::string_view type_name,
                  std::uint64_t& magnitude, bool& negative);

template <class T>
bool read_int(Reader& r, T& out) {
  std::uint64_t mag;
  bool neg;
  if (!read_integer(r, static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                    std::is_signed_v<T>, int_name<T>(), mag, neg))
    return false;
  if constexpr (std::is_signed_v<T>) {
    // 0 - mag wraps in unsigned arithmetic and the cast back is modular, so magnitude 5 gives -5
    // and magnitude 2^63 gives the lowest i64.
    out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  } else {
    out = static_cast<T>(mag);
  }
  return true;
}

// Table of per-field readers, built from the schema's field tuple.
template <class T, std::size_t I>
bool read_field(Reader& r, T& obj) {
  // The field is chosen at compile time, so each instantiation reads straight into one member
  // through read of that member's own type.
  constexpr auto f = std::get<I>(Schema<T>::fields);
  return read(r, obj.*(f.member));
}

// keys, presence and readers share one index, the field's position in the schema tuple, which is
// also its array position and its bit in the seen masks.
template <class T>
struct FieldTable {
  static constexpr std::size_t n = field_count<T>;
  using Fn = bool (*)(Reader&, T&);

  template <std::size_t... I>
  static constexpr auto make_keys(std::index_sequence<I...>) {
    return std::array<std::string_view, n>{std::get<I>(Schema<T>::fields).key...};
  }
  template <std::size_t... I>
  static constexpr auto make_presence(std::index_sequence<I...>) {
    return std::array<Presence, n>{std::get<I>(Schema<T>::fields).presence...};
  }
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<Fn, n>{&read_field<T, I>...};
  }
  static constexpr auto keys = make_keys(std::make_index_sequence<n>{});
  static constexpr auto presence = make_presence(std::make_index_sequence<n>{});
  static constexpr auto readers = make_readers(std::make_index_sequence<n>{});

  // Linear search that returns -1 for a key the schema does not list; if keys repeat, the first
  // match wins.
  static int find(std::string_view key) {
    for (std::size_t i = 0; i < n; ++i)
      if (keys[i] == key) return static_cast<int>(i);
    return -1;
  }
};

bool fail_duplicate(Reader& r, const char* at, std::string_view key);
bool fail_missing(Reader& r, const char* at, std::string_view key);
bool fail_unknown_field(Reader& r, const char* at, std::string_view key,
                        const std::string_view* keys, std::size_t n);
bool fail_length(Reader& r, const char* at, std::size_t count, std::string_view expected,
                 std::size_t fields);
bool fail_seq_length(Reader& r, const char* at, std::size_t count, std::size_t expected);

// After an object: the first field not seen that is required fails the read.
template <class T>
bool check_missing(Reader& r, std::uint64_t seen, const char* close_at) {
  using Tab = FieldTable<T>;
  // Bit i of seen stands for field i, and Optional and Default fields may be absent. Example: with
  // seen 0b10 and field 0 Required, the read fails with "missing field `<key 0>`" at close_at,
  // where the object closed.
  for (std::size_t i = 0; i < Tab::n; ++i) {
    if (!(seen & (1ULL << i)) && Tab::presence[i] == Presence::Required)
      return fail_missing(r, close_at, Tab::keys[i]);
  }
  return true;
}

// A record (or a struct variant's payload) in the object or the array form.
template <class T>
bool read_struct(Reader& r, T& out) {
  using S = Schema<T>;
  using Tab = FieldTable<T>;
  // The seen mask is a single 64-bit word with one bit per field.
  static_assert(Tab::n <= 64);
  int c = r.peek();
  const char* close_at = nullptr;
  if (c == '{') {
    if (!r.enter()) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    const char* key_at = nullptr;
    for (bool first = true;; first = false) {
      auto st = r.next_member(first, key, key_at, close_at);
      if (st == Reader::Step::End) break;
      if (st == Reader::Step::Error) return false;
      int i = Tab::find(key);
      if (i < 0) {
        // Schemas that set deny_unknown reject a stray key at its own position; the others skip
        // its whole value and go on.
        if constexpr (S::deny_unknown) {
          return fail_unknown_field(r, key_at, key, Tab::keys.data(), Tab::n);
        } else {
          if (!r.skip_value()) return false;
          continue;
        }
      }
      // A repeated key fails at its second occurrence, even when the first value read correctly.
      if (seen & (1ULL << i)) return fail_duplicate(r, key_at, key);
      seen |= 1ULL << i;
      // Fields are read straight into out, so members read before a later failure stay in the
      // record.
      if (!Tab::readers[static_cast<std::size_t>(i)](r, out)) return false;
    }
    return check_missing<T>(r, seen, close_at);
  }
  if (c == '[') {
    if (!r.enter()) return false;
    std::size_t i = 0;
    for (; i < Tab::n; ++i) {
      auto st = r.next_element(i == 0, close_at);
      if (st == Reader::Step::Error) return false;
      // The array ended early, and the read succeeds only if every remaining field is Default.
      // Example: a three-field record whose third field is Required, given [1,2], fails with
      // "invalid length 2, expected <expected> with 3 elements".
      if (st == Reader::Step::End) {
        for (std::size_t j = i; j < Tab::n; ++j)
          if (Tab::presence[j] != Presence::Default)
            return fail_length(r, close_at, j, S::expected, Tab::n);
        return true;
      }
      if (!Tab::readers[i](r, out)) return false;
    }
    // Every field read: the array must end here.
    std::size_t count = Tab::n;
    const char* extra_at = nullptr;
    for (;;) {
      auto st = r.next_element(count == 0, close_at);
      if (st == Reader::Step::Error) return false;
      if (st == Reader::Step::End) break;
      if (!extra_at) extra_at = r.pos();
      if (!r.skip_value()) return false;
      ++count;
    }
    if (extra_at) return fail_length(r, extra_at, count, S::expected, Tab::n);
    return true;
  }
  // A negative peek means the input has ended.
  if (c < 0) return r.expected_value();
  return r.invalid_type(S::expected);
}

// Alternatives of a union, by index.
template <class U>
struct UnionTable {
  using V = alternatives_of<U>;
  // names come from each alternative's Schema::name in variant order, so the index find returns is
  // the index read_alt emplaces.
  static constexpr std::size_t n = std::variant_size_v<V>;
  using Fn = bool (*)(Reader&, U&);

  template <std::size_t I>
  static bool read_alt(Reader& r, U& u) {
    // emplace replaces whatever alternative u held with a default-constructed one before its
    // payload is read.
    auto& alt = u.value.template emplace<I>();
    return read_struct(r, alt);
  }
  template <std::size_t... I>
  static constexpr auto make_names(std::index_sequence<I...>) {
    return std::array<std::string_view, n>{Schema<std::variant_alternative_t<I, V>>::name...};
  }
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<Fn, n>{&read_alt<I>...};
  }
  static constexpr auto names = make_names(std::make_index_sequence<n>{});
  static constexpr auto readers = make_readers(std::make_index_sequence<n>{});

  static int find(std::string_view name) {
    for (std::size_t i = 0; i < n; ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }
};

// After the single member of an externally tagged object: the object must end.
bool close_single_member(Reader& r);

template <class U>
bool read_external(Reader& r, U& out) {
  using Tab = UnionTable<U>;
  int c = r.peek();
  // A bare string is never accepted. A known name is reported as a unit variant where a struct
  // variant is needed, and any other name as an unknown variant.
  if (c == '"') {
    const char* at = r.pos();
    std::string_view name;
    if (!r.string_view(name)) return false;
    if (Tab::find(name) >= 0)
      return r.fail(at, "invalid type: unit variant, expected struct variant");
    return r.fail(at, unknown_variant(name, Tab::names.data(), Tab::n));
  }
  if (c != '{') {
    if (c < 0) return r.expected_value();
    return r.fail(r.pos(), "expected an object or a string");
  }
  if (!r.enter()) return false;
  c = r.peek();
  // An empty object names no variant and fails here.
  if (c == '}') return r.fail(r.pos(), "expected a variant name");
  if (c < 0) return r.fail(r.pos(), "EOF while parsing an object");
  std::string_view key;
  const char* key_at = nullptr;
  const char* close_at = nullptr;
  // Only the first member is read; close_single_member then rejects a second one with "expected
  // `}`".
  if (r.next_member(true, key, key_at, close_at) != Reader::Step::Item) return false;
  int i = Tab::find(key);
  if (i < 0) return r.fail(key_at, unknown_variant(key, Tab::names.data(), Tab::n));
  if (!Tab::readers[static_cast<std::size_t>(i)](r, out)) return false;
  return close_single_member(r);
}

template <class E>
bool read_unit_enum(Reader& r, E& out) {
  using S = Schema<E>;
  // Enumerators must run from 0 to n-1 in the order of names, because the matched index is cast
  // straight to E.
  constexpr std::size_t n = S::names.size();
  auto find = [](std::string_view name) {
    for (std::size_t i = 0; i < n; ++i)
      if (S::names[i] == name) return static_cast<int>(i);
    return -1;
  };
  int c = r.peek();
  if (c == '"') {
    const char* at = r.pos();
    std::string_view name;
    if (!r.string_view(name)) return false;
    int i = find(name);
    if (i < 0) return r.fail(at, unknown_variant(name, S::names.data(), n));
    out = static_cast<E>(i);
    return true;
  }
  // The object form must hold exactly one known name whose value is the null literal.
  if (c == '{') {
    if (!r.enter()) return false;
    c = r.peek();
    if (c == '}') return r.fail(r.pos(), "expected a variant name");
    std::string_view key;
    const char* key_at = nullptr;
    const char* close_at = nullptr;
    if (r.next_member(true, key, key_at, close_at) != Reader::Step::Item) return false;
    int i = find(key);
    if (i < 0) return r.fail(key_at, unknown_variant(key, S::names.data(), n));
    if (r.peek() != 'n') return r.invalid_type("unit");
    if (!r.literal("null")) return false;
    out = static_cast<E>(i);
    return close_single_member(r);
  }
  if (c < 0) return r.expected_value();
  return r.invalid_type(S::expected);
}

// A member or element kept by the first pass of an internally tagged union.
struct Retained {
  std::string key;  // empty for array elements
  // These point into the input text, so they stay valid only as long as that text; the key is
  // copied into a string of its own.
  const char* key_at = nullptr;
  const char* value_at = nullptr;
};

template <class U>
struct InternalTable {
  using V = alternatives_of<U>;
  static constexpr std::size_t n = std::variant_size_v<V>;
  using Fn = bool (*)(Reader&, U&, const std::vector<Retained>&, bool from_array,
                      const char* close_at);

  // Second pass: the retained members (by key) or elements (by position) are the payload.
  template <std::size_t I>
  static bool read_alt(Reader& r, U& u, const std::vector<Retained>& kept, bool from_array,
                       const char* close_at) {
    using A = std::variant_alternative_t<I, V>;
    // The alternative starts default-constructed, so payload fields that are never read keep their
    // defaults.
    auto& alt = u.value.template emplace<I>();
    using Tab = FieldTable<A>;
    // Unlike read_struct, this array form needs exactly one element per field after the tag, and
    // Default fields cannot be left off. Example: for two fields, ["Tag",1,2,3] fails at the 3
    // with "invalid length 3, expected 2 elements in sequence", and ["Tag",1] fails at the close
    // with length 1.
    if (from_array) {
      if (kept.size() > Tab::n)
        return fail_seq_length(r, kept[Tab::n].value_at, kept.size(), Tab::n);
      if (kept.size() < Tab::n)
        return fail_length(r, close_at, kept.size(), Schema<A>::expected, Tab::n);
      for (std::size_t i = 0; i < Tab::n; ++i) {
        r.seek(kept[i].value_at);
        if (!Tab::readers[i](r, alt)) return false;
      }
      return true;
    }
    std::uint64_t seen = 0;
    for (const auto& m : kept) {
      int i = Tab::find(m.key);
      // Keys the alternative does not know are ignored here, whatever deny_unknown says.
      if (i < 0) continue;
      if (seen & (1ULL << i)) return fail_duplicate(r, m.key_at, m.key);
      seen |= 1ULL << i;
      // Each value is read by seeking back to where the first pass found it.
      r.seek(m.value_at);
      if (!Tab::readers[static_cast<std::size_t>(i)](r, alt)) return false;
    }
    return check_missing<A>(r, seen, close_at);
  }
  template <std::size_t... I>
  static constexpr auto make_tags(std::index_sequence<I...>) {
    return std::array<std::string_view, n>{Schema<std::variant_alternative_t<I, V>>::tag...};
  }
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<Fn, n>{&read_alt<I>...};
  }
  static constexpr auto tags = make_tags(std::make_index_sequence<n>{});
  static constexpr auto readers = make_readers(std::make_index_sequence<n>{});

  static int find(std::string_view tag) {
    for (std::size_t i = 0; i < n; ++i)
      if (tags[i] == tag) return static_cast<int>(i);
    return -1;
  }
};

template <class U>
bool read_tag(Reader& r, int& index) {
  using Tab = InternalTable<U>;
  // The tag must be a string; any other value fails as an invalid "variant identifier".
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  const char* at = r.pos();
  std::string_view tag;
  if (!r.string_view(tag)) return false;
  index = Tab::find(tag);
  if (index < 0) return r.fail(at, unknown_variant(tag, Tab::tags.data(), Tab::n));
  return true;
}

template <class U>
bool read_internal(Reader& r, U& out) {
  using S = Schema<U>;
  using Tab = InternalTable<U>;
  // In an object the tag may come after the payload, so the first pass keeps the position of every
  // other member and skips its value. The alternative is read only once the tag is known.
  std::vector<Retained> kept;
  int index = -1;
  const char* close_at = nullptr;
  bool from_array;
  int c = r.peek();
  if (c == '{') {
    from_array = false;
    if (!r.enter()) return false;
    std::string_view key;
    const char* key_at = nullptr;
    for (bool first = true;; first = false) {
      auto st = r.next_member(first, key, key_at, close_at);
      if (st == Reader::Step::End) break;
      if (st == Reader::Step::Error) return false;
      if (key == S::tag_key) {
        // A second tag member fails as a duplicate field.
        if (index >= 0) return fail_duplicate(r, key_at, key);
        if (!read_tag<U>(r, index)) return false;
        continue;
      }
      kept.push_back(Retained{std::string(key), key_at, r.pos()});
      if (!r.skip_value()) return false;
    }
    if (index < 0) return fail_missing(r, close_at, S::tag_key);
  } else if (c == '[') {
    from_array = true;
    if (!r.enter()) return false;
    for (bool first = true;; first = false) {
      auto st = r.next_element(first, close_at);
      if (st == Reader::Step::End) break;
      if (st == Reader::Step::Error) return false;
      // In the array form the first element is always the tag, and the rest are kept by position.
      if (first) {
        if (!read_tag<U>(r, index)) return false;
        continue;
      }
      kept.push_back(Retained{{}, nullptr, r.pos()});
      if (!r.skip_value()) return false;
    }
    // An empty array carries no tag and fails as missing it.
    if (index < 0) return fail_missing(r, close_at, S::tag_key);
  } else {
    if (c < 0) return r.expected_value();
    return r.invalid_type(S::expected);
  }
  // Second pass over what was kept, at the depth of the container's contents.
  const char* after = r.pos();
  // The first pass has already left the container, so the depth is raised by one while the kept
  // values inside it are read. Then the position and depth are restored to just after the
  // container, whatever the second pass consumed.
  int depth = r.depth();
  r.set_depth(depth + 1);
  bool ok = Tab::readers[static_cast<std::size_t>(index)](r, out, kept, from_array, close_at);
  r.seek(after);
  r.set_depth(depth);
  return ok;
}

template <class T>
bool read(Reader& r, T& out) {
  // bool is tested before the integer branch because std::is_integral_v holds for bool too.
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(r, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(r, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_int(r, out);
  } else if constexpr (is_optional<T>::value) {
    // Only a value starting with n is taken as null; anything else is read as the contained type.
    if (r.peek() == 'n') {
      out.reset();
      return r.literal("null");
    }
    // If the inner read fails, out keeps a partly filled value and the caller sees only false.
    out.emplace();
    return read(r, *out);
  } else if constexpr (is_vector<T>::value) {
    int c = r.peek();
    if (c != '[') {
      if (c < 0) return r.expected_value();
      return r.invalid_type("a sequence");
    }
    if (!r.enter()) return false;
    // Elements are appended as they are read, so a failure leaves those already read in place.
    out.clear();
    const char* close_at;
    for (bool first = true;; first = false) {
      auto st = r.next_element(first, close_at);
      if (st == Reader::Step::End) return true;
      if (st == Reader::Step::Error) return false;
      if (!read(r, out.emplace_back())) return false;
    }
  } else if constexpr (Schema<T>::kind == Kind::Struct) {
    return read_struct(r, out);
  } else if constexpr (Schema<T>::kind == Kind::ExternalUnion) {
    return read_external(r, out);
  } else if constexpr (Schema<T>::kind == Kind::InternalUnion) {
    return read_internal(r, out);
  } else {
    static_assert(Schema<T>::kind == Kind::UnitEnum);
    return read_unit_enum(r, out);
  }
}

// One whole input into a record.
template <class T>
JsonResult<T> read_document(std::string_view text) {
  Reader r(text);
  // Value-initialised, so fields absent from an object keep their declared defaults; r.finish()
  // must also succeed after the value for the read to count.
  T out{};
  if (!read(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

// --- writing ---------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s);

template <class T>
void write(std::string& out, const T& v);

template <class T>
bool is_empty_value(const T& v) {
  // bool is integral, so false counts as empty and is dropped under omit_empty; records, unions
  // and enums never count as empty.
  if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value)
    return v.empty();
  else if constexpr (is_optional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_integral_v<T>)
    return v == 0;
  else
    return false;
}

template <class T>
void write_fields(std::string& out, const T& v, bool first) {
  // first is a copy that the lambda updates by reference, so a comma goes before every written
  // field but the first; the fold writes fields in schema order.
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if (field.omit_empty && is_empty_value(value)) return;
          if (!first) out.push_back(',');
          first = false;
          out.push_back('"');
          out.append(field.key);  // keys are plain ASCII names
          out.append("\":");
          write(out, value);
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // 24 bytes hold any of the three widths, the longest text being 20 characters for the lowest
    // i64.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (is_optional<T>::value) {
    // An absent optional is written as null unless write_fields has already left the member out
    // under omit_empty.
    if (v)
      write(out, *v);
    else
      out.append("null");
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write(out, e);
    }
    out.push_back(']');
  } else if constexpr (Schema<T>::kind == Kind::Struct) {
    out.push_back('{');
    write_fields(out, v, true);
    out.push_back('}');
  } else if constexpr (Schema<T>::kind == Kind::ExternalUnion) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          out.append("{\"");
          out.append(Schema<A>::name);
          out.append("\":");
          write(out, alt);
          out.push_back('}');
        },
        v.value);
  } else if constexpr (Schema<T>::kind == Kind::InternalUnion) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          // The tag member comes first and the payload fields follow flat in the same object,
          // which is why write_fields starts with first set to false.
          out.append("{\"");
          out.append(Schema<T>::tag_key);
          out.append("\":\"");
          out.append(Schema<A>::tag);
          out.push_back('"');
          write_fields(out, alt, false);
          out.push_back('}');
        },
        v.value);
  } else {
    // The enumerator's value indexes names directly, so it must be below names.size().
    out.push_back('"');
    out.append(Schema<T>::names[static_cast<std::size_t>(v)]);
    out.push_back('"');
  }
}

// --- value trees -----------------------------------------------------------------------------

template <class T>
nlohmann::ordered_json value_of(const T& v);

template <class T>
void value_fields(nlohmann::ordered_json& obj, const T& v) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if (field.omit_empty && is_empty_value(value)) return;
          // ordered_json keeps insertion order, so members appear in schema order; assigning to an
          // existing key replaces its value.
          obj[std::string(field.key)] = value_of(value);
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

template <class T>
nlohmann::ordered_json value_of(const T& v) {
  using J = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_integral_v<T>) {
    return J(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? value_of(*v) : J(nullptr);
  } else if constexpr (is_vector<T>::value) {
    J arr = J::array();
    for (const auto& e : v) arr.push_back(value_of(e));
    return arr;
  } else if constexpr (Schema<T>::kind == Kind::Struct) {
    J obj = J::object();
    value_fields(obj, v);
    return obj;
  } else if constexpr (Schema<T>::kind == Kind::ExternalUnion) {
    return std::visit(
        [](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          J obj = J::object();
          obj[std::string(Schema<A>::name)] = value_of(alt);
          return obj;
        },
        v.value);
  } else if constexpr (Schema<T>::kind == Kind::InternalUnion) {
    return std::visit(
        [](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          J obj = J::object();
          // The tag is inserted first, ahead of the payload fields.
          obj[std::string(Schema<T>::tag_key)] = std::string(Schema<A>::tag);
          value_fields(obj, alt);
          return obj;
        },
        v.value);
  } else {
    return J(std::string(Schema<T>::names[static_cast<std::size_t>(v)]));
  }
}

// --- debug rendering -------------------------------------------------------------------------

void debug_string(std::string& out, std::string_view s);

template <class T>
void debug(std::string& out, const T& v);

template <class T>
void debug_struct(std::string& out, const T& v) {
  // Example output: Name { a: 1, b: Some(2) }; a record with no fields prints only its name.
  out.append(Schema<T>::name);
  if constexpr (field_count<T> == 0) {
    return;
  } else {
    out.append(" {");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& field) {
            out.append(first ? " " : ", ");
            first = false;
            out.append(field.key);
            out.append(": ");
            debug(out, v.*(field.member));
          };
          (one(f), ...);
        },
        Schema<T>::fields);
    out.append(" }");
  }
}

template <class T>
void debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    debug_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(v));
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      out.append("Some(");
      debug(out, *v);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(", ");
      first = false;
      debug(out, e);
    }
    out.push_back(']');
  } else if constexpr (Schema<T>::kind == Kind::Struct) {
    debug_struct(out, v);
  } else if constexpr (Schema<T>::kind == Kind::ExternalUnion ||
                       Schema<T>::kind == Kind::InternalUnion) {
    // Both union kinds print only the held alternative, with neither the variant wrapper nor the
    // tag key.
    std::visit([&](const auto& alt) { debug_struct(out, alt); }, v.value);
  } else {
    // Enumerators print from debug_names, a table separate from the JSON names.
    out.append(Schema<T>::debug_names[static_cast<std::size_t>(v)]);
  }
}

}  // namespace chat::json
