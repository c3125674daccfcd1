/*
 * Implements the chat pull reader: error reporting, container stepping and scalar scanning over
 * one in-memory input. Every routine moves the shared cursor p_ and reports problems through fail,
 * which keeps only the first error as a byte offset; error() turns that offset into a line and
 * column only when asked. Strings take a fast path that ends at the closing quote, or copies the
 * plain prefix and continues in string_slow once an escape or control byte appears. Containers are
 * walked by calling enter at the opening byte, then next_member or next_element with first=true
 * once and false afterwards until End or Error; End gives back the nesting level that enter took.
 */
#include "records/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>
#include <system_error>

namespace chat {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::ostream& operator<<(std::ostream& os, const JsonError& e) {
  return os << e.to_string();
}

}  // namespace chat

namespace chat::json {

// Only the first failure is kept, so callers that unwind and fail again on the way out cannot
// replace the original message or offset.
bool Reader::fail(const char* at, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = static_cast<std::size_t>(at - begin_);
    error_message_ = std::move(message);
  }
  return false;
}

JsonError Reader::error() const {
  JsonError e;
  e.message = error_message_;
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error_offset_; ++i) {
    if (begin_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = error_offset_ - line_start + 1;
  return e;
}

bool Reader::finish() {
  // peek skips whitespace first, so trailing spaces and newlines are accepted and anything else is
  // refused.
  if (peek() >= 0) return fail(p_, "trailing characters");
  return true;
}

bool Reader::enter() {
  // The check comes before the increment, so depth_ can reach kMaxDepth but never pass it;
  // skip_value's recursion is bounded by this budget.
  if (depth_ >= kMaxDepth) return fail(p_, "recursion limit exceeded");
  ++depth_;
  ++p_;
  return true;
}

Reader::Step Reader::next_member(bool first, std::string_view& key, const char*& key_at,
                                 const char*& close_at) {
  int c = peek();
  if (first) {
    // On the first call an immediate '}' closes an empty object; on later calls a member must be
    // preceded by ','.
    if (c == '}') {
      close_at = p_++;
      --depth_;
      return Step::End;
    }
  } else if (c == ',') {
    ++p_;
    c = peek();
    // After a comma a closing brace is a trailing comma, reported at the brace.
    if (c == '}') return fail(p_, "trailing comma"), Step::Error;
  } else if (c == '}') {
    close_at = p_++;
    --depth_;
    return Step::End;
  } else if (c < 0) {
    return fail(p_, "EOF while parsing an object"), Step::Error;
  } else {
    return fail(p_, "expected `,` or `}`"), Step::Error;
  }
  // Both the first member and a member after a comma reach here, standing at where the key should
  // start.
  if (c < 0) return fail(p_, "EOF while parsing an object"), Step::Error;
  if (c != '"') return fail(p_, "key must be a string"), Step::Error;
  key_at = p_;
  // The key may point into scratch_, so it is only valid until the next string read.
  if (!string_view(key)) return Step::Error;
  c = peek();
  if (c != ':') {
    return fail(p_, c < 0 ? "EOF while parsing an object" : "expected `:`"), Step::Error;
  }
  ++p_;
  // Only checks that some byte follows the colon; the caller's value reader decides whether it
  // starts a valid value.
  if (peek() < 0) return fail(p_, "EOF while parsing a value"), Step::Error;
  return Step::Item;
}

Reader::Step Reader::next_element(bool first, const char*& close_at) {
  int c = peek();
  if (first) {
    if (c == ']') {
      close_at = p_++;
      --depth_;
      return Step::End;
    }
    // Any other byte on the first call is handed back as an Item; the element's own reader reports
    // it if it cannot start a value.
    if (c < 0) return fail(p_, "EOF while parsing a list"), Step::Error;
    return Step::Item;
  }
  if (c == ',') {
    ++p_;
    c = peek();
    if (c == ']') return fail(p_, "trailing comma"), Step::Error;
    if (c < 0) return fail(p_, "EOF while parsing a value"), Step::Error;
    return Step::Item;
  }
  if (c == ']') {
    close_at = p_++;
    --depth_;
    return Step::End;
  }
  if (c < 0) return fail(p_, "EOF while parsing a list"), Step::Error;
  return fail(p_, "expected `,` or `]`"), Step::Error;
}

namespace {

inline bool plain_byte(unsigned char c) {
  // Printable ASCII other than quote and backslash, which can be copied unchanged with no
  // decoding.
  return c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
}

// Encodes one code point as 1 to 4 bytes; U+00E9 becomes 0xC3 0xA9. string_slow only passes values
// up to U+10FFFF that are not surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `text` is a well-formed JSON number. True when its magnitude overflows a double (underflow to
// zero is fine).
bool beyond_double(std::string_view text) {
  double value;
  // from_chars reports result_out_of_range for both overflow and underflow, so the digits are
  // inspected to tell the two apart.
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: tell overflow from underflow by the decimal exponent of the first
  // significant digit.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long e10 = 0;
  std::size_t int_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++int_digits, ++i;
  bool int_zero = int_digits == 1 && text[i - 1] == '0';
  long long lead_zeros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] == '0') ++lead_zeros, ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  // e10 is the decimal exponent of the first significant digit. "123e306" gives 2 + 306 = 308 and
  // counts as overflow; "0.001e-400" gives -3 - 400 = -403 and counts as underflow.
  e10 = int_zero ? -(lead_zeros + 1) : static_cast<long long>(int_digits) - 1;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    long long exp = 0;
    // The exponent is clamped at 2^40, so a very long exponent string cannot overflow the
    // accumulator.
    for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1LL << 40);
    e10 += neg ? -exp : exp;
  }
  return e10 >= 0;
}

}  // namespace

