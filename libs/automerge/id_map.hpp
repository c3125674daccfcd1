// An open-addressing hash map from a non-zero 64-bit key (a packed op id) to a 32-bit index.
// Op ids are looked up for every op applied, so this avoids a node allocation per entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "automerge/big_alloc.hpp"
#include "automerge/seg_vec.hpp"

namespace automerge {

class IdMap {
 public:
  std::uint32_t* find(std::uint64_t k) {
    if (slots_.empty() || k == 0) return nullptr;  // 0 marks empty slots
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(k) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == k) return &slots_[i].val;
      if (slots_[i].key == 0) return nullptr;
    }
  }
  const std::uint32_t* find(std::uint64_t k) const { return const_cast<IdMap*>(this)->find(k); }
  // Inserts or overwrites; returns false if the key was present (its value is then replaced).
  bool put(std::uint64_t k, std::uint32_t v) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(k) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == k) {
        slots_[i].val = v;
        return false;
      }
      if (slots_[i].key == 0) {
        slots_[i] = {k, v};
        ++used_;
        return true;
      }
    }
  }
  void reserve(std::size_t n) {
    while (slots_.size() * 3 < n * 4) grow();
  }
  std::size_t size() const { return used_; }
  std::size_t held() const { return held_bytes(slots_); }

 private:
  // splitmix64's finaliser: every input bit reaches the low bits used as the slot.
  static std::size_t mix(std::uint64_t k) {
    k ^= k >> 30;
    k *= 0xbf58476d1ce4e5b9ULL;
    k ^= k >> 27;
    k *= 0x94d049bb133111ebULL;
    k ^= k >> 31;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    BigVec<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    used_ = 0;
    for (auto& s : old)
      if (s.key) put(s.key, s.val);
  }
  // Key and value side by side: a lookup touches one cache line.
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t val = 0;
  };
  BigVec<Slot> slots_;
  std::size_t used_ = 0;
};

// Op id -> op index for every op of a document. An actor's ops have runs of consecutive
// counters, so entries live in small pages found through a hash of (counter / 64, actor): runs
// share a page and a cache line instead of scattering over a table. Sparse counters cost at most
// one page per op.
class OpIndex {
 public:
  std::uint32_t* find(std::uint64_t id) {
    std::uint32_t* page = page_of(id, false);
    if (!page) return nullptr;
    std::uint32_t* v = &page[(id >> 32) & 63];
    return *v == kEmpty ? nullptr : v;
  }
  const std::uint32_t* find(std::uint64_t id) const { return const_cast<OpIndex*>(this)->find(id); }
  // As find, without remembering the page: safe from several threads while nothing is put.
  const std::uint32_t* find_shared(std::uint64_t id) const {
    const std::uint64_t key = page_key(id);
    const std::uint32_t* at = key == last_key_ ? &last_page_ : index_.find(key);
    if (!at) return nullptr;
    const std::uint32_t* v = &pages_[*at][(id >> 32) & 63];
    return *v == kEmpty ? nullptr : v;
  }
  void put(std::uint64_t id, std::uint32_t v) { page_of(id, true)[(id >> 32) & 63] = v; }
  // As put, unless `id` has an entry already: false then, and the entry stays.
  bool put_new(std::uint64_t id, std::uint32_t v) {
    std::uint32_t& at = page_of(id, true)[(id >> 32) & 63];
    if (at != kEmpty) return false;
    at = v;
    return true;
  }
  std::size_t held() const { return pages_.held() + index_.held(); }
  // With room to grow: the first ops after a load must not copy every page.
  void reserve(std::size_t n, std::size_t likely = 0) {
    pages_.reserve(n / 64 + n / 256 + 16);
    pages_.prefault(std::min(n, likely) / 64);
    index_.reserve(n / 64 + n / 256 + 16);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  using Page = std::array<std::uint32_t, 64>;
  // (counter / 64) << 32 | actor, plus one so that it is never 0
  static std::uint64_t page_key(std::uint64_t id) {
    return (((id >> 32) >> 6) << 32 | (id & 0xffffffffu)) + 1;
  }
  std::uint32_t* page_of(std::uint64_t id, bool create) {
    const std::uint64_t key = page_key(id);
    if (key == last_key_) return pages_[last_page_].data();
    std::uint32_t* at = index_.find(key);
    if (!at) {
      if (!create) return nullptr;
      Page p;
      p.fill(kEmpty);
      pages_.push_back(p);  // a segmented table: a new page never moves the others
      index_.put(key, static_cast<std::uint32_t>(pages_.size() - 1));
      at = index_.find(key);
    }
    last_key_ = key;
    last_page_ = *at;
    return pages_[*at].data();
  }
  opset::SegVec<Page> pages_;
  IdMap index_;
  std::uint64_t last_key_ = 0;  // the page used last: runs of ids skip the hash
  std::uint32_t last_page_ = 0;
};

}  // namespace automerge
