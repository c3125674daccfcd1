// An order-statistic B+ tree over the elements of one list or text object, in document order,
// tombstones included. Leaves keep a visibility flag per element and every node the number of
// visible elements beneath it, so "element at visible index i" and "insert after element e" cost
// O(log n) instead of a scan of the sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "automerge/big_alloc.hpp"
#include "automerge/seg_vec.hpp"

namespace automerge::opset {

class SeqTree {
 public:
  static constexpr int kLeafCap = 64;
  static constexpr int kInnerCap = 32;
  struct Inner;
  struct Node {
    Inner* parent = nullptr;
    std::uint32_t count = 0;  // visible elements beneath
    std::uint16_t n = 0;      // entries used
    bool leaf = true;
  };
  struct Leaf : Node {
    std::uint32_t id = 0;  // in Leaves
    std::uint64_t vis = 0;  // bit i: elems[i] is visible
    std::uint32_t elems[kLeafCap];
    Leaf* next = nullptr;
    bool visible(int i) const { return (vis >> i) & 1; }
  };
  static_assert(kLeafCap <= 64, "a leaf's visibility is one 64-bit mask");
  struct Inner : Node {
    Node* kids[kInnerCap];
  };
  // A slot in a leaf: the element there, or the end of the sequence.
  struct Pos {
    Leaf* leaf;
    std::uint32_t slot;
  };

  // Shared by the trees of an op set: every leaf by a 32-bit id, and the leaf of each element
  // (elements are numbered by their owner, densely). The table grows in segments: a commit that
  // adds elements must not move a table of millions of entries.
  // Every leaf belongs to this table and lives as long as it does (trees never give a leaf
  // back): from the heap, or past the first few, for a document being loaded, from huge pages.
  struct Leaves {
    SegVec<std::uint32_t> of;
    std::vector<Leaf*> by_id;
    Leaves() = default;
    Leaves(const Leaves&) = delete;
    Leaves& operator=(const Leaves&) = delete;
    ~Leaves() {
      for (std::size_t i = 0; i < std::min(by_id.size(), heap_leaves()); ++i) delete by_id[i];
    }
    // Takes leaves past the first few from huge pages (a load that will fill the trees; before
    // any leaf is made).
    void prefer_huge() {
      if (by_id.empty()) huge = true;
    }
    std::size_t heap_leaves() const { return huge ? kHeapLeaves : SIZE_MAX; }
    Leaf* leaf(std::uint32_t elem) const { return by_id[of[elem]]; }
    void set(std::uint32_t elem, const Leaf* l) {
      if (of.size() <= elem) of.grow_to(elem + 1, 0);
      of[elem] = l->id;
    }
    Leaf* make() {
      Leaf* l = by_id.size() < heap_leaves() ? new Leaf()
                                           : new (arena.take(sizeof(Leaf), alignof(Leaf))) Leaf();
      l->id = static_cast<std::uint32_t>(by_id.size());
      by_id.push_back(l);
      return l;
    }
    static constexpr std::size_t kHeapLeaves = 1024;
    bool huge = false;
    HugeArena arena;
  };
  explicit SeqTree(Leaves* leaves);
  // One empty tree shared by every empty sequence of every document, never written: most lists
  // stay empty (a message's reactions, mentions, history) and need no tree of their own.
  static SeqTree* shared_empty();
  ~SeqTree();
  SeqTree(const SeqTree&) = delete;
  SeqTree& operator=(const SeqTree&) = delete;

  std::size_t visible() const { return root_->count; }
  std::size_t size() const { return size_; }
  Pos begin() const { return {first_, 0}; }
  // The position right after `elem`.
  Pos after(std::uint32_t elem) const;
  bool at_end(Pos p) const { return p.slot >= p.leaf->n && p.leaf->next == nullptr; }
  // Normalises a position at the end of a leaf to the start of the next one.
  Pos norm(Pos p) const {
    while (p.slot >= p.leaf->n && p.leaf->next) p = {p.leaf->next, 0};
    return p;
  }
  Pos next(Pos p) const { return norm({p.leaf, p.slot + 1}); }
  std::uint32_t at(Pos p) const { return p.leaf->elems[p.slot]; }
  // Inserts `elem` before position `p` (which may be the end).
  void insert(Pos p, std::uint32_t elem, bool vis);
  // Adds `elem` at the end, filling leaves (building a sequence in order).
  void append(std::uint32_t elem, bool vis);
  // Adds visible elements first, first + 1, ..., first + n - 1 at the end.
  void append_visible(std::uint32_t first, std::uint32_t n);
  void set_visible(std::uint32_t elem, bool vis);
  bool is_visible(std::uint32_t elem) const;
  // Number of visible elements before `elem`.
  std::size_t visible_index(std::uint32_t elem) const;
  // The element at visible index `i` (< visible()).
  std::uint32_t find_visible(std::size_t i) const;
  // Heap bytes of the tree's nodes.
  std::size_t held() const;

  // Calls f(leaf elements, count) for every leaf in order.
  template <typename F>
  void for_each_leaf(F&& f) const {
    for (Leaf* l = first_; l; l = l->next) f(l->elems, l->n);
  }

  // Calls f(elem, visible) for every element in order.
  template <typename F>
  void for_each(F&& f) const {
    for (Leaf* l = first_; l; l = l->next)
      for (int i = 0; i < l->n; ++i) f(l->elems[i], l->visible(i));
  }

 private:
  int slot_of(const Leaf* l, std::uint32_t elem) const;
  // The last leaf, or a new one after it when it is full (appending in order fills leaves).
  Leaf* last_leaf_with_room();
  void add_count(Node* n, std::int64_t delta);
  void insert_child(Node* left, Node* right);
  void free_node(Node* n);

  // Most lists stay empty (a message's reactions, mentions, history): an empty sequence points at
  // one shared leaf that is never written, and gets its own leaf at the first insert.
  static Leaf* empty_leaf();
  void own_first_leaf();

  Leaves* leaves_;
  Node* root_;
  Leaf* first_;
  std::size_t size_ = 0;
};

}  // namespace automerge::opset
