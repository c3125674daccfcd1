// A channel from a worker thread to the UI thread. The worker sends without waiting; once the
// receiving end is gone, sends answer false and the worker drops its reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace chat {

namespace detail {
template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> items;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  // False when the receiver has gone; the item is then dropped.
  bool send(T item) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->arrived.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ReplyReceiver() { close(); }

  // The oldest reply, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // The oldest reply, waiting at most `timeout` for one.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, timeout, [&] { return !state_->items.empty(); });
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace chat
