// An allocator for the large tables of a document (an entry per op or per element): blocks of
// 2 MiB or more are mapped directly and marked for huge pages where the system allows, so that
// filling a table of millions of entries takes a fraction of the page faults.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace automerge {

// Memory for a table that grows by many pieces (segments, tree nodes): carved in order from
// mappings of 32 MiB marked for huge pages, where a page fault brings in 2 MiB at a time instead
// of 4 KiB. Untouched parts of a mapping take address space only. Given back all at once.
class HugeArena {
 public:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  static constexpr std::size_t kMap = std::size_t{32} << 20;
  HugeArena() = default;
  HugeArena(const HugeArena&) = delete;
  HugeArena& operator=(const HugeArena&) = delete;
  ~HugeArena() {
    for (auto [p, n] : maps_) ::munmap(p, n);
  }
  // `bytes` aligned to `align` (at most a page).
  void* take(std::size_t bytes, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (maps_.empty() || at + bytes > maps_.back().second) {
      map(bytes);
      at = 0;
    }
    used_ = at + bytes;
    return static_cast<char*>(maps_.back().first) + at;
  }

 private:
  void map(std::size_t bytes) {
    const std::size_t n = std::max(kMap, (bytes + kHuge - 1) & ~(kHuge - 1));
    // One huge page more than needed, to start on a huge page boundary.
    void* p = ::mmap(nullptr, n + kHuge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + kHuge - 1) & ~(kHuge - 1);
    if (start > base) ::munmap(p, start - base);
    if (start + n < base + n + kHuge) ::munmap(reinterpret_cast<void*>(start + n),
                                                base + n + kHuge - (start + n));
    ::madvise(reinterpret_cast<void*>(start), n, MADV_HUGEPAGE);
    maps_.emplace_back(reinterpret_cast<void*>(start), n);
    used_ = 0;
  }
  std::vector<std::pair<void*, std::size_t>> maps_;
  std::size_t used_ = 0;
};

template <typename T>
struct BigAlloc {
  using value_type = T;
  static constexpr std::size_t kMapped = std::size_t{2} << 20;

  BigAlloc() = default;
  template <typename U>
  BigAlloc(const BigAlloc<U>&) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_huge(bytes));
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapped)
      ::operator delete(p);
    else
      ::munmap(p, bytes);
  }
  // A block of its own, marked for huge pages (given back with munmap).
  static void* map_huge(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return p;
  }
  friend bool operator==(const BigAlloc&, const BigAlloc&) { return true; }
};

template <typename T>
using BigVec = std::vector<T, BigAlloc<T>>;

// What an allocation of `n` bytes takes from the heap (glibc: an 8-byte header, 16-byte steps,
// at least 32), for estimates of memory held.
inline std::size_t heap_bytes(std::size_t n) {
  if (n == 0) return 0;
  std::size_t c = (n + 8 + 15) & ~std::size_t{15};
  return c < 32 ? 32 : c;
}
template <typename T>
std::size_t held_bytes(const BigVec<T>& v) {
  std::size_t n = v.capacity() * sizeof(T);
  return n >= BigAlloc<T>::kMapped ? n : heap_bytes(n);
}

}  // namespace automerge
