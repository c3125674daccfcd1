/*
 * Keeps one background thread that takes the newest submitted query, asks its provider for the
 * first page outside the lock, and appends the answer for the UI thread to collect with
 * take_answers. The destructor sets stopping_ and joins, so a job not yet started is dropped.
 */
#include "vesk_ui/palette/search_worker.hpp"

#include <utility>

namespace vesk_ui::palette {

// The thread starts in the initializer list; since thread_ is declared last, the mutex, condition
// variables and callback exist before run begins.
SearchWorker::SearchWorker(std::function<void()> on_answer)
    : on_answer_(std::move(on_answer)), thread_([this] { run(); }) {}

SearchWorker::~SearchWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  // join waits for a search already running to finish; run checks stopping_ before taking a job,
  // so a waiting job never runs.
  thread_.join();
}

void SearchWorker::submit(std::shared_ptr<const search::SearchProvider> provider, std::string query,
                          std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // Overwrites any job the worker has not yet taken.
    pending_ = Job{std::move(provider), std::move(query), generation};
  }
  cv_.notify_one();
}

std::vector<SearchAnswer> SearchWorker::take_answers() {
  std::lock_guard lock(mutex_);
  return std::exchange(answers_, {});
}

bool SearchWorker::wait_for_answer(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also catches answers stored before the wait began, as well as spurious wakeups.
  return answered_.wait_for(lock, timeout, [this] { return !answers_.empty(); });
}

void SearchWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || pending_; });
      // Stopping takes precedence over a pending job.
      if (stopping_) return;
      job = std::move(*pending_);
      pending_.reset();
    }
    SearchAnswer answer{job.generation, {}};
    if (job.provider) answer.hits = job.provider->search_first_page(job.query);
    // The provider is released before the answer is stored, so an idle worker does not keep it
    // alive.
    job.provider.reset();
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    answered_.notify_all();
    // The callback runs outside the lock, after the answer is visible to take_answers.
    if (on_answer_) on_answer_();
  }
}

}  // namespace vesk_ui::palette
