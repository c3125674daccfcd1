// The messages of several channels read as one list, channel after channel, without copying
// them: each channel's messages stay where they are kept and the chain points at them. It is valid
// until those lists change (for the app's `all_messages`: until the next refresh).
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

#include "doc/view_model.hpp"

namespace chat {

class MessageChain {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    iterator() = default;
    reference operator*() const { return (*segments_)[segment_][index_]; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++index_;
      skip_ended();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.segment_ == b.segment_ && a.index_ == b.index_;
    }

   private:
    friend class MessageChain;
    iterator(const std::vector<std::span<const Message>>* segments, std::size_t segment)
        : segments_(segments), segment_(segment) {
      skip_ended();
    }
    void skip_ended() {
      while (segment_ < segments_->size() && index_ >= (*segments_)[segment_].size()) {
        ++segment_;
        index_ = 0;
      }
    }
    const std::vector<std::span<const Message>>* segments_ = nullptr;
    std::size_t segment_ = 0;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;
  using value_type = Message;

  iterator begin() const { return iterator(&segments_, 0); }
  iterator end() const { return iterator(&segments_, segments_.size()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Walks the channels: cost grows with their number, not with the messages.
  const Message& operator[](std::size_t i) const {
    for (const auto& s : segments_) {
      if (i < s.size()) return s[i];
      i -= s.size();
    }
    return segments_.back()[segments_.back().size()];  // out of range, as with a vector
  }
  const std::vector<std::span<const Message>>& segments() const { return segments_; }

  void clear() {
    segments_.clear();
    size_ = 0;
  }
  void append(std::span<const Message> messages) {
    if (messages.empty()) return;
    segments_.push_back(messages);
    size_ += messages.size();
  }
  // An owned copy, for a reader that keeps the messages beyond the next change.
  std::vector<Message> to_vector() const { return std::vector<Message>(begin(), end()); }

 private:
  std::vector<std::span<const Message>> segments_;
  std::size_t size_ = 0;
};

}  // namespace chat
