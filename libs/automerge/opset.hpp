// The op set: every op of the document, grouped by object, with the order, visibility and
// conflict rules that give the current state. Works on validated ops with document actor
// indexes; knows nothing of changes, hashes or bytes.
#pragma once

#include <algorithm>
#include <cassert>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "automerge/big_alloc.hpp"
#include "automerge/id_map.hpp"
#include "automerge/seg_vec.hpp"
#include "automerge/seq_tree.hpp"
#include "automerge/storage.hpp"
#include "automerge/types.hpp"

namespace automerge::opset {

// An op id packed as counter << 32 | actor index. 0 = the root object / HEAD.
using Id = std::uint64_t;
inline Id make_id(std::uint64_t counter, std::uint32_t actor) {
  return counter << 32 | actor;
}
inline std::uint64_t counter_of(Id id) {
  return id >> 32;
}
inline std::uint32_t actor_of(Id id) {
  return static_cast<std::uint32_t>(id);
}

using IdMap = automerge::IdMap;
inline constexpr std::uint32_t kNoOp = 0xffffffffu;

using storage::Action;


// Flag bits of an op.
enum : std::uint8_t {
  kInsert = 1,
  kVisible = 2,
  kExpand = 4,
  kMoreSucc = 8,   // more than one successor: the full list is in the side table
  kHasMark = 16,   // a mark name is in the side table
  kObjIndex = 32,  // a make op without a value: the payload is the made object's index
};

// One op, 36 bytes (4-byte aligned: the two 8-byte fields would otherwise pad it to 40). Scalars
// of up to 8 bytes (numbers, text characters, short strings) are held in the op; longer values
// live in a side table.
struct [[gnu::packed, gnu::aligned(4)]] Op {
  Id id = 0;
  std::uint64_t payload = 0;
  std::uint32_t obj = 0;  // object index
  // Map ops: the interned key. List updates: the element (the index of its insert op). List
  // inserts, which are their own element: the first op updating it (kNoOp: none).
  std::uint32_t key = 0;
  std::uint32_t next = kNoOp;  // map and list updates: the next op at the key/element, in id
                               // order; list inserts: the element inserted after (kNoOp: HEAD)
  std::uint32_t succ = kNoOp;  // the first successor (kMoreSucc: see the side table)
  std::uint8_t action = 0;
  std::uint8_t vtag = 0;  // index of the ScalarValue alternative
  std::uint8_t vlen = 0;  // inline string length; kBig: the value is in the side table
  std::uint8_t flags = 0;

