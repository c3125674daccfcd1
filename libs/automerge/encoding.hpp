// Byte encodings of the Automerge format: LEB128, column encodings (RLE, delta, boolean,
// value metadata), raw DEFLATE and SHA-256. Knows nothing of ops or documents.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "automerge/types.hpp"

struct z_stream_s;

namespace automerge::enc {

// ---- LEB128 ----
void put_uleb(Bytes& out, std::uint64_t v);
void put_sleb(Bytes& out, std::int64_t v);
void put_bytes(Bytes& out, std::span<const std::uint8_t> b);  // length-prefixed
void put_raw(Bytes& out, std::span<const std::uint8_t> b);
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A bounds-checked cursor. The first failure is sticky: later reads return zero values and
// ok() stays false, so a parser can read a whole structure and check once.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t uleb();
  std::int64_t sleb();
  std::uint8_t byte();
  // `n` raw bytes (fails, returning an empty span, if fewer remain).
  std::span<const std::uint8_t> take(std::uint64_t n);
  // uLEB length then that many bytes.
  std::span<const std::uint8_t> bytes() { return take(uleb()); }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  std::size_t pos() const { return pos_; }
  // The bytes not read yet.
  std::span<const std::uint8_t> rest() const {
    return ok_ ? data_.subspan(pos_) : data_.subspan(0, 0);
  }
  bool done() const { return pos_ == data_.size(); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  void fail(std::string why);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  std::string error_;
};

// ---- streaming column encoders (canonical output, no per-row allocation) ----
inline void put_value(Bytes& out, std::uint64_t v) {
  put_uleb(out, v);
}
inline void put_value(Bytes& out, std::int64_t v) {
  put_sleb(out, v);
}
inline void put_value(Bytes& out, std::string_view v) {
  put_bytes(out, as_bytes(v));
}

// Canonical RLE: runs of >= 2 equal values, literal stretches without equal neighbours, null
// runs; a column of nulls only is empty. String views must stay valid until finish().
template <typename T>
class RleEncoder {
 public:
  // Most columns are long runs: that case is inlined, the state machine is not.
  [[gnu::always_inline]] void append(const T& v) {
    if (state_ == kRun && v == last_) [[likely]] {
      ++count_;
      return;
    }
    append_slow(v);
  }
  [[gnu::noinline]] void append_slow(const T& v) {
    any_ = true;
    switch (state_) {
      case kEmpty:
        state_ = kLone;
        last_ = v;
        break;
      case kNulls:
        flush_nulls();
        state_ = kLone;
        last_ = v;
        break;
      case kLone:
        if (v == last_) {
          state_ = kRun;
          count_ = 2;
        } else {
          lits_.push_back(last_);
          last_ = v;
          state_ = kLiteral;
        }
        break;
      case kRun:
        if (v == last_) {
          ++count_;
        } else {
          flush_run();
          state_ = kLone;
          last_ = v;
        }
        break;
      case kLiteral:
        if (v == last_) {
          flush_literal();
          state_ = kRun;
          count_ = 2;
        } else {
          lits_.push_back(last_);
          last_ = v;
        }
        break;
    }
  }
  [[gnu::always_inline]] void append_null() {
    if (state_ == kNulls) [[likely]] {
      ++count_;
      return;
    }
    append_null_slow();
  }
  // `n` times append(v) / append_null(), at the cost of two.
  void append_n(const T& v, std::uint64_t n) {
    if (n == 0) return;
    append(v);
    if (n == 1) return;
    append(v);  // a run of v now, whatever came before
    count_ += n - 2;
  }
  void append_null_n(std::uint64_t n) {
    if (n == 0) return;
    append_null();
    count_ += n - 1;
  }
  [[gnu::noinline]] void append_null_slow() {
    switch (state_) {
      case kEmpty:
        break;
      case kNulls:
        ++count_;
        return;
      case kLone:
        lits_.push_back(last_);
        flush_literal();
        break;
      case kRun:
        flush_run();
        break;
      case kLiteral:
        lits_.push_back(last_);
        flush_literal();
        break;
    }
    state_ = kNulls;
    count_ = 1;
  }
  // Room for `bytes` of output, so that a long column is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  Bytes finish() {
    end();
    any_ = false;
    return std::move(out_);
  }
  // Ends the column and leaves its bytes (empty for nulls only) in place until clear(), which
  // keeps the room for the next column.
  Bytes& end() {
    switch (state_) {
      case kEmpty:
        break;
      case kNulls:
        flush_nulls();
        break;
      case kLone:
      case kLiteral:
        lits_.push_back(last_);
        flush_literal();
        break;
      case kRun:
        flush_run();
        break;
    }
    state_ = kEmpty;
    if (!any_) out_.clear();
    return out_;
  }
  void clear() {
    out_.clear();
    lits_.clear();
    state_ = kEmpty;
    count_ = 0;
    any_ = false;
  }

