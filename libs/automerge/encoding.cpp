/*
 * Provides low-level encoding for columnar data: LEB128 writers and a bounds-checked Reader,
 * decoders for run-length, delta and boolean columns, scalar values packed as a type-and-length
 * metadata number plus raw bytes, raw DEFLATE through zlib, SHA-256 through nettle, and a UTF-8
 * check. Reader keeps its first error, and after a failure its reads return zero or an empty span;
 * each decoder checks ok() after reading and turns a failure into an Err message. Decoders take a
 * row or byte cap and refuse oversized counts before allocating. inflate_raw decompresses twice,
 * first to measure the output and then to fill an exactly sized buffer.
 */
#include "automerge/encoding.hpp"

#include <nettle/sha2.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace automerge::enc {

// Writes 7 bits per byte, low bits first, with the high bit set while more bytes follow. For
// example, 300 becomes 0xac 0x02, and 0 becomes a single 0x00. A value takes at most 10 bytes.
void put_uleb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// Stops once the remaining value is all sign bits and bit 6 of the last byte agrees with that
// sign. For example, -1 becomes 0x7f. 64 becomes 0xc0 0x00, because a lone 0x40 would read back as
// -64.
void put_sleb(Bytes& out, std::int64_t v) {
  for (;;) {
    std::uint8_t b = static_cast<std::uint8_t>(v) & 0x7f;
    v >>= 7;  // arithmetic shift (C++20)
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(b);
    if (done) return;
  }
}