  static constexpr std::uint8_t kBig = 0xff;
  bool insert() const { return flags & kInsert; }
  bool visible() const { return flags & kVisible; }
  bool expand() const { return flags & kExpand; }
  bool is_counter() const { return vtag == 8; }
};
static_assert(sizeof(Op) == 36);

// Every op of an op set by its index. Most ops of a loaded document are typed characters: each a
// one-byte text insert right after the op before it (same object and actor, the next counter),
// with no successor and nothing on its element. A stretch of such ops is kept as one run record
// and a byte per character rather than a 36-byte Op each; every other op is an Op in `full_`.
// Reads build the Op of a run character on the fly; `mut` gives a character an Op of its own
// first (kept aside, the run keeps its place), so that nothing else needs to know about runs.
// Reads are safe from several threads at once while nothing is changed.
class OpTable {
 public:
  std::size_t size() const { return size_; }
  // (Inlined: callers mostly read one field, and the rest of the copy is then never made.)
  [[gnu::always_inline]] Op operator[](std::size_t i) const {
    if (i >= runs_end_) return full_[i - chars_.size()];
    const Block& b = blocks_[i >> kBlockShift];
    if (is_char(b, i)) return run_op(run_of(b, i), i);
    return full_[full_slot(b, i)];
  }
  // Op `i`, which is not a typed character (map ops, make ops and the ops at a key or on an
  // element never are), read where it lies.
  [[gnu::always_inline]] const Op& full(std::size_t i) const {
    if (i >= runs_end_) return full_[i - chars_.size()];
    const Block& b = blocks_[i >> kBlockShift];
    assert(!is_char(b, i));
    return full_[full_slot(b, i)];
  }
  // The byte of op `i` when it is a typed character with nothing on it (visible, its own value),
  // else -1; `hint` as for at().
  [[gnu::always_inline]] int plain_char(std::size_t i, std::size_t& hint) const {
    if (!(hint < runs_.size() && runs_[hint].start <= i && i - runs_[hint].start < runs_[hint].len)) {
      if (i >= runs_end_) return -1;
      const Block& b = blocks_[i >> kBlockShift];
      if (!is_char(b, i)) return -1;
      hint = run_of(b, i);
    }
    const Run& r = runs_[hint];
    if (r.promoted && promoted_.count(static_cast<std::uint32_t>(i))) return -1;
    return chars_[r.prefix + (i - r.start)];
  }
  // As [], for a walk that mostly goes along runs: `hint` (any value at first) keeps the run
  // of the last character read, tried first.
  [[gnu::always_inline]] Op at(std::size_t i, std::size_t& hint) const {
    if (hint < runs_.size() && runs_[hint].start <= i && i - runs_[hint].start < runs_[hint].len)
      return run_op(hint, i);
    if (i >= runs_end_) return full_[i - chars_.size()];
    const Block& b = blocks_[i >> kBlockShift];
    if (!is_char(b, i)) return full_[full_slot(b, i)];
    hint = run_of(b, i);
    return run_op(hint, i);
  }
  // The op to change in place (a run character gets its own Op first).
  Op& mut(std::size_t i) {
    if (i >= runs_end_) return full_[i - chars_.size()];
    const Block& b = blocks_[i >> kBlockShift];
    if (!is_char(b, i)) return full_[full_slot(b, i)];
    const std::size_t r = run_of(b, i);
    const Op o = run_op(r, i);  // before the run is marked: it reads the run as it stands
    runs_[r].promoted = true;
    return promoted_.try_emplace(static_cast<std::uint32_t>(i), o).first->second;
  }
  Op& push_back(const Op& o) {
    if (!runs_.empty()) note_block(false);
    ++size_;
    return full_.push_back(o);
  }
  // Appends typed character `byte` with id `id` on object `obj`, inserted after element `ref`:
  // to the last run when it follows it, else as a new run.
  void push_char(Id id, std::uint32_t obj, std::uint32_t ref, std::uint8_t byte) {
    const auto i = static_cast<std::uint32_t>(size_);
    const bool extend = !runs_.empty() && runs_end_ == i && ref + 1 == i &&
                        runs_.back().obj == obj &&
                        runs_.back().id + (std::uint64_t{runs_.back().len} << 32) == id;
    if (runs_.empty()) {
      // The block table starts with the first run; the blocks before it hold no character.
      for (std::size_t b = 0; b << kBlockShift < i; ++b)
        blocks_.push_back(Block{0, static_cast<std::uint32_t>(b << kBlockShift), 0});
    }
    note_block(extend);
    if (extend) {
      ++runs_.back().len;
    } else {
      runs_.push_back(Run{id, i, 1, static_cast<std::uint32_t>(chars_.size()), obj, ref, false});
    }
    blocks_.back().chars |= std::uint64_t{1} << (i & kBlockMask);
    chars_.push_back(byte);
    runs_end_ = i + 1;
    ++size_;
  }
  // Calls chars(first, count, obj) for each run of characters none of which has an Op of its
  // own (inserts, visible), and other(i) for every other op below `end`, in index order.
  template <typename Chars, typename Other>
  void for_each_split(std::size_t end, Chars&& chars, Other&& other) const {
    std::size_t i = 0;
    for (const Run& r : runs_) {
      if (r.start >= end) break;
      for (; i < r.start; ++i) other(i);
      if (r.promoted) {
        for (; i < r.start + r.len && i < end; ++i) other(i);
        continue;
      }
      const std::size_t n = std::min<std::size_t>(r.len, end - r.start);
      chars(r.start, n, r.obj);
      i = r.start + n;
    }
    for (; i < end; ++i) other(i);
  }
  // Takes the memory of the ops and characters from huge pages (a load that fills them).
  void prefer_huge() {
    full_.prefer_huge();
    chars_.prefer_huge();
  }
  // Nothing is reserved ahead: how many of a load's ops will be run characters is not known
  // until they are read, and both tables grow in segments without copying.
  void reserve(std::size_t) {}
  void prefault(std::size_t) {}
  // Bytes held by the Ops (those of run characters that have one included).
  std::size_t held() const {
    return full_.held() + promoted_.size() * heap_bytes(sizeof(Op) + 16) +
           heap_bytes(promoted_.bucket_count() * sizeof(void*));
  }
  // Bytes held by the runs.
  std::size_t runs_held() const {
    return chars_.held() + heap_bytes(runs_.capacity() * sizeof(Run)) +
           heap_bytes(blocks_.capacity() * sizeof(Block));
  }

