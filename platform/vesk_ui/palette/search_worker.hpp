// Runs the palette's queries off the UI thread: one worker, one waiting query at most. A query
// handed in while another waits replaces it (nobody wants the results of a keystroke already
// typed over); each answer carries the generation of its query and wakes the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk_ui/search/provider.hpp"

namespace vesk_ui::palette {

namespace search = vesk_ui::search::provider;

struct SearchAnswer {
  std::uint64_t generation = 0;
  std::vector<search::SearchHit> hits;
};

class SearchWorker {
 public:
  // `on_answer` runs on the worker after each answer is stored (the host wakes its loop there).
  explicit SearchWorker(std::function<void()> on_answer = {});
  ~SearchWorker();
  SearchWorker(const SearchWorker&) = delete;
  SearchWorker& operator=(const SearchWorker&) = delete;

  // Asks `provider` (kept alive by the worker while it runs) for the first page of `query`.
  void submit(std::shared_ptr<const search::SearchProvider> provider, std::string query,
              std::uint64_t generation);
  // The answers stored since the last call, oldest first.
  std::vector<SearchAnswer> take_answers();
  // Waits until an answer is stored or `timeout` passed; true when one is there.
  bool wait_for_answer(std::chrono::milliseconds timeout);

 private:
  struct Job {
    std::shared_ptr<const search::SearchProvider> provider;
    std::string query;
    std::uint64_t generation = 0;
  };
  void run();

  std::function<void()> on_answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable answered_;
  std::optional<Job> pending_;
  std::vector<SearchAnswer> answers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vesk_ui::palette
