// State shared between a test and another thread (an event loop's handlers, say): `update`
// changes it under the lock and wakes the waiters; `wait` blocks until a predicate holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace chat::testing {

template <class Self>
struct Watched {
  std::mutex m;
  std::condition_variable cv;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(self()); });
  }
  template <class Fn>
  void update(Fn fn) {
    {
      std::lock_guard lock(m);
      fn(self());
    }
    cv.notify_all();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace chat::testing