 private:
  struct Run {
    Id id;                // the first character's
    std::uint32_t start;  // op index of the first character
    std::uint32_t len;
    std::uint32_t prefix;  // run characters before this run (where its bytes start in chars_)
    std::uint32_t obj;
    std::uint32_t ref;  // the element the first character was inserted after (kNoOp: HEAD)
    bool promoted;      // some of its characters have an Op in promoted_
  };
  // 64 op indexes: which are run characters, where the others' Ops start in full_, and the first
  // run that ends in or after the block.
  struct Block {
    std::uint64_t chars;
    std::uint32_t full_before;
    std::uint32_t first_run;
  };
  static constexpr int kBlockShift = 6;
  static constexpr std::size_t kBlockMask = (std::size_t{1} << kBlockShift) - 1;
  static bool is_char(const Block& b, std::size_t i) { return (b.chars >> (i & kBlockMask)) & 1; }
  static std::size_t full_slot(const Block& b, std::size_t i) {
    const std::uint64_t below = (std::uint64_t{1} << (i & kBlockMask)) - 1;
    return b.full_before + ones(~b.chars & below);
  }
  // std::popcount without a popcnt instruction to hand is a library call; this stays inline.
  static std::size_t ones(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
  }
  std::size_t run_of(const Block& b, std::size_t i) const {
    std::size_t r = b.first_run;
    while (runs_[r].start + runs_[r].len <= i) ++r;
    return r;
  }
  [[gnu::always_inline]] Op run_op(std::size_t r, std::size_t i) const {
    const Run& run = runs_[r];
    if (run.promoted)
      if (auto it = promoted_.find(static_cast<std::uint32_t>(i)); it != promoted_.end())
        return it->second;
    const std::uint32_t off = static_cast<std::uint32_t>(i - run.start);
    Op o;
    o.id = run.id + (std::uint64_t{off} << 32);
    o.payload = chars_[run.prefix + off];
    o.obj = run.obj;
    o.key = kNoOp;
    o.next = off ? static_cast<std::uint32_t>(i - 1) : run.ref;
    o.action = storage::kSet;
    o.vtag = 5;
    o.vlen = 1;
    o.flags = kInsert | kVisible;
    return o;
  }
  // Starts a block when the op about to be appended begins one (`extends`: it extends the last
  // run, which is then the block's first).
  void note_block(bool extends) {
    if ((size_ & kBlockMask) == 0)
      blocks_.push_back(Block{0, static_cast<std::uint32_t>(full_.size()),
                              static_cast<std::uint32_t>(runs_.size() - (extends ? 1 : 0))});
  }

