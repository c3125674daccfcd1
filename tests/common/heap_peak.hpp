// The heap's live bytes and the most it held above a starting point, for tests and benchmarks
// that bound what a piece of work may hold.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime (its header is not installed with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace chat::testing {

// The heap's live bytes, as the allocator counts them (AddressSanitizer's own when it runs, whose
// quarantine of freed blocks would make the resident size say more than the program holds).
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The most the heap held above where it stood at the start, sampled every millisecond.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use()), thread_([this] { run(); }) {}
  ~HeapPeak() { stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  void run() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), heap_in_use());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace chat::testing
