// A bounded multi-producer, single-consumer queue between threads, with two ends. Dropping every
// sending end closes the queue for the receiver once it is empty; dropping the receiving end makes
// every later send answer Closed. Sends never wait: a full queue answers Full and the caller
// decides what to drop. The media transports use it for incoming frames (filled by network
// threads, drained by the UI thread) and for each peer's outgoing frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace chat {

enum class SendResult { Accepted, Full, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;  // an item arrived or the last sender left
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Offers one item without waiting.
  SendResult try_send(T item) {
    if (!state_) return SendResult::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::Closed;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return SendResult::Accepted;
  }

  // True once the receiving end is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { release(); }

  // Takes the oldest item without waiting; none when the queue is empty.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits for the next item; none once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // As recv, but gives up after the timeout.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // True when the queue is empty and no sender is left: nothing will ever arrive.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
struct BoundedChannel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

// A new queue holding at most `capacity` items.
template <typename T>
BoundedChannel<T> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return BoundedChannel<T>{ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace chat