  SegVec<Op> full_;
  SegVec<std::uint8_t> chars_;
  std::vector<Run> runs_;
  std::vector<Block> blocks_;  // from the first run on
  std::unordered_map<std::uint32_t, Op> promoted_;
  std::size_t size_ = 0;
  std::size_t runs_end_ = 0;  // op index after the last run
};

// A key of a map object: its ops (deletes excluded) are chained from `head` in id order.
struct KeyEntry {
  std::uint32_t key;
  std::uint32_t head;
};

// The keys of a map: one heap block holding their count, its room and the entries, so that an
// object (most are lists and texts, without keys) holds a pointer rather than a vector.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  KeyTable(KeyTable&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  KeyTable& operator=(KeyTable&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~KeyTable() { std::free(h_); }
  KeyEntry* begin() { return h_ ? h_->at : nullptr; }
  KeyEntry* end() { return h_ ? h_->at + h_->size : nullptr; }
  const KeyEntry* begin() const { return h_ ? h_->at : nullptr; }
  const KeyEntry* end() const { return h_ ? h_->at + h_->size : nullptr; }
  std::size_t size() const { return h_ ? h_->size : 0; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return h_ ? h_->room : 0; }
  // Inserts `e` before `at`; returns where it went.
  KeyEntry* insert(KeyEntry* at, KeyEntry e) {
    const std::size_t i = static_cast<std::size_t>(at - begin()), n = size();
    if (n == capacity()) grow(n < 4 ? 4 : n * 2);
    std::memmove(h_->at + i + 1, h_->at + i, (n - i) * sizeof(KeyEntry));
    h_->at[i] = e;
    ++h_->size;
    return h_->at + i;
  }
  // Replaces the keys with [b, e), in a block of exactly that size.
  void assign(const KeyEntry* b, const KeyEntry* e) {
    const auto n = static_cast<std::size_t>(e - b);
    std::free(h_);
    h_ = nullptr;
    if (!n) return;
    grow(n);
    std::memcpy(h_->at, b, n * sizeof(KeyEntry));
    h_->size = static_cast<std::uint32_t>(n);
  }

 private:
  struct Head {
    std::uint32_t size;
    std::uint32_t room;
    KeyEntry at[];
  };
  void grow(std::size_t room) {
    auto* h = static_cast<Head*>(std::realloc(h_, sizeof(Head) + room * sizeof(KeyEntry)));
    if (!h) throw std::bad_alloc();
    if (!h_) h->size = 0;
    h->room = static_cast<std::uint32_t>(room);
    h_ = h;
  }
  Head* h_ = nullptr;
};

struct Object {
  Id id = 0;
  ObjType type = ObjType::Map;
  std::uint8_t make_action = storage::kMakeMap;
  KeyTable keys;  // maps: every key ever used, sorted by its bytes
  // Lists and text (null for maps); while empty, SeqTree::shared_empty().
  struct TreeFree {
    void operator()(SeqTree* t) const {
      if (t != SeqTree::shared_empty()) delete t;
    }
  };
  std::unique_ptr<SeqTree, TreeFree> seq;
};

// An op as a change describes it, with document actor indexes.
struct NewOp {
  Id id = 0;
  Id obj = 0;
  std::optional<std::string> map_key;
  Id elem = 0;  // element key (0 = HEAD)
  bool insert = false;
  std::uint8_t action = storage::kSet;
  ScalarValue value = Null{};
  std::vector<Id> pred;
  bool expand = false;
  std::optional<std::string> mark_name;
};

// Op index -> the change row it belongs to, for ops appended in index order. A change's ops
// mostly lie together in document order, so it is kept as stretches of one change each.
class ChangeOfOp {
 public:
  void push_back(std::uint32_t c, std::uint32_t n = 1) {
    if (changes_.empty() || changes_.back() != c) {
      starts_.push_back(n_);
      changes_.push_back(c);
    }
    n_ += n;
  }
  // Mostly asked about are the ops just added, or ops of the stretch found last.
  std::uint32_t operator[](std::uint32_t i) const {
    if (i >= starts_.back()) return changes_.back();
    if (!(last_ < starts_.size() && starts_[last_] <= i &&
          (last_ + 1 == starts_.size() || i < starts_[last_ + 1]))) {
      last_ = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) -
                                       starts_.begin()) - 1;
    }
    return changes_[last_];
  }
  // Calls f(first op, end op, change) for each stretch, in order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t k = 0; k < starts_.size(); ++k)
      f(starts_[k], k + 1 < starts_.size() ? starts_[k + 1] : n_, changes_[k]);
  }
  void clear() {
    BigVec<std::uint32_t>().swap(starts_);
    BigVec<std::uint32_t>().swap(changes_);
    n_ = 0;
    last_ = 0;
  }

 private:
  BigVec<std::uint32_t> starts_, changes_;
  std::uint32_t n_ = 0;
  mutable std::size_t last_ = 0;
};