 private:
  void flush_nulls() {
    put_sleb(out_, 0);
    put_uleb(out_, count_);
  }
  void flush_run() {
    put_sleb(out_, static_cast<std::int64_t>(count_));
    put_value(out_, last_);
  }
  void flush_literal() {
    put_sleb(out_, -static_cast<std::int64_t>(lits_.size()));
    for (auto& x : lits_) put_value(out_, x);
    lits_.clear();
  }
  enum State { kEmpty, kNulls, kLone, kRun, kLiteral } state_ = kEmpty;
  T last_{};
  std::uint64_t count_ = 0;
  std::vector<T> lits_;
  Bytes out_;
  bool any_ = false;
};

// RLE of the differences between consecutive non-null values (wrapping 64-bit).
class DeltaEncoder {
 public:
  void append(std::uint64_t v) {
    rle_.append(static_cast<std::int64_t>(v - prev_));
    prev_ = v;
  }
  void append_null() { rle_.append_null(); }
  // Appends first, first + 1, ..., first + n - 1.
  void append_run(std::uint64_t first, std::uint64_t n) {
    if (n == 0) return;
    append(first);
    rle_.append_n(1, n - 1);
    prev_ = first + (n - 1);
  }
  void reserve(std::size_t bytes) { rle_.reserve(bytes); }
  Bytes finish() { return rle_.finish(); }
  Bytes& end() { return rle_.end(); }
  void clear() {
    rle_.clear();
    prev_ = 0;
  }

 private:
  RleEncoder<std::int64_t> rle_;
  std::uint64_t prev_ = 0;
};

// Alternating run lengths starting with false.
class BoolEncoder {
 public:
  void append(bool b) {
    any_ = true;
    if (b == cur_) {
      ++count_;
      return;
    }
    put_uleb(out_, count_);
    cur_ = b;
    count_ = 1;
  }
  void append_n(bool b, std::uint64_t n) {
    if (n == 0) return;
    append(b);
    count_ += n - 1;
  }
  Bytes finish() {
    end();
    return std::move(out_);
  }
  Bytes& end() {
    if (any_) put_uleb(out_, count_);
    any_ = false;
    return out_;
  }
  void clear() {
    out_.clear();
    cur_ = false;
    any_ = false;
    count_ = 0;
  }

 private:
  Bytes out_;
  bool cur_ = false;
  bool any_ = false;
  std::uint64_t count_ = 0;
};

// ---- column cursors: decode one row at a time, no per-column allocation ----
inline const std::string kShortColumn =
    "inconsistent columns: a column has the wrong number of rows";
// A missing (empty) column reads as nulls. After the last row, ok_end() says whether a present
// column held exactly as many rows as were read.
template <typename T>
class RleCursor {
 public:
  explicit RleCursor(std::span<const std::uint8_t> col) : r_(col), present_(!col.empty()) {}
  // False on malformed data (error() says why). Inline for the rows of a run (most rows: a
  // load reads several columns per op); the rest is not.
  [[gnu::always_inline]] bool next(std::optional<T>& out) {
    if (remaining_ != 0 && mode_ != kLiteral) [[likely]] {
      --remaining_;
      if (mode_ == kNull)
        out.reset();
      else
        out = val_;
      return true;
    }
    return next_slow(out);
  }
  [[gnu::noinline]] bool next_slow(std::optional<T>& out) {
    while (remaining_ == 0) {
      if (!r_.ok()) return false;
      if (r_.done()) {
        out.reset();
        overrun_ = present_;
        return !present_;
      }
      std::int64_t n = r_.sleb();
      if (n == 0) {
        remaining_ = r_.uleb();
        mode_ = kNull;
      } else if (n > 0) {
        remaining_ = static_cast<std::uint64_t>(n);
        mode_ = kRepeat;
        val_ = read();
      } else {
        remaining_ = -static_cast<std::uint64_t>(n);
        mode_ = kLiteral;
      }
      if (!r_.ok()) return false;
    }
    --remaining_;
    if (mode_ == kNull) {
      out.reset();
    } else if (mode_ == kRepeat) {
      out = val_;
    } else {
      out = read();
      if (!r_.ok()) return false;
    }
    return true;
  }
  bool ok_end() const { return !overrun_ && remaining_ == 0 && r_.done(); }
  std::string error() const { return overrun_ ? kShortColumn : r_.error(); }
  // How many of the rows to come repeat the value read last, as far as the run it came from
  // shows (a missing column is nulls throughout).
  std::uint64_t same_ahead() const {
    if (!present_) return UINT64_MAX;
    return mode_ == kLiteral ? 0 : remaining_;
  }
  // How many of the rows to come are `v`, as far as the current run shows.
  std::uint64_t ahead_of(const T& v) const {
    return mode_ == kRepeat && val_ == v ? remaining_ : 0;
  }
  // Passes over `n` rows of the current run (n <= same_ahead() or ahead_of()).
  void skip(std::uint64_t n) {
    if (present_) remaining_ -= n;
  }

