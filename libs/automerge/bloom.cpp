/*
 * Builds, encodes, parses and queries the sync message's Bloom filter. from_hashes sizes the bit
 * array from the entry count and the bits per entry, then sets every probed bit. contains tests
 * the same positions, and parse and to_bytes move three LEB128 header fields followed by the raw
 * bit bytes. All of them share one probe sequence, so a filter built here and one parsed from
 * bytes answer alike.
 */
#include "automerge/bloom.hpp"

#include <cmath>
#include <cstring>

#include "automerge/encoding.hpp"

namespace automerge {
namespace {

// Rounds the bit count up to whole bytes: 3 entries at 10 bits each are 30 bits, so ceil(3.75)
// gives 4 bytes. Zero entries give zero bytes.
std::size_t bits_capacity(std::uint32_t entries, std::uint32_t bits_per_entry) {
  return static_cast<std::size_t>(
      std::ceil(static_cast<double>(entries) * static_cast<double>(bits_per_entry) / 8.0));
}

// Reads four bytes from `at` as a little-endian word; the callers pass 0, 4 and 8, so only the
// first twelve bytes are used.
std::uint32_t le32(const ChangeHash& h, int at) {
  return std::uint32_t{h.bytes[at]} | std::uint32_t{h.bytes[at + 1]} << 8 |
         std::uint32_t{h.bytes[at + 2]} << 16 | std::uint32_t{h.bytes[at + 3]} << 24;
}

}  // namespace

// Double hashing over the first twelve bytes of the (already uniform) change hash.
template <typename F>
void BloomFilter::probes(const ChangeHash& hash, F&& f) const {
  // The modulo is the number of bits, so it is zero for an empty array; from_hashes and contains
  // only reach here with bits present.
  const std::uint64_t modulo = 8 * std::uint64_t{bits_.size()};
  // With 80 bits, x=5, y=13 and z=2, the probed positions are 5, 18, 33 and 50: y itself grows by
  // z at each step.
  std::uint64_t x = le32(hash, 0) % modulo, y = le32(hash, 4) % modulo, z = le32(hash, 8) % modulo;
  // An f that returns false ends the sequence; contains uses this to stop at the first clear bit.
  if (!f(x)) return;
  for (std::uint32_t i = 1; i < probes_; ++i) {
    x = (x + y) % modulo;
    y = (y + z) % modulo;
    if (!f(x)) return;
  }
}

BloomFilter BloomFilter::from_hashes(std::span<const ChangeHash> hashes) {
  BloomFilter b;
  b.entries_ = static_cast<std::uint32_t>(hashes.size());
  b.bits_.assign(bits_capacity(b.entries_, b.bits_per_entry_), 0);
  for (auto& h : hashes)
    b.probes(h, [&](std::uint64_t p) {
      // Byte p/8, bit p%8 from the low end: position 18 sets bit 2 of byte 2.
      b.bits_[p >> 3] |= static_cast<std::uint8_t>(1u << (p & 7));
      return true;
    });
  return b;
}

std::expected<BloomFilter, std::string> BloomFilter::parse(std::span<const std::uint8_t> bytes) {
  BloomFilter b;
  // Empty bytes give the default empty filter, matching what to_bytes writes for zero entries.
  if (bytes.empty()) return b;
  enc::Reader r(bytes);
  // The reader records any failure, so one check after all three reads covers each of them.
  std::uint64_t entries = r.uleb(), per = r.uleb(), probes = r.uleb();
  if (!r.ok()) return std::unexpected("bloom filter: " + r.error());
  if (entries > UINT32_MAX || per > UINT32_MAX)
    return std::unexpected("bloom filter: size out of range");
  if (probes > kMaxProbes)
    return std::unexpected("bloom filter: " + std::to_string(probes) + " probes (at most " +
                           std::to_string(kMaxProbes) + ")");
  b.entries_ = static_cast<std::uint32_t>(entries);
  b.bits_per_entry_ = static_cast<std::uint32_t>(per);
  b.probes_ = static_cast<std::uint32_t>(probes);
  std::size_t n = bits_capacity(b.entries_, b.bits_per_entry_);
  if (b.entries_ != 0 && n == 0) return std::unexpected("bloom filter: entries but no bits");
  // Trailing bytes and short bit arrays are both refused, so every probe position lies inside
  // bits_.
  if (n != r.remaining())
    return std::unexpected("bloom filter: " + std::to_string(r.remaining()) +
                           " bytes of bits where " + std::to_string(n) + " are due");
  auto bits = r.take(n);
  b.bits_.assign(bits.begin(), bits.end());
  return b;
}

Bytes BloomFilter::to_bytes() const {
  Bytes out;
  // A filter with no entries encodes to nothing, whatever its bits.
  if (entries_ == 0) return out;
  enc::put_uleb(out, entries_);
  enc::put_uleb(out, bits_per_entry_);
  enc::put_uleb(out, probes_);
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

bool BloomFilter::contains(const ChangeHash& hash) const {
  // Guards probes against a zero modulo.
  if (entries_ == 0 || bits_.empty()) return false;
  bool all = true;
  probes(hash, [&](std::uint64_t p) {
    // all holds the bit just tested, so the result is false as soon as one probed bit is clear.
    all = (bits_[p >> 3] >> (p & 7)) & 1;
    return all;
  });
  return all;
}

}  // namespace automerge