// What loading a document chunk keeps between its rows (see OpSet::load_row).
struct LoadState {
  ChangeOfOp change;  // op index -> the change row it belongs to
  // Successors of the stored ops, in row order: most ops have none, so they are listed as
  // (op, successor) pairs rather than by op.
  struct Succ {
    std::uint32_t op;
    Id id;
  };
  BigVec<Succ> succ;
  BigVec<std::uint64_t> pred;  // after load_finish: op << 32 | one of its predecessors, sorted
  // Calls f(predecessor) for each predecessor of `op` (after load_finish).
  template <typename F>
  void for_each_pred(std::uint32_t op, F&& f) const {
    if (pred.empty()) return;
    auto it = std::lower_bound(pred.begin(), pred.end(), std::uint64_t{op} << 32);
    for (; it != pred.end() && (*it >> 32) == op; ++it) f(static_cast<std::uint32_t>(*it));
  }
  std::vector<std::uint32_t> stack;     // the path to the last element of a sequence
  std::vector<KeyEntry> keys;           // the keys of the current map
  bool started = false;
  Id obj_id = 0;
  std::uint32_t obj = 0;
  std::uint32_t obj_op = kNoOp;  // the op that made the current object (kNoOp: the root)
  std::uint32_t cur_elem = kNoOp;
  std::uint32_t tail = kNoOp;  // the last op of the current key/element chain
  Id last_id = 0;
  const std::string* last_key = nullptr;
};

class OpSet {
 public:
  OpSet();

  // ---- actors ----
  std::uint32_t actor_index(const ActorId& a);  // adds unknown actors
  std::optional<std::uint32_t> find_actor(const ActorId& a) const;
  const ActorId& actor(std::uint32_t i) const { return actors_[i]; }
  std::size_t actor_count() const { return actors_.size(); }
  // Rank of an actor in bytewise order of all actors (used for Lamport order and saving).
  std::uint32_t rank(std::uint32_t i) const { return rank_[i]; }
  bool less(Id a, Id b) const {
    if (counter_of(a) != counter_of(b)) return counter_of(a) < counter_of(b);
    return rank_[actor_of(a)] < rank_[actor_of(b)];
  }

  // ---- lookup ----
  std::optional<std::uint32_t> object_index(Id id) const;
  std::optional<std::uint32_t> object_index(const ObjId& id) const;
  const Object& object(std::uint32_t i) const { return objects_[i]; }
  [[gnu::always_inline]] Op op(std::uint32_t i) const { return ops_[i]; }
  // A list element is numbered by its insert op's index.
  [[gnu::always_inline]] Id elem_id(std::uint32_t e) const { return ops_[e].id; }
  // The first op updating element `e`, in id order (kNoOp: none); chained through `next`.
  std::uint32_t elem_head(std::uint32_t e) const { return ops_[e].key; }
  // What op `i` is at: its map key, or its list element.
  std::uint32_t target_of(std::uint32_t i) const { return ops_[i].insert() ? i : ops_[i].key; }
  const std::string& key_name(std::uint32_t k) const { return key_names_[k]; }
  // The op's value as stored (counters: the initial value).
  ScalarValue scalar(std::uint32_t op) const { return scalar(ops_[op]); }
  ScalarValue scalar(const Op& o) const;
  // The op's value as stored, encoded as a value column holds it: returns (length << 4) | type
  // code and points `raw` at its bytes (in the op set or in `buf`).
  std::uint64_t encoded_value(std::uint32_t op, std::uint8_t (&buf)[10],
                              std::span<const std::uint8_t>& raw) const {
    return encoded_value(ops_[op], buf, raw);
  }
  std::uint64_t encoded_value(const Op& o, std::uint8_t (&buf)[10],
                              std::span<const std::uint8_t>& raw) const;
  // Appends a string value's bytes to `out` (nothing for other values).
  void append_string(std::uint32_t op, std::string& out) const { append_string(ops_[op], out); }
  // Appends the visible text of sequence `o`: each element's winning value, if it is a string.
  void append_text(const Object& o, std::string& out) const;
  // Calls f(successor op index) in id order.
  template <typename F>
  void for_each_succ(std::uint32_t i, F&& f) const {
    const Op& o = ops_[i];
    if (o.flags & kMoreSucc) {
      for (auto s : succ_more_.at(i)) f(s);
    } else if (o.succ != kNoOp) {
      f(o.succ);
    }
  }
  // The mark name of a mark op, or null.
  const std::string* mark_name(std::uint32_t i) const;
  std::optional<std::uint32_t> op_index(Id id) const;
  // As op_index, safe from several threads at once while the op set is not changed.
  std::optional<std::uint32_t> op_index_shared(Id id) const {
    auto* p = op_by_id_.find_shared(id);
    if (!p) return std::nullopt;
    return *p;
  }
  // Appends the ops whose successors include op `x`, looked for among the ops before it at its
  // own key or element (where a change's predecessors are); false, with `out` incomplete, when
  // more than `limit` ops precede it there.
  bool preds_at_target(std::uint32_t x, std::vector<std::uint32_t>& out,
                       std::size_t limit = SIZE_MAX) const;
  ObjId public_id(Id id) const;
  std::size_t op_count() const { return stored_ops_; }
  // Ops held, deletes included (op indexes run below this).
  std::size_t op_slots() const { return ops_.size(); }
  std::size_t object_count() const { return objects_.size(); }