// Writes the length as uleb, followed by the bytes themselves.
void put_bytes(Bytes& out, std::span<const std::uint8_t> b) {
  put_uleb(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void put_raw(Bytes& out, std::span<const std::uint8_t> b) {
  // Saving writes many short strings: a general range insert costs more than the copy.
  if (b.size() <= 16) {
    // Grows to at least twice the current capacity, and at least 64, so repeated short appends
    // amortise their cost.
    if (out.capacity() - out.size() < b.size())
      out.reserve(std::max<std::size_t>(64, 2 * out.capacity()));
    for (auto c : b) out.push_back(c);
    return;
  }
  out.insert(out.end(), b.begin(), b.end());
}

// Only the first message is kept; later failures just leave ok_ false.
void Reader::fail(std::string why) {
  if (ok_) error_ = std::move(why);
  ok_ = false;
}

// Returns 0 on any failure and records it, so callers must check ok(). Once the reader has failed,
// the loop does not run and nothing more is consumed.
std::uint64_t Reader::uleb() {
  std::uint64_t v = 0;
  for (int i = 0; ok_; ++i) {
    if (pos_ >= data_.size()) {
      fail("not enough data (truncated LEB128 number)");
      break;
    }
    std::uint8_t b = data_[pos_++];
    // The tenth byte lands at bit 63, so only its bit 0 may be set. Any higher bit, or a
    // continuation bit, would go past 64 bits.
    if (i == 9 && (b & 0xfe)) {
      fail("LEB128 number overflows 64 bits");
      break;
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return 0;
}

std::int64_t Reader::sleb() {
  std::uint64_t v = 0;
  for (int i = 0; ok_; ++i) {
    if (pos_ >= data_.size()) {
      fail("not enough data (truncated LEB128 number)");
      break;
    }
    std::uint8_t b = data_[pos_++];
    if (i == 9) {
      // The 10th byte carries bit 63 only: 0x00 (positive) or 0x7f (negative).
      if (b != 0x00 && b != 0x7f) {
        fail("LEB128 number overflows 64 bits");
        break;
      }
      v |= static_cast<std::uint64_t>(b & 1) << 63;
      return static_cast<std::int64_t>(v);
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // If bit 6 of the last byte is set, ones are filled in above the bits read. For example, a
      // single 0x7f gives -1, and 0x40 gives -64.
      int shift = 7 * (i + 1);
      if (shift < 64 && (b & 0x40)) v |= ~std::uint64_t{0} << shift;
      return static_cast<std::int64_t>(v);
    }
  }
  return 0;
}

// Returns 0 and fails when no byte is left.
std::uint8_t Reader::byte() {
  if (!ok_ || pos_ >= data_.size()) {
    fail("not enough data");
    return 0;
  }
  return data_[pos_++];
}

std::span<const std::uint8_t> Reader::take(std::uint64_t n) {
  if (!ok_) return {};
  // Compares against the remaining count rather than pos_+n, so a huge n cannot overflow.
  if (n > data_.size() - pos_) {
    fail("not enough data (length " + std::to_string(n) + " exceeds the " +
         std::to_string(data_.size() - pos_) + " bytes left)");
    return {};
  }
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// ---- RLE ----
namespace {

// Each run starts with a signed count. A positive n means n copies of one value read by get; a
// negative n means -n separate values follow; zero is followed by a uleb count of nulls. For
// example, 0x7d (-3) plus three values gives three rows, and 0x00 0x05 gives five nulls.
template <typename T, typename Get>
std::expected<std::vector<std::optional<T>>, Err> rle_decode(std::span<const std::uint8_t> col,
                                                             std::size_t max_rows, Get get) {
  std::vector<std::optional<T>> out;
  Reader r(col);
  while (r.ok() && !r.done()) {
    std::int64_t n = r.sleb();
    if (!r.ok()) break;
    if (n == 0) {
      std::uint64_t c = r.uleb();
      if (!r.ok()) break;
      // out never exceeds max_rows, so the subtraction cannot underflow. The check comes before
      // insert, so a bogus count fails without allocating.
      if (c > max_rows - out.size()) return std::unexpected("column claims too many rows");
      out.insert(out.end(), c, std::nullopt);
    } else if (n > 0) {
      if (static_cast<std::uint64_t>(n) > max_rows - out.size())
        return std::unexpected("column claims too many rows");
      T val = get(r);
      if (!r.ok()) break;
      // The value is read once and copied n times.
      out.insert(out.end(), static_cast<std::size_t>(n), val);
    } else {
      // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN.
      std::uint64_t c = -static_cast<std::uint64_t>(n);
      if (c > max_rows - out.size()) return std::unexpected("column claims too many rows");
      for (std::uint64_t k = 0; k < c && r.ok(); ++k) {
        T val = get(r);
        if (r.ok()) out.emplace_back(std::move(val));
      }
    }
  }
  // Any failed read, including a truncated value, fails the whole column with the reader's first
  // message.
  if (!r.ok()) return std::unexpected("bad column data: " + r.error());
  return out;
}

}  // namespace

Bytes encode_uint_rle(std::span<const std::optional<std::uint64_t>> v) {
  RleEncoder<std::uint64_t> e;
  for (auto& x : v) x ? e.append(*x) : e.append_null();
  return e.finish();
}

Bytes encode_delta_signed(std::span<const std::optional<std::int64_t>> v) {
  DeltaEncoder e;
  // Each signed value is passed on as its two's-complement bit pattern.
  for (auto& x : v) x ? e.append(static_cast<std::uint64_t>(*x)) : e.append_null();
  return e.finish();
}

Bytes encode_delta(std::span<const std::optional<std::uint64_t>> v) {
  DeltaEncoder e;
  for (auto& x : v) x ? e.append(*x) : e.append_null();
  return e.finish();
}

Bytes encode_string_rle(std::span<const std::optional<std::string_view>> v) {
  RleEncoder<std::string_view> e;
  for (auto& x : v) x ? e.append(*x) : e.append_null();
  return e.finish();
}

Bytes encode_bool(const std::vector<bool>& v) {
  BoolEncoder e;
  for (bool b : v) e.append(b);
  return e.finish();
}

std::expected<std::vector<std::optional<std::uint64_t>>, Err> decode_uint_rle(
    std::span<const std::uint8_t> col, std::size_t max_rows) {
  return rle_decode<std::uint64_t>(col, max_rows, [](Reader& r) { return r.uleb(); });
}

// Reads the same run layout as decode_uint_rle but discards the values, returning only the row
// count under the same max_rows cap.
std::expected<std::size_t, Err> count_uint_rle(std::span<const std::uint8_t> col,
                                               std::size_t max_rows) {
  std::size_t rows = 0;
  Reader r(col);
  while (r.ok() && !r.done()) {
    std::int64_t n = r.sleb();
    if (!r.ok()) break;
    std::uint64_t c;
    if (n == 0) {
      c = r.uleb();
    } else if (n > 0) {
      c = static_cast<std::uint64_t>(n);
      r.uleb();
    } else {
      c = -static_cast<std::uint64_t>(n);
      // The check comes before reading the literal values, so a huge count stops at once instead
      // of looping.
      if (c > max_rows - rows) return std::unexpected("column claims too many rows");
      for (std::uint64_t k = 0; k < c && r.ok(); ++k) r.uleb();
    }
    if (!r.ok()) break;
    if (c > max_rows - rows) return std::unexpected("column claims too many rows");
    rows += c;
  }
  if (!r.ok()) return std::unexpected("bad column data: " + r.error());
  return rows;
}

// The column stores differences. Each non-null row becomes the running sum of the deltas so far,
// and nulls leave the sum unchanged. For example, 5, null, -2, 3 becomes 5, null, 3, 6.
std::expected<std::vector<std::optional<std::int64_t>>, Err> decode_delta(
    std::span<const std::uint8_t> col, std::size_t max_rows) {
  auto d = rle_decode<std::int64_t>(col, max_rows, [](Reader& r) { return r.sleb(); });
  if (!d) return d;
  // Summing in unsigned arithmetic makes wraparound defined, and the result is reinterpreted as
  // signed.
  std::uint64_t acc = 0;
  for (auto& x : *d) {
    if (!x) continue;
    acc += static_cast<std::uint64_t>(*x);
    x = static_cast<std::int64_t>(acc);
  }
  return d;
}

std::expected<std::vector<std::optional<std::string>>, Err> decode_string_rle(
    std::span<const std::uint8_t> col, std::size_t max_rows) {
  return rle_decode<std::string>(col, max_rows, [](Reader& r) {
    auto b = r.bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  });
}

// The column holds only run lengths, alternating between values and starting with false. A zero
// first run makes the data start with true. For example, 0, 2, 1 gives true, true, false.
std::expected<std::vector<bool>, Err> decode_bool(std::span<const std::uint8_t> col,
                                                  std::size_t max_rows) {
  std::vector<bool> out;
  Reader r(col);
  bool cur = false;
  while (r.ok() && !r.done()) {
    std::uint64_t c = r.uleb();
    if (!r.ok()) break;
    if (c > max_rows - out.size()) return std::unexpected("column claims too many rows");
    out.insert(out.end(), c, cur);
    cur = !cur;
  }
  if (!r.ok()) return std::unexpected("bad boolean column: " + r.error());
  return out;
}

// ---- values ----
std::uint8_t value_type_code(const ScalarValue& v) {
  // The codes are 0 null, 1 false, 2 true, 3 uint, 4 int, 5 f64, 6 string, 7 bytes, 8 counter and
  // 9 timestamp; an unknown value keeps its own code. decode_value reads the same codes.
  struct V {
    std::uint8_t operator()(Null) const { return 0; }
    std::uint8_t operator()(bool b) const { return b ? 2 : 1; }
    std::uint8_t operator()(std::uint64_t) const { return 3; }
    std::uint8_t operator()(std::int64_t) const { return 4; }
    std::uint8_t operator()(double) const { return 5; }
    std::uint8_t operator()(const std::string&) const { return 6; }
    std::uint8_t operator()(const Bytes&) const { return 7; }
    std::uint8_t operator()(Counter) const { return 8; }
    std::uint8_t operator()(Timestamp) const { return 9; }
    std::uint8_t operator()(const UnknownScalar& u) const { return u.type_code; }
  };
  return std::visit(V{}, v);
}

void encode_value(const ScalarValue& v, std::uint64_t& meta, Bytes& raw) {
  std::size_t before = raw.size();
  std::uint8_t code = 0;
  // One branch on the alternative (this runs once per op when saving).
  switch (v.index()) {
    case 0:  // null
      break;
    case 1:  // bool
      code = std::get<bool>(v) ? 2 : 1;
      break;
    case 2:  // int
      code = 4;
      put_sleb(raw, std::get<std::int64_t>(v));
      break;
    case 3:  // uint
      code = 3;
      put_uleb(raw, std::get<std::uint64_t>(v));
      break;
    case 4: {  // f64, little-endian host
      code = 5;
      std::uint8_t b[8];
      double d = std::get<double>(v);
      std::memcpy(b, &d, 8);
      raw.insert(raw.end(), b, b + 8);
      break;
    }
    case 5: {  // str
      code = 6;
      const std::string& s = std::get<std::string>(v);
      // Writes the same single byte that put_raw would write, without the call.
      if (s.size() == 1)
        raw.push_back(static_cast<std::uint8_t>(s[0]));
      else
        put_raw(raw, as_bytes(s));
      break;
    }
    case 6:  // bytes
      code = 7;
      put_raw(raw, std::get<Bytes>(v));
      break;
    case 7:  // timestamp
      code = 9;
      put_sleb(raw, std::get<Timestamp>(v).millis);
      break;
    case 8:  // counter
      code = 8;
      put_sleb(raw, std::get<Counter>(v).value);
      break;
    default: {
      const auto& u = std::get<UnknownScalar>(v);
      code = u.type_code;
      put_raw(raw, u.bytes);
    }
  }
  // The byte length sits above the low 4 bits, which hold the code. For example, int 300 takes two
  // sleb bytes, so meta = 2<<4 | 4 = 36.
  meta = (static_cast<std::uint64_t>(raw.size() - before) << 4) | code;
}

// Takes exactly len bytes before looking at the code, so the reader stays aligned even when the
// code is unknown.
std::expected<ScalarValue, Err> decode_value(std::uint64_t meta, Reader& raw) {
  std::uint64_t len = meta >> 4;
  std::uint8_t code = meta & 15;
  auto bytes = raw.take(len);
  if (!raw.ok()) return std::unexpected("value column shorter than its metadata says");
  auto num = [&](bool is_signed) -> std::expected<std::uint64_t, Err> {
    Reader r(bytes);
    std::uint64_t v = is_signed ? static_cast<std::uint64_t>(r.sleb()) : r.uleb();
    // A number must use exactly its len bytes; leftover bytes are an error.
    if (!r.ok() || !r.done()) return std::unexpected("bad number in value column");
    return v;
  };
  switch (code) {
    case 0:
    case 1:
    case 2:
      if (len != 0) return std::unexpected("null/bool value with a length");
      if (code == 0) return Null{};
      return code == 2;
    case 3: {
      auto v = num(false);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case 4:
    case 8:
    case 9: {
      auto v = num(true);
      if (!v) return std::unexpected(v.error());
      auto s = static_cast<std::int64_t>(*v);
      if (code == 4) return s;
      if (code == 8) return Counter{s};
      return Timestamp{s};
    }
    case 5: {
      if (len != 8) return std::unexpected("f64 value is not 8 bytes");
      double d;
      std::memcpy(&d, bytes.data(), 8);
      return d;
    }
    case 6: {
      std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!valid_utf8(s)) return std::unexpected("string value is not valid UTF-8");
      return s;
    }
    case 7:
      return Bytes(bytes.begin(), bytes.end());
    // Codes 10–15 from the 4-bit field are kept as UnknownScalar with their raw bytes, which
    // encode_value writes back unchanged.
    default:
      return UnknownScalar{code, Bytes(bytes.begin(), bytes.end())};
  }
}

// ---- DEFLATE ----
Bytes deflate_raw(std::span<const std::uint8_t> in) {
  return Deflater()(in);
}

// Level 1 with window bits -15 selects raw DEFLATE, which has no zlib header or trailer, and
// memLevel 8.
Deflater::Deflater() : z_(new z_stream_s{}) {
  deflateInit2(z_.get(), 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

Deflater::~Deflater() {
  deflateEnd(z_.get());
}

// The stream and output buffer are reused across calls. deflateReset clears the state and
// total_out each time, and the buffer only ever grows.
Bytes Deflater::operator()(std::span<const std::uint8_t> in) {
  z_stream& z = *z_;
  deflateReset(&z);
  // Into uninitialised room for the worst case: only what is written is touched.
  const std::size_t bound = deflateBound(&z, in.size()) + 16;
  if (bound > room_) {
    buf_.reset(new std::uint8_t[bound]);
    room_ = bound;
  }
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = buf_.get();
  z.avail_out = static_cast<uInt>(room_);
  // The buffer is sized from deflateBound, so a single Z_FINISH call finishes the stream and
  // total_out is the output length.
  deflate(&z, Z_FINISH);
  return Bytes(buf_.get(), buf_.get() + z.total_out);
}

namespace {

// Runs raw DEFLATE data through inflate, `room(have)` saying where the output goes once `have`
// bytes are out (where and how much room); returns the length. Fails past `max_out` bytes.
template <typename Room>
std::expected<std::size_t, Err> inflate_stream(std::span<const std::uint8_t> in,
                                               std::size_t max_out, Room&& room) {
  z_stream z{};
  // Window bits -15 expect raw DEFLATE, matching Deflater.
  if (inflateInit2(&z, -15) != Z_OK) return std::unexpected("cannot start inflate");
  // Runs inflateEnd on every return path after a successful init.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t have = 0;
  for (;;) {
    // room is called on each round with the byte count produced so far.
    auto [at, n] = room(have);
    z.next_out = at;
    z.avail_out = static_cast<uInt>(n);
    int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = n - z.avail_out;
    // Bytes are counted before rc is examined, so the output of the final call is capped too. have
    // never exceeds max_out, so the subtraction cannot underflow.
    if (got > max_out - have) return std::unexpected("compressed data inflates too far");
    have += got;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with the input used up means the stream ended early. Any other code is reported,
    // with zlib's message when it set one.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return std::unexpected("truncated compressed data");
    return std::unexpected(std::string("corrupt compressed data") + (z.msg ? ": " : "") +
                           (z.msg ? z.msg : ""));
  }
  // Input left over after the end of the stream is rejected.
  if (z.avail_in != 0) return std::unexpected("trailing bytes after compressed data");
  return have;
}

}  // namespace

std::expected<std::size_t, Err> inflated_size(std::span<const std::uint8_t> in,
                                              std::size_t max_out) {
  // The output is thrown away as it comes: only its length is wanted.
  constexpr std::size_t kScratch = 64 * 1024;
  // Each thread allocates its scratch buffer once and reuses it, overwriting it on every round.
  thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kScratch]);
  return inflate_stream(
      in, max_out,
      [&](std::size_t) { return std::pair<std::uint8_t*, std::size_t>{scratch.get(), kScratch}; });
}

std::expected<void, Err> inflate_into(std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out) {
  auto r = inflate_stream(
      in, out.size(),
      [&](std::size_t have) {
        // One byte past the end when full, so that more data shows as an error.
        static thread_local std::uint8_t probe;
        // Once out is full, a one-byte slot is offered, so any further byte makes got = 1 >
        // max_out − have = 0 and fails as "inflates too far". Chunks are capped at 2^30 so they
        // fit avail_out's uInt.
        return have == out.size() ? std::pair<std::uint8_t*, std::size_t>{&probe, 1}
                                  : std::pair<std::uint8_t*, std::size_t>{
                                        out.data() + have,
                                        std::min<std::size_t>(out.size() - have, 1u << 30)};
      });
  if (!r) return std::unexpected(r.error());
  // The stream ended before out was filled.
  if (*r != out.size()) return std::unexpected("truncated compressed data");
  return {};
}

// Decompresses twice: first to measure the output under the cap, then into a buffer of exactly
// that size. A failure in either pass is returned as the error.
std::expected<Bytes, Err> inflate_raw(std::span<const std::uint8_t> in, std::size_t max_out) {
  // Its length first, then straight into a buffer of that size: no growing, no copies.
  auto n = inflated_size(in, max_out);
  if (!n) return std::unexpected(n.error());
  Bytes out(*n);
  if (auto r = inflate_into(in, out); !r) return std::unexpected(r.error());
  return out;
}

// Hashes a followed by b as one message; skipping an empty b leaves the digest unchanged.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, a.size(), a.data());
  if (!b.empty()) sha256_update(&ctx, b.size(), b.data());
  std::array<std::uint8_t, 32> out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// Rejects lead bytes 0x80–0xBF and 0xF8–0xFF, truncated sequences, missing continuation bytes,
// overlong forms, surrogates and code points above U+10FFFF. Empty input is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // For example, C0 80 decodes to 0 in two bytes and is rejected as overlong, and ED A0 80
    // decodes to 0xD800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

}  // namespace automerge::enc