 private:
  T read() {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return r_.uleb();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return r_.sleb();
    } else {
      auto b = r_.bytes();
      return T(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  enum Mode { kNull, kRepeat, kLiteral } mode_ = kNull;
  Reader r_;
  bool present_;
  bool overrun_ = false;
  std::uint64_t remaining_ = 0;
  T val_{};
};

// Delta column: running sum of the RLE differences (wrapping).
class DeltaCursor {
 public:
  explicit DeltaCursor(std::span<const std::uint8_t> col) : rle_(col) {}
  bool next(std::optional<std::uint64_t>& out) {
    std::optional<std::int64_t> d;
    if (!rle_.next(d)) return false;
    if (!d) {
      out.reset();
      return true;
    }
    acc_ += static_cast<std::uint64_t>(*d);
    out = acc_;
    return true;
  }
  bool ok_end() const { return rle_.ok_end(); }
  std::string error() const { return rle_.error(); }
  // How many of the rows to come are each one more than the row before.
  std::uint64_t steps_ahead() const { return rle_.ahead_of(1); }
  // Passes over `n` such rows.
  void step(std::uint64_t n) {
    rle_.skip(n);
    acc_ += n;
  }

 private:
  RleCursor<std::int64_t> rle_;
  std::uint64_t acc_ = 0;
};

class BoolCursor {
 public:
  explicit BoolCursor(std::span<const std::uint8_t> col) : r_(col), present_(!col.empty()) {}
  bool next(bool& out) {
    while (count_ == 0) {
      if (!r_.ok()) return false;
      if (r_.done()) {
        out = false;
        overrun_ = present_;
        return !present_;
      }
      if (started_) cur_ = !cur_;
      started_ = true;
      count_ = r_.uleb();
      if (!r_.ok()) return false;
    }
    --count_;
    out = cur_;
    return true;
  }
  bool ok_end() const { return !overrun_ && count_ == 0 && r_.done(); }
  std::string error() const { return overrun_ ? kShortColumn : r_.error(); }
  // How many of the rows to come repeat the value read last, as far as its run shows.
  std::uint64_t same_ahead() const { return present_ ? count_ : UINT64_MAX; }
  void skip(std::uint64_t n) {
    if (present_) count_ -= n;
  }

 private:
  Reader r_;
  bool present_;
  bool overrun_ = false;
  bool started_ = false;
  bool cur_ = false;
  std::uint64_t count_ = 0;
};

// ---- columns ----
// Decoders turn a whole column into one entry per row (nullopt = null). `max_rows` caps what a
// run-length can claim, so a tiny column cannot demand a huge allocation.
using Err = std::string;

Bytes encode_uint_rle(std::span<const std::optional<std::uint64_t>> v);
Bytes encode_delta(std::span<const std::optional<std::uint64_t>> v);  // wrapping i64 deltas
Bytes encode_delta_signed(std::span<const std::optional<std::int64_t>> v);
Bytes encode_string_rle(std::span<const std::optional<std::string_view>> v);
Bytes encode_bool(const std::vector<bool>& v);

std::expected<std::vector<std::optional<std::uint64_t>>, Err> decode_uint_rle(
    std::span<const std::uint8_t> col, std::size_t max_rows);
std::expected<std::vector<std::optional<std::int64_t>>, Err> decode_delta(
    std::span<const std::uint8_t> col, std::size_t max_rows);
std::expected<std::vector<std::optional<std::string>>, Err> decode_string_rle(
    std::span<const std::uint8_t> col, std::size_t max_rows);
// Number of rows of a uint RLE column, without decoding it into memory.
std::expected<std::size_t, Err> count_uint_rle(std::span<const std::uint8_t> col,
                                               std::size_t max_rows);
std::expected<std::vector<bool>, Err> decode_bool(std::span<const std::uint8_t> col,
                                                  std::size_t max_rows);

// Value columns: meta = (length << 4) | type code, raw bytes concatenated.
void encode_value(const ScalarValue& v, std::uint64_t& meta, Bytes& raw);
std::expected<ScalarValue, Err> decode_value(std::uint64_t meta, Reader& raw);
// Type code of a scalar (counter 8, timestamp 9, ...).
std::uint8_t value_type_code(const ScalarValue& v);

// ---- compression and hashing ----
Bytes deflate_raw(std::span<const std::uint8_t> in);
// deflate_raw for many inputs in turn: the compressor's tables and output room (a quarter
// megabyte of fresh memory each time otherwise) are set up once. The output is deflate_raw's.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  Bytes operator()(std::span<const std::uint8_t> in);

 private:
  std::unique_ptr<z_stream_s> z_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t room_ = 0;
};
// Inflates raw DEFLATE; fails beyond `max_out` bytes of output (decompression bombs).
std::expected<Bytes, Err> inflate_raw(std::span<const std::uint8_t> in, std::size_t max_out);
// The length raw DEFLATE data inflates to (failing beyond `max_out`), without keeping it.
std::expected<std::size_t, Err> inflated_size(std::span<const std::uint8_t> in,
                                              std::size_t max_out);
// Inflates into `out`, which must be exactly the inflated length.
std::expected<void, Err> inflate_into(std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b = {});

// True if `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);

}  // namespace automerge::enc
