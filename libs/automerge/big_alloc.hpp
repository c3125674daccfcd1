// An allocator for the large tables of a document (an entry per op or per element): blocks of
// 2 MiB or more are mapped directly and marked for huge pages where the system allows, so that
// filling a table of millions of entries takes a fraction of the page faults.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace automerge {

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
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapped)
      ::operator delete(p);
    else
      ::munmap(p, bytes);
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
