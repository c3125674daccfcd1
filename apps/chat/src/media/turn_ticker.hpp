// Calls a function at a steady interval on a thread of its own until it is dropped. A call needs
// turns at the pace of its audio packets even while nothing moves on screen: the ticker wakes the
// host, whose loop otherwise sleeps until input arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace chat {

class TurnTicker {
 public:
  TurnTicker(std::chrono::milliseconds interval, void (*tick)())
      : thread_([interval, tick](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any cv;
          std::unique_lock lock(mutex);
          for (;;) {
            cv.wait_for(lock, stop, interval, [] { return false; });
            if (stop.stop_requested()) return;
            tick();
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace chat
