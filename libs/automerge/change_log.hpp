// Which objects received ops since a point in a document's history: a bounded log of the object
// of every applied op, consecutive ops on one object stored as one run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace automerge {

class ChangeLog {
 public:
  // A mark holds the instance in its high bits, so marks of other instances never match.
  static constexpr int kOpBits = 38;
  static constexpr std::uint64_t kInstances = (std::uint64_t{1} << (64 - kOpBits)) - 1;
  static constexpr std::size_t kDefaultLimit = 1 << 16;

  explicit ChangeLog(std::size_t limit = kDefaultLimit)
      : instance_(next_instance().fetch_add(1, std::memory_order_relaxed) % kInstances + 1),
        limit_(limit) {}

  std::uint64_t mark() const { return instance_ << kOpBits | applied_; }

  // Called once per applied op.
  void note(std::uint32_t obj) {
    if (entries_.empty() || entries_.back().obj != obj) {
      if (entries_.size() >= limit_) trim();
      entries_.push_back({obj, applied_});
    }
    ++applied_;
  }

  // Forgets everything before now (a loaded document starts here).
  void reset() {
    entries_.clear();
    floor_ = applied_;
  }

  // Object indexes that received ops since `mark`, each once; nullopt when the log cannot tell.
  std::optional<std::vector<std::uint32_t>> since(std::uint64_t mark) const {
    if (mark >> kOpBits != instance_) return std::nullopt;
    std::uint64_t at = mark & ((std::uint64_t{1} << kOpBits) - 1);
    if (at < floor_ || at > applied_) return std::nullopt;
    std::vector<std::uint32_t> out;
    if (at == applied_) return out;
    auto it = std::upper_bound(entries_.begin(), entries_.end(), at,
                               [](std::uint64_t x, const Entry& e) { return x < e.first; });
    if (it != entries_.begin()) --it;
    for (; it != entries_.end(); ++it) out.push_back(it->obj);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  struct Entry {
    std::uint32_t obj;
    std::uint64_t first;  // the first op of the run
  };
  static std::atomic<std::uint64_t>& next_instance() {
    static std::atomic<std::uint64_t> n{0};
    return n;
  }
  // Drops the older half: amortised O(1) per entry.
  void trim() {
    std::size_t drop = entries_.size() / 2;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    floor_ = entries_.empty() ? applied_ : entries_.front().first;
  }

  std::uint64_t instance_;
  std::size_t limit_;
  std::vector<Entry> entries_;
  std::uint64_t applied_ = 0;  // ops applied by this instance
  std::uint64_t floor_ = 0;    // the first op the log still covers
};

}  // namespace automerge
