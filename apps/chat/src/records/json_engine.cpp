/*
 * Builds the engine's error messages and holds its non-template pieces: scalar readers for
 * strings, booleans and integers, the closing step of single-member objects, and the JSON and
 * debug string writers. Each failing path passes its text to Reader::fail, or to one of the
 * reader's typed errors, and returns that result. Callers then only pass a false back up.
 */
#include "records/json_engine.hpp"

namespace chat::json {

// Example: names {"a","b"} give "`a`, `b`"; an n of 0 gives an empty string.
std::string quoted_list(const std::string_view* names, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Example: ("struct Span", 3) gives "struct Span with 3 elements"; an n of 1 takes the singular
// "element".
std::string length_text(std::string_view expected, std::size_t n) {
  std::string out(expected);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

namespace {

// "expected one of `a`, `b`", or the single name, or nothing to expect.
std::string expected_names(const std::string_view* names, std::size_t n, std::string_view none) {
  // With no names, the caller's none text stands alone without "expected", as in "unknown variant
  // `x`, there are no variants".
  if (n == 0) return std::string(none);
  if (n == 1) return "expected " + quoted_list(names, 1);
  return "expected one of " + quoted_list(names, n);
}

}  // namespace

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n) {
  return "unknown variant `" + std::string(name) + "`, " +
         expected_names(names, n, "there are no variants");
}

bool fail_duplicate(Reader& r, const char* at, std::string_view key) {
  return r.fail(at, "duplicate field `" + std::string(key) + "`");
}

bool fail_missing(Reader& r, const char* at, std::string_view key) {
  return r.fail(at, "missing field `" + std::string(key) + "`");
}

bool fail_unknown_field(Reader& r, const char* at, std::string_view key,
                        const std::string_view* keys, std::size_t n) {
  return r.fail(at, "unknown field `" + std::string(key) + "`, " +
                        expected_names(keys, n, "there are no fields"));
}

bool fail_length(Reader& r, const char* at, std::size_t count, std::string_view expected,
                 std::size_t fields) {
  // Example: a count of 2 for a three-field record reads "invalid length 2, expected <expected>
  // with 3 elements".
  return r.fail(at, "invalid length " + std::to_string(count) + ", expected " +
                        length_text(expected, fields));
}

// Example: count 4 with expected 3 gives "invalid length 4, expected 3 elements in sequence".
bool fail_seq_length(Reader& r, const char* at, std::size_t count, std::size_t expected) {
  return r.fail(at, "invalid length " + std::to_string(count) + ", expected " +
                        std::to_string(expected) +
                        (expected == 1 ? " element in sequence" : " elements in sequence"));
}

bool close_single_member(Reader& r) {
  int c = r.peek();
  if (c == '}') {
    // Consumes the brace by moving past it and lowers the depth by one itself, balancing the level
    // taken on when the object was entered.
    r.seek(r.pos() + 1);
    r.set_depth(r.depth() - 1);
    return true;
  }
  if (c < 0) return r.fail(r.pos(), "EOF while parsing an object");
  return r.fail(r.pos(), "expected `}`");
}

bool read_string(Reader& r, std::string& out) {
  int c = r.peek();
  if (c == '"') return r.string(out);
  if (c < 0) return r.expected_value();
  return r.invalid_type("a string");
}

bool read_bool(Reader& r, bool& out) {
  int c = r.peek();
  if (c == 't') {
    out = true;
    return r.literal("true");
  }
  if (c == 'f') {
    out = false;
    return r.literal("false");
  }
  if (c < 0) return r.expected_value();
  return r.invalid_type("a boolean");
}

bool read_integer(Reader& r, std::uint64_t max, bool is_signed, std::string_view type_name,
                  std::uint64_t& magnitude, bool& negative) {
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) {
    if (c < 0) return r.expected_value();
    return r.invalid_type(type_name);
  }
  const char* at = r.pos();
  Number n;
  if (!r.number(n)) return false;
  // A fraction, an exponent or a magnitude beyond 64 bits is no integer at all.
  if (!n.integral || n.overflow || (n.negative && n.magnitude > (1ULL << 63))) {
    // Moves back to the number's start, so the type error points at the number rather than past
    // it.
    r.seek(at);
    return r.invalid_type(type_name);
  }
  // "-0" has a zero magnitude and counts as non-negative, so it is accepted even for unsigned
  // types.
  negative = n.negative && n.magnitude != 0;
  magnitude = n.magnitude;
  // A negative value passes only for signed types, because its magnitude is already limited to
  // 2^63; a non-negative one must not exceed max. Example: "4294967296" for u32 exceeds 4294967295
  // and fails with "invalid value: integer `4294967296`, expected u32".
  bool in_range = negative ? is_signed : magnitude <= max;
  if (!in_range) {
    return r.fail(at, "invalid value: integer `" + std::string(n.text) + "`, expected " +
                          std::string(type_name));
  }
  return true;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    // Only quote, backslash and bytes below 0x20 are escaped; every other byte, UTF-8 sequences
    // included, is copied unchanged in runs between escapes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

// substr(7) drops the seven characters of the "string " prefix, leaving only the quoted text.
void debug_string(std::string& out, std::string_view s) {
  // The same quoting as in reader messages, without the "string " prefix.
  out.append(describe_string(s).substr(7));
}

}  // namespace chat::json