  // ---- applying ----
  // Room for `n` more ops (a load knows how many are coming). `likely` of them are sure enough
  // to come that their memory is made ready on a helper thread meanwhile (see SegVec::prefault).
  void reserve(std::size_t n, std::size_t likely = 0) {
    ops_.prefer_huge();
    leaves_.prefer_huge();
    op_by_id_.reserve(ops_.size() + n, likely);
    ops_.reserve(n);
    ops_.prefault(std::min(n, likely));
  }
  // Checks that the ops (in order, as one change) refer only to existing things or to things
  // made earlier among them, and that keys fit their objects.
  std::expected<void, std::string> validate(const std::vector<NewOp>& ops) const;
  // Applies one validated op; returns its index.
  std::uint32_t apply(NewOp&& op, std::uint32_t change);

  // ---- reading ----
  // Visible ops at a map key / on an element, in id order.
  void visible_at_key(const Object& o, std::string_view key, std::vector<std::uint32_t>& out) const;
  void visible_on_elem(std::uint32_t elem, std::vector<std::uint32_t>& out) const;
  const KeyEntry* find_key(const Object& o, std::string_view key) const;
  bool has_visible(const KeyEntry& k) const {
    for (auto i = k.head; i != kNoOp;) {
      const Op& o = ops_.full(i);
      if (o.visible()) return true;
      i = o.next;
    }
    return false;
  }
  // Greatest visible op, or nullopt.
  std::optional<std::uint32_t> winner_at_key(const Object& o, std::string_view key) const;
  std::optional<std::uint32_t> winner_on_elem(std::uint32_t elem) const;
  Value value_of(std::uint32_t op) const;
  std::int64_t counter_value(std::uint32_t op) const;

  // ---- loading a document chunk straight into the op set ----
  // Rows come in document order, ids already mapped to this op set's actors; `change` is the
  // change row of the op. Both return false when the data is not a canonical document whose
  // changes, replayed in order, would give exactly this op set: the caller then replays them,
  // which also names any error. `change_of` gives the change row of an op id (of a delete).
  bool load_row(LoadState& st, storage::RawOp& row, std::span<const std::uint32_t> amap,
                std::uint32_t change);
  // As load_row for characters typed right after the op loaded last (a typed character of the
  // same actor): the first has id `id`, each next one the next counter (see RawOp::more).
  bool load_chars(LoadState& st, Id id, std::span<const std::uint8_t> bytes, std::uint32_t change);
  bool load_finish(LoadState& st,
                   const std::function<std::optional<std::uint32_t>(Id)>& change_of);

