// A vector in fixed segments, for the tables of one entry per op or element.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "automerge/big_alloc.hpp"

namespace automerge::opset {

// A vector in fixed segments: growing never moves what is stored, so a document of millions of
// ops never copies them all at once, and the memory is never held twice.
template <typename T>
class SegVec {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr int kShift = 14;
  static constexpr std::size_t kSeg = std::size_t{1} << kShift;
  SegVec() = default;
  SegVec(const SegVec&) = delete;
  SegVec& operator=(const SegVec&) = delete;
  ~SegVec() {
    stop_prefault();
    if (block_) ::munmap(block_, block_bytes_);
  }
  T& operator[](std::size_t i) { return segs_[i >> kShift].get()[i & (kSeg - 1)]; }
  const T& operator[](std::size_t i) const { return segs_[i >> kShift].get()[i & (kSeg - 1)]; }
  std::size_t size() const { return size_; }
  T& push_back(const T& v) {
    // Segments are left uninitialised: every slot is written before it is read.
    if ((size_ & (kSeg - 1)) == 0 && (size_ >> kShift) == segs_.size()) {
      // Segments come from the heap, but for a table a load fills: from its second on, from
      // huge pages.
      if (segs_.empty() || !huge_)
        segs_.emplace_back(
            static_cast<T*>(::operator new(kSeg * sizeof(T), std::align_val_t{alignof(T)})),
            Free{true});
      else
        segs_.emplace_back(static_cast<T*>(arena_.take(kSeg * sizeof(T), alignof(T))),
                           Free{false});
    }
    T* slot = segs_[size_ >> kShift].get() + (size_ & (kSeg - 1));
    ++size_;
    return *new (slot) T(v);
  }
  T& back() { return (*this)[size_ - 1]; }
  // Takes its segments from huge pages from now on (a load that will fill the table).
  void prefer_huge() { huge_ = true; }
  // Bytes held, segments and their table.
  std::size_t held() const {
    return segs_.size() * kSeg * sizeof(T) + segs_.capacity() * sizeof(segs_[0]);
  }
  // Grows to `n` elements, the new ones `v`; never shrinks.
  void grow_to(std::size_t n, const T& v) {
    while (size_ < n) {
      // A segment's worth at a time.
      if ((size_ & (kSeg - 1)) == 0) {
        push_back(v);
        continue;
      }
      const std::size_t k = std::min(n - size_, kSeg - (size_ & (kSeg - 1)));
      T* at = segs_[size_ >> kShift].get() + (size_ & (kSeg - 1));
      std::uninitialized_fill_n(at, k, v);
      size_ += k;
    }
  }
  // Room for `n` elements in one block, when empty and `n` is large (a load knows its size):
  // huge pages where the system allows, so that filling it takes a fraction of the page faults.
  void reserve(std::size_t n) {
    std::size_t segs = (n + kSeg - 1) >> kShift;
    if (size_ || block_ || segs < 8) return;
    std::size_t bytes = segs * kSeg * sizeof(T);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, bytes, MADV_HUGEPAGE);
    block_ = p;
    block_bytes_ = bytes;
    segs_.clear();
    for (std::size_t i = 0; i < segs; ++i)
      segs_.emplace_back(static_cast<T*>(p) + i * kSeg, Free{false});
  }
  // After reserve: the pages of the first `n` elements are faulted in on a helper thread while
  // the caller fills them. The kernel zeroes each new page on its first touch, which on a large
  // load is a good part of its time; this way it is not spent on the caller's thread. The helper
  // works from the far end back, so the two rarely meet on one page, and it never writes data.
  void prefault(std::size_t n) {
#ifdef MADV_POPULATE_WRITE
    if (!block_ || prefault_.joinable()) return;
    // Whole pages: the block starts on one and spans whole ones.
    const std::size_t bytes = std::min(block_bytes_, (n * sizeof(T) + 4095) & ~std::size_t{4095});
    if (bytes < (std::size_t{8} << 20)) return;
    auto run = [this, bytes] {
      constexpr std::size_t kStep = std::size_t{4} << 20;  // a multiple of any page size
      auto* base = static_cast<char*>(block_);
      for (std::size_t end = bytes; end > 0 && !stop_.load(std::memory_order_relaxed);) {
        const std::size_t begin = end > kStep ? end - kStep : 0;
        if (::madvise(base + begin, end - begin, MADV_POPULATE_WRITE) != 0) break;
        end = begin;
      }
    };
    try {
      prefault_ = std::thread(run);
    } catch (const std::system_error&) {
      // No thread to be had: the pages are faulted in as they are filled, as without this.
    }
#else
    (void)n;
#endif
  }

 private:
  struct Free {
    bool owned = true;
    void operator()(T* p) const {
      if (owned) ::operator delete(p, std::align_val_t{alignof(T)});
    }
  };
  void stop_prefault() {
    if (!prefault_.joinable()) return;
    stop_ = true;
    prefault_.join();
  }
  std::vector<std::unique_ptr<T, Free>> segs_;
  HugeArena arena_;
  bool huge_ = false;
  std::size_t size_ = 0;
  void* block_ = nullptr;
  std::size_t block_bytes_ = 0;
  std::thread prefault_;
  std::atomic<bool> stop_{false};
};

// A vector of any type whose elements never move, in chunks of 16, 32, 64, ... elements: one
// allocation per doubling instead of one per few elements (as a deque makes), and a small
// document stays small.
template <typename T>
class StableVec {
 public:
  StableVec() = default;
  StableVec(const StableVec&) = delete;
  StableVec& operator=(const StableVec&) = delete;
  ~StableVec() {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~T();
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      const std::size_t bytes = (kFirst << k) * sizeof(T);
      if (bytes < BigAlloc<T>::kMapped)
        ::operator delete(chunks_[k], std::align_val_t{alignof(T)});
      else
        ::munmap(chunks_[k], bytes);
    }
  }
  T& operator[](std::size_t i) { return at(i); }
  const T& operator[](std::size_t i) const { return const_cast<StableVec*>(this)->at(i); }
  std::size_t size() const { return size_; }
  T& emplace_back() {
    const auto [k, off] = locate(size_);
    if (k == chunks_.size())
      chunks_.push_back(static_cast<T*>(chunk_memory((kFirst << k) * sizeof(T))));
    T* p = new (chunks_[k] + off) T();
    ++size_;
    return *p;
  }

 private:
  static constexpr std::size_t kFirst = 16;
  // The chunks of a large table (2 MiB and more) are blocks of their own on huge pages.
  static void* chunk_memory(std::size_t bytes) {
    if (bytes < BigAlloc<T>::kMapped) return ::operator new(bytes, std::align_val_t{alignof(T)});
    return BigAlloc<T>::map_huge(bytes);
  }
  // Chunk k holds kFirst << k elements and starts at element kFirst * (2^k - 1).
  static std::pair<std::size_t, std::size_t> locate(std::size_t i) {
    const std::size_t k = static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
    return {k, i - kFirst * ((std::size_t{1} << k) - 1)};
  }
  T& at(std::size_t i) {
    const auto [k, off] = locate(i);
    return chunks_[k][off];
  }
  std::vector<T*> chunks_;
  std::size_t size_ = 0;
};

}  // namespace automerge::opset