// p at a byte >= 0x80: checks one well-formed UTF-8 sequence (no overlong forms, no surrogates,
// nothing above U+10FFFF) and steps over it.
bool Reader::validate_utf8(const char*& p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const auto* e = reinterpret_cast<const unsigned char*>(end_);
  unsigned char c = u[0];
  std::size_t n;
  // The lead byte sets the continuation count, and lo/hi narrow the second byte. E0 and F0 exclude
  // overlong forms, ED excludes surrogates and F4 stops at U+10FFFF. C0, C1, stray continuation
  // bytes and F5 or above are refused outright.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return fail(p, "invalid UTF-8 in string");
  }
  // The sequence needs n + 1 bytes including the lead, so fewer remaining bytes is a truncated
  // sequence.
  if (static_cast<std::size_t>(e - u) <= n) return fail(p, "invalid UTF-8 in string");
  if (u[1] < lo || u[1] > hi) return fail(p, "invalid UTF-8 in string");
  for (std::size_t i = 2; i <= n; ++i)
    if ((u[i] & 0xC0) != 0x80) return fail(p, "invalid UTF-8 in string");
  p += n + 1;
  return true;
}

bool Reader::hex4(const char* at, std::uint32_t& out) {
  // A short input is reported at the end, while a bad digit is reported at that digit.
  if (end_ - at < 4) return fail(end_, "EOF while parsing a string");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = at[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return fail(at + i, "invalid escape");
  }
  out = v;
  return true;
}

bool Reader::string_view(std::string_view& out) {
  const char* start = ++p_;
  const char* p = p_;
  for (;;) {
    while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
    if (p >= end_) return fail(end_, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      if (!validate_utf8(p)) return false;
      continue;
    }
    break;  // an escape or a control character
  }
  // On an escape or control byte, the plain prefix is copied into scratch_ and p_ is left at that
  // byte; string_slow then either decodes the escape or refuses the control character.
  scratch_.assign(start, p);
  p_ = p;
  if (!string_slow(scratch_)) return false;
  out = scratch_;
  return true;
}

bool Reader::string(std::string& out) {
  const char* start = ++p_;
  const char* p = p_;
  for (;;) {
    while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
    if (p >= end_) return fail(end_, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.assign(start, p);
      p_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      if (!validate_utf8(p)) return false;
      continue;
    }
    break;
  }
  out.assign(start, p);
  p_ = p;
  return string_slow(out);
}

// Continues a string from p_ (past its plain prefix, already in `out`) through escapes.
bool Reader::string_slow(std::string& out) {
  // Alternates between copying plain runs and whole UTF-8 sequences, and decoding one escape at a
  // time, until the closing quote. Errors inside an escape are reported at its backslash.
  const char* p = p_;
  for (;;) {
    const char* run = p;
    while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p >= end_) return fail(end_, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      const char* s = p;
      if (!validate_utf8(p)) return false;
      out.append(s, p);
      continue;
    }
    // Raw bytes below 0x20 are refused; such characters may only appear as escapes.
    if (c < 0x20)
      return fail(p, "control character (\\u0000-\\u001F) found while parsing a string");
    // c == '\\'
    const char* esc = p;
    if (++p >= end_) return fail(end_, "EOF while parsing a string");
    switch (*p++) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(p, cp)) return false;
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(esc, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u')
            return fail(esc, "lone leading surrogate in hex escape");
          std::uint32_t lo;
          if (!hex4(p + 2, lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(esc, "lone leading surrogate in hex escape");
          // Skips the backslash, the 'u' and the four digits of the second escape.
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(esc, "invalid escape");
    }
  }
}

