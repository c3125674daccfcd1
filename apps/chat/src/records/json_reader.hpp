#pragma once
// A strict, allocation-light JSON pull reader over one whole input. The typed readers of the chat
// records drive it token by token; it validates syntax (RFC 8259 grammar, UTF-8 in strings,
// paired surrogate escapes, a nesting budget) and records the first error with its offset.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/json_forms.hpp"

namespace chat::json {

// Arrays and objects may nest 127 levels deep; entering a 128th is refused.
inline constexpr int kMaxDepth = 127;

// A JSON number token as written.
struct Number {
  std::string_view text;
  bool negative = false;
  bool integral = true;   // no fraction and no exponent
  bool overflow = false;  // the magnitude does not fit in 64 bits
  std::uint64_t magnitude = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  // --- position and errors -------------------------------------------------------------------
  const char* pos() const { return p_; }
  void seek(const char* at) { p_ = at; }
  int depth() const { return depth_; }
  void set_depth(int d) { depth_ = d; }
  bool failed() const { return failed_; }

  // Records the first error, found at `at`; always returns false so callers can `return fail(..)`.
  bool fail(const char* at, std::string message);
  JsonError error() const;

  // Skips whitespace and returns the next byte, or -1 at the end of the input.
  int peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  bool at_end() { return peek() < 0; }

  // After the whole value: only whitespace may follow.
  bool finish();

  // --- containers ----------------------------------------------------------------------------
  enum class Step { Item, End, Error };

  // p at '{' or '[': consumes it and uses one level of the nesting budget.
  bool enter();
  // Next member of an object. On Item the key is in `key` (valid until the next string read),
  // `key_at` points at its opening quote and the reader stands at the member's value. On End the
  // closing brace is consumed and `close_at` points at it.
  Step next_member(bool first, std::string_view& key, const char*& key_at, const char*& close_at);
  // Next element of an array; on Item the reader stands at the element, on End the closing
  // bracket is consumed and `close_at` points at it.
  Step next_element(bool first, const char*& close_at);

  // --- scalars -------------------------------------------------------------------------------
  // p at '"'. Gives the decoded text: a view into the input when it holds no escape, else into
  // the reader's scratch buffer (valid until the next string read).
  bool string_view(std::string_view& out);
  // p at '"'. Decodes into `out`.
  bool string(std::string& out);
  // p at '-' or a digit.
  bool number(Number& out);
  // p at the literal's first letter; checks and consumes the whole word.
  bool literal(std::string_view word);
  // Reads and drops one whole value of any kind.
  bool skip_value();

  // Reads the value at p and fails with "invalid type: <what was found>, expected <expected>".
  bool invalid_type(std::string_view expected);
  // A syntax error for a byte that cannot start a value here.
  bool expected_value();

 private:
  bool string_slow(std::string& out);
  bool validate_utf8(const char*& p);
  bool hex4(const char* at, std::uint32_t& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_message_;
  std::string scratch_;
};

// How a found value is named in invalid-type messages: string "x", integer `5`, ...
std::string describe_string(std::string_view s);

}  // namespace chat::json
