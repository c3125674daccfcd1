// The Bloom filter a sync message uses to summarise the changes its sender has: the encoding
// and probe sequence the reference implementation uses, so filters are exchanged byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "automerge/types.hpp"

namespace automerge {

class BloomFilter {
 public:
  static constexpr std::uint32_t kBitsPerEntry = 10;  // about 1% false positives
  static constexpr std::uint32_t kProbes = 7;
  // Probes a received filter may ask for: each costs a step per hash tested.
  static constexpr std::uint32_t kMaxProbes = 64;

  BloomFilter() = default;
  static BloomFilter from_hashes(std::span<const ChangeHash> hashes);
  // The encoded form (empty for an empty filter). Refuses trailing bytes, a filter with entries
  // but no bits, and more probes than kMaxProbes.
  static std::expected<BloomFilter, std::string> parse(std::span<const std::uint8_t> bytes);

  Bytes to_bytes() const;
  // False for an empty filter; true for every hash added (and about 1% of others).
  bool contains(const ChangeHash& hash) const;
  std::uint32_t entries() const { return entries_; }

 private:
  template <typename F>
  void probes(const ChangeHash& hash, F&& f) const;

  std::uint32_t entries_ = 0;
  std::uint32_t bits_per_entry_ = kBitsPerEntry;
  std::uint32_t probes_ = kProbes;
  Bytes bits_;
};

}  // namespace automerge