  // Appends every stored op in document order (objects by id, map keys by bytes, list elements
  // in sequence order) with actor indexes mapped by `actor_map`.
  void export_ops(storage::OpColumnWriter& out, const std::vector<std::uint32_t>& actor_map) const;
  // Documents of at least this many ops are exported on several threads.
  static constexpr std::size_t kParallelExport = std::size_t{1} << 16;

  // Bytes held by each of the op set's parts (see Document::memory_usage).
  void memory_usage(std::vector<std::pair<std::string, std::size_t>>& out) const;

 private:
  // Writes the columns of groups G (see OpColumnWriter::Groups) for the objects in `order`.
  template <unsigned G>
  void export_cols(storage::OpColumnWriter& out, const std::vector<std::uint32_t>& actor_map,
                   std::span<const std::uint32_t> order) const;
  template <unsigned G>
  void export_group(storage::OpColumnWriter& out, const std::vector<std::uint32_t>& actor_map,
                    std::span<const std::uint32_t> order) const {
    export_cols<G>(out, actor_map, order);
    out.done(G);
  }
  void flush_keys(LoadState& st);
  // The tree of sequence `o`, its own from now on (an empty sequence shares one).
  SeqTree& own_tree(Object& o) {
    if (o.seq.get() == SeqTree::shared_empty()) o.seq.reset(new SeqTree(&leaves_));
    return *o.seq;
  }
  // Makes the object of make op `i`.
  void add_object(std::uint32_t i);
  bool op_visible(std::uint32_t i) const;
  void refresh_visibility(std::uint32_t op);
  void insert_sorted(std::vector<std::uint32_t>& v, std::uint32_t op);
  void add_succ(std::uint32_t op, std::uint32_t succ);
  // Links `op` into the id-ordered chain starting at `*head`.
  void link(std::uint32_t* head, std::uint32_t op);
  void set_value(Op& o, ScalarValue&& v);
  // Calls f(index, op) for each op of the chain from `first` (through `next`).
  template <typename F>
  void for_each_in_chain(std::uint32_t first, F&& f) const {
    for (auto i = first; i != kNoOp;) {
      const Op& o = ops_.full(i);
      f(i, o);
      i = o.next;
    }
  }
  void append_string(const Op& o, std::string& out) const;
  std::uint32_t intern_key(std::string&& k);
  std::optional<std::uint32_t> elem_of(Id id) const;

  std::vector<ActorId> actors_;
  // Transparent, so that a lookup by an actor's bytes needs no temporary string.
  struct ActorHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, ActorHash, std::equal_to<>> actor_lookup_;
  std::vector<std::uint32_t> rank_;

  // Declared before the objects: their trees' leaves belong to it and must outlive the trees.
  SeqTree::Leaves leaves_;
  StableVec<Object> objects_;  // never moved: a reference to one stays valid
  OpTable ops_;
  OpIndex op_by_id_;
  // Rare parts of ops, by op index: long values, several successors, mark names.
  std::vector<ScalarValue> big_values_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> succ_more_;
  std::unordered_map<std::uint32_t, std::uint32_t> mark_of_;
  IdMap obj_by_id_;  // objects whose make op holds a value (never in a real document)
  std::vector<std::string> mark_names_;
  // Consecutive ops mostly share an object, and inserts mostly follow the last insert.
  Id last_obj_id_ = 0;
  std::uint32_t last_obj_index_ = 0;
  Id last_elem_id_ = 0;
  std::uint32_t last_elem_ = 0;
  // Map keys are interned: ops hold their index and repeated keys are stored once.
  std::deque<std::string> key_names_;
  std::unordered_map<std::string_view, std::uint32_t> key_intern_;
  std::size_t stored_ops_ = 0;
  // Readers ask about the same few objects many times in a row (every key of one map, then its
  // text and lists); an object's index never changes once made, so recent handles are remembered
  // in a small table indexed by the low bits of the counter.
  struct CachedObj {
    std::uint64_t counter = 0;  // 0: empty (the root needs no lookup)
    std::uint32_t actor = 0;
    std::uint32_t index = 0;
  };
  mutable std::array<CachedObj, 8> obj_cache_{};
};

}  // namespace automerge::opset