bool Reader::number(Number& out) {
  const char* start = p_;
  const char* p = p_;
  // Only the integer digits feed magnitude; fraction and exponent digits are validated and kept
  // only in text.
  out = Number{};
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  if (p >= end_ || *p < '0' || *p > '9') return fail(p, "invalid number");
  // A leading zero may not be followed by more digits, so "01" fails at the '1'.
  if (*p == '0') {
    ++p;
    if (p < end_ && *p >= '0' && *p <= '9') return fail(p, "invalid number");
  } else {
    std::uint64_t m = 0;
    while (p < end_ && *p >= '0' && *p <= '9') {
      auto d = static_cast<std::uint64_t>(*p - '0');
      // The test runs before the multiply. With m = 1844674407370955161 and d = 6, the bound is
      // 1844674407370955160, so overflow is set; m keeps wrapping, and magnitude means nothing
      // once overflow is true.
      if (m > (UINT64_MAX - d) / 10) out.overflow = true;
      m = m * 10 + d;
      ++p;
    }
    out.magnitude = m;
  }
  if (p < end_ && *p == '.') {
    out.integral = false;
    ++p;
    if (p >= end_ || *p < '0' || *p > '9') return fail(p, "invalid number");
    while (p < end_ && *p >= '0' && *p <= '9') ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    out.integral = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p >= end_ || *p < '0' || *p > '9') return fail(p, "invalid number");
    while (p < end_ && *p >= '0' && *p <= '9') ++p;
  }
  out.text = std::string_view(start, static_cast<std::size_t>(p - start));
  // Like other JSON readers, refuse numbers whose value is beyond the range of a double.
  if ((!out.integral || out.overflow) && beyond_double(out.text))
    return fail(start, "number out of range");
  // p_ advances only on success; on failure it stays at the number's start.
  p_ = p;
  return true;
}

bool Reader::literal(std::string_view word) {
  // With too few bytes left, a mismatch within them is reported there ("tx" fails at 'x');
  // otherwise the text is an unfinished spelling ("tr") and EOF is reported.
  if (static_cast<std::size_t>(end_ - p_) < word.size()) {
    // Report where the spelling breaks off, or the end of the input.
    for (std::size_t i = 0; p_ + i < end_; ++i)
      if (p_[i] != word[i]) return fail(p_ + i, "expected ident");
    return fail(end_, "EOF while parsing a value");
  }
  for (std::size_t i = 0; i < word.size(); ++i)
    if (p_[i] != word[i]) return fail(p_ + i, "expected ident");
  p_ += word.size();
  return true;
}

bool Reader::expected_value() {
  if (p_ >= end_) return fail(p_, "EOF while parsing a value");
  return fail(p_, "expected value");
}

bool Reader::skip_value() {
  int c = peek();
  const char* close;
  switch (c) {
    case '"': {
      std::string_view s;
      return string_view(s);
    }
    case '{': {
      if (!enter()) return false;
      std::string_view key;
      const char* key_at;
      for (bool first = true;; first = false) {
        // Keys are ignored, so a skipped object may repeat keys without complaint.
        Step st = next_member(first, key, key_at, close);
        if (st == Step::End) return true;
        if (st == Step::Error || !skip_value()) return false;
      }
    }
    case '[': {
      if (!enter()) return false;
      for (bool first = true;; first = false) {
        Step st = next_element(first, close);
        if (st == Step::End) return true;
        if (st == Step::Error || !skip_value()) return false;
      }
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        return number(n);
      }
      return expected_value();
  }
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

bool Reader::invalid_type(std::string_view expected) {
  int c = peek();
  const char* at = p_;
  std::string found;
  switch (c) {
    case '"': {
      std::string_view s;
      if (!string_view(s)) return false;
      found = describe_string(s);
      break;
    }
    case '{':
      // Objects and arrays are only named, not read, so the error offset is at their opening byte.
      found = "map";
      break;
    case '[':
      found = "sequence";
      break;
    case 't':
      if (!literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!literal("false")) return false;
      found = "boolean `false`";
      break;
    case 'n':
      if (!literal("null")) return false;
      found = "null";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(n)) return false;
        // A value is called an integer only if it has no fraction or exponent and fits a 64-bit
        // signed or unsigned value. "-9223372036854775808" is an integer, while
        // "-9223372036854775809" and "1e2" are floating point.
        found = (n.integral && !n.overflow && (!n.negative || n.magnitude <= (1ULL << 63)))
                    ? "integer `" + std::string(n.text) + "`"
                    : "floating point `" + std::string(n.text) + "`";
        break;
      }
      return expected_value();
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  // The error is placed at the value's start. A syntax error met while reading the value wins
  // instead, since fail keeps the first.
  return fail(at, std::move(msg));
}

}  // namespace chat::json
