// Containers for the tables of a document that grow with its history (its changes and the index
// of their hashes). They grow in fixed segments and never move, copy or rehash what they hold:
// a vector that doubles or a hash table that rehashes does all of that in one call, and the
// fresh memory it then fills is faulted in all at once, which on a large history is many
// milliseconds inside one edit. Here an append touches at most one new segment, lazily.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace automerge {

// A vector in segments of 2^Shift elements: appending never moves an element, and references
// stay valid until clear() or destruction.
template <typename T, int Shift = 8>
class SegList {
 public:
  static constexpr std::size_t kSeg = std::size_t{1} << Shift;

  SegList() = default;
  SegList(SegList&& o) noexcept : segs_(std::move(o.segs_)), size_(std::exchange(o.size_, 0)) {}
  SegList& operator=(SegList&& o) noexcept {
    if (this != &o) {
      clear();
      segs_ = std::move(o.segs_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  SegList(const SegList&) = delete;
  SegList& operator=(const SegList&) = delete;
  ~SegList() { clear(); }

  T& operator[](std::size_t i) { return slot(i); }
  const T& operator[](std::size_t i) const { return const_cast<SegList*>(this)->slot(i); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Elements that fit without a new segment.
  std::size_t capacity() const { return segs_.size() * kSeg; }
  // Bytes held: the segments and their table.
  std::size_t held() const { return capacity() * sizeof(T) + segs_.capacity() * sizeof(void*); }
  // Room in the segment table only: segments are made as elements arrive.
  void reserve(std::size_t n) { segs_.reserve((n + kSeg - 1) >> Shift); }
  T& back() { return slot(size_ - 1); }
  const T& back() const { return (*this)[size_ - 1]; }

  template <typename... A>
  T& emplace_back(A&&... args) {
    // Left uninitialised (new Seg, not make_unique): its pages are faulted in one at a time as
    // elements arrive, not all at once here.
    if ((size_ >> Shift) == segs_.size()) segs_.push_back(std::unique_ptr<Seg>(new Seg));
    T* p = ::new (static_cast<void*>(&slot_raw(size_))) T(std::forward<A>(args)...);
    ++size_;
    return *p;
  }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void push_back(const T& v) { emplace_back(v); }

  void clear() {
    for (std::size_t i = 0; i < size_; ++i) slot(i).~T();
    size_ = 0;
    segs_.clear();
  }

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using Owner = std::conditional_t<Const, const SegList, SegList>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;
    Iter() = default;
    Iter(Owner* l, std::size_t i) : l_(l), i_(i) {}
    reference operator*() const { return (*l_)[i_]; }
    pointer operator->() const { return &(*l_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Owner* l_ = nullptr;
    std::size_t i_ = 0;
  };
  Iter<false> begin() { return {this, 0}; }
  Iter<false> end() { return {this, size_}; }
  Iter<true> begin() const { return {this, 0}; }
  Iter<true> end() const { return {this, size_}; }

 private:
  // Raw storage: elements are constructed as they are appended.
  struct Seg {
    alignas(T) unsigned char bytes[kSeg * sizeof(T)];
  };
  unsigned char (&slot_raw(std::size_t i))[sizeof(T)] {
    return *reinterpret_cast<unsigned char(*)[sizeof(T)]>(segs_[i >> Shift]->bytes +
                                                         (i & (kSeg - 1)) * sizeof(T));
  }
  T& slot(std::size_t i) { return *std::launder(reinterpret_cast<T*>(&slot_raw(i))); }

  std::vector<std::unique_ptr<Seg>> segs_;
  std::size_t size_ = 0;
};

// A hash map that only grows (no erase). It grows by linear hashing: each insert that takes the
// load over one entry per bucket splits one bucket, so no insert ever rehashes the table, and
// its entries and buckets live in segments.
template <typename K, typename V, typename Hash, typename Eq = std::equal_to<K>>
class GrowMap {
 public:
  GrowMap() {
    for (std::size_t i = 0; i < kBase; ++i) heads_.push_back(kNone);
  }
  GrowMap(GrowMap&&) noexcept = default;
  GrowMap& operator=(GrowMap&&) noexcept = default;

  V* find(const K& k) {
    const std::size_t h = Hash{}(k);
    for (std::uint32_t e = heads_[bucket(h)]; e != kNone; e = entries_[e].next) {
      Entry& x = entries_[e];
      if (x.hash == h && Eq{}(x.key, k)) return &x.val;
    }
    return nullptr;
  }
  const V* find(const K& k) const { return const_cast<GrowMap*>(this)->find(k); }
  std::size_t count(const K& k) const { return find(k) ? 1 : 0; }
  const V& at(const K& k) const {
    if (const V* v = find(k)) return *v;
    throw std::out_of_range("GrowMap::at: no such key");
  }
  // Adds `k` unless present; returns its value and whether it was added (an existing value is
  // left as it was).
  std::pair<V*, bool> emplace(const K& k, V v) {
    if (V* have = find(k)) return {have, false};
    const std::size_t h = Hash{}(k);
    const std::size_t b = bucket(h);
    const auto e = static_cast<std::uint32_t>(entries_.size());
    Entry& x = entries_.emplace_back(Entry{k, std::move(v), h, heads_[b]});
    heads_[b] = e;
    if (entries_.size() > heads_.size()) split_one();
    return {&x.val, true};
  }
  std::size_t size() const { return entries_.size(); }
  std::size_t bucket_count() const { return heads_.size(); }
  std::size_t held() const { return entries_.held() + heads_.held(); }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::size_t kBase = 16;
  struct Entry {
    K key;
    V val;
    std::size_t hash;
    std::uint32_t next;
  };
  // Buckets below split_ have been split this round and use one more bit of the hash.
  std::size_t bucket(std::size_t h) const {
    std::size_t b = h & mask_;
    return b < split_ ? h & (mask_ << 1 | 1) : b;
  }
  // Moves the entries of bucket split_ whose next hash bit is set to a new bucket.
  void split_one() {
    const std::size_t wide = mask_ << 1 | 1;
    const std::size_t to = heads_.size();  // == split_ + mask_ + 1
    heads_.push_back(kNone);
    std::uint32_t* keep = &heads_[split_];
    std::uint32_t e = *keep;
    *keep = kNone;
    while (e != kNone) {
      Entry& x = entries_[e];
      const std::uint32_t next = x.next;
      std::uint32_t& head = heads_[(x.hash & wide) == to ? to : split_];
      x.next = head;
      head = e;
      e = next;
    }
    if (++split_ > mask_) {
      mask_ = wide;
      split_ = 0;
    }
  }

  SegList<Entry, 10> entries_;
  SegList<std::uint32_t, 12> heads_;
  std::size_t mask_ = kBase - 1;
  std::size_t split_ = 0;
};

}  // namespace automerge
