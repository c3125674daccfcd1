/*
 * Implements a B+ tree of element numbers. Its leaves come from the shared Leaves table; its inner
 * nodes belong to the tree. Inserts shift a leaf's elements and visibility bits, split a full leaf
 * and then full parents upward through insert_child, and record each element's leaf in the table,
 * so that lookups by element start at that leaf. Every node keeps a count of visible elements
 * below it, which add_count adjusts along the parent chain; visible_index climbs that chain and
 * find_visible descends it. An empty tree points at one static leaf until its first insert or
 * append gives it a leaf of its own.
 */
#include "automerge/seq_tree.hpp"

#include <bit>
#include <cstring>

namespace automerge::opset {

SeqTree::Leaf* SeqTree::empty_leaf() {
  // A function-local static: built on first use and shared by every tree, so an empty tree costs
  // no allocation.
  static Leaf empty;
  return &empty;
}

SeqTree* SeqTree::shared_empty() {
  static SeqTree empty(nullptr);
  return &empty;
}

SeqTree::SeqTree(Leaves* leaves) : leaves_(leaves) {
  first_ = empty_leaf();
  root_ = first_;
}

SeqTree::~SeqTree() {
  // The shared empty leaf is not this tree's to free. Any other root is walked so that its inner
  // nodes are deleted.
  if (root_ != empty_leaf()) free_node(root_);
}

void SeqTree::own_first_leaf() {
  first_ = leaves_->make();
  root_ = first_;
}

void SeqTree::free_node(Node* n) {
  // Leaves are skipped here: they belong to the Leaves table and live as long as it does. Only
  // inner nodes are deleted.
  if (n->leaf) return;  // the leaf table's
  auto* in = static_cast<Inner*>(n);
  for (int i = 0; i < in->n; ++i) free_node(in->kids[i]);
  delete in;
}

std::size_t SeqTree::held() const {
  // Counts the tree object and every node it reaches, each through heap_bytes. A tree still on the
  // shared empty leaf counts only itself.
  std::size_t n = heap_bytes(sizeof(SeqTree));
  if (root_ == empty_leaf()) return n;
  auto walk = [&](auto& self, const Node* x) -> void {
    if (x->leaf) {
      n += heap_bytes(sizeof(Leaf));
      return;
    }
    n += heap_bytes(sizeof(Inner));
    auto* in = static_cast<const Inner*>(x);
    for (int i = 0; i < in->n; ++i) self(self, in->kids[i]);
  };
  walk(walk, root_);
  return n;
}

// A linear scan of at most kLeafCap slots. It returns -1 when `elem` is not in the leaf.
int SeqTree::slot_of(const Leaf* l, std::uint32_t elem) const {
  for (int i = 0; i < l->n; ++i)
    if (l->elems[i] == elem) return i;
  return -1;
}

SeqTree::Pos SeqTree::after(std::uint32_t elem) const {
  Leaf* l = leaves_->leaf(elem);
  // The slot after `elem` may be one past the leaf's last element; norm moves such a position to
  // the start of the next leaf.
  return norm({l, static_cast<std::uint32_t>(slot_of(l, elem) + 1)});
}

std::size_t SeqTree::visible_index(std::uint32_t elem) const {
  const Leaf* l = leaves_->leaf(elem);
  const int slot = slot_of(l, elem);
  // Counts the set bits below `slot` in the leaf's mask. For example, slot 3 with vis 0b1011 keeps
  // 0b011, which gives 2. Slot 0 is handled apart because shifting by 64 is undefined.
  std::size_t n = static_cast<std::size_t>(
      std::popcount(slot ? l->vis & (~std::uint64_t{0} >> (64 - slot)) : 0));
  const Node* c = l;
  // Climbs to the root, adding the visible counts of every sibling to the left of the node it came
  // from at each level.
  for (const Inner* p = c->parent; p; c = p, p = p->parent)
    for (int k = 0; p->kids[k] != c; ++k) n += p->kids[k]->count;
  return n;
}

void SeqTree::add_count(Node* n, std::int64_t delta) {
  // The sum is taken as a 64-bit signed value and cast back, so a delta of -1 lowers a 32-bit
  // count by one. It runs through every ancestor up to the root.
  for (; n; n = n->parent) n->count = static_cast<std::uint32_t>(n->count + delta);
}

// Puts `right` into the tree just after its sibling `left`, splitting parents as needed.
void SeqTree::insert_child(Node* left, Node* right) {
  // Ancestor counts are not touched here. Callers keep them right by moving `right`'s count out of
  // `left` beforehand (insert), or by giving `right` a count of zero (last_leaf_with_room).
  Inner* p = left->parent;
  if (!p) {
    auto* r = new Inner();
    r->leaf = false;
    r->n = 2;
    r->kids[0] = left;
    r->kids[1] = right;
    r->count = left->count + right->count;
    left->parent = right->parent = r;
    root_ = r;
    return;
  }
  int at = 0;
  while (p->kids[at] != left) ++at;
  ++at;
  // Room in the parent: the later children shift up one place and `right` takes the slot just
  // after `left`.
  if (p->n < kInnerCap) {
    std::memmove(&p->kids[at + 1], &p->kids[at], (p->n - at) * sizeof(Node*));
    p->kids[at] = right;
    right->parent = p;
    ++p->n;
    return;
  }
  // Split the full parent in two halves, then place `right` in its half.
  auto* q = new Inner();
  q->leaf = false;
  // With kInnerCap 32, p keeps kids 0..15 and q takes kids 16..31. Each moved kid is re-parented,
  // and its visible count moves from p to q.
  int half = kInnerCap / 2;
  q->n = static_cast<std::uint16_t>(p->n - half);
  std::memcpy(q->kids, &p->kids[half], q->n * sizeof(Node*));
  p->n = static_cast<std::uint16_t>(half);
  std::uint32_t moved = 0;
  for (int i = 0; i < q->n; ++i) {
    q->kids[i]->parent = q;
    moved += q->kids[i]->count;
  }
  q->count = moved;
  p->count -= moved;
  Inner* target = p;
  // `at` is the slot just after `left`. When `left` was kid 20, at is 21, so `right` goes into q
  // at slot 5. When at equals half, `right` is appended to p.
  if (at > half) {
    target = q;
    at -= half;
  }
  std::memmove(&target->kids[at + 1], &target->kids[at], (target->n - at) * sizeof(Node*));
  target->kids[at] = right;
  right->parent = target;
  ++target->n;
  // `right`'s count was taken from `left`, which was under p; fix the halves' totals.
  if (target == q) {
    q->count += right->count;
    p->count -= right->count;
  }
  // q now needs a place just after p in the grandparent; that call may split again, or make a new
  // root.
  insert_child(p, q);
}

void SeqTree::insert(Pos pos, std::uint32_t elem, bool vis) {
  // A tree still on the shared empty leaf gets its own leaf first, and the position is moved onto
  // it.
  if (pos.leaf == empty_leaf()) {
    own_first_leaf();
    pos = {first_, 0};
  }
  Leaf* l = pos.leaf;
  std::uint32_t slot = pos.slot;
  // A full leaf splits in half. Its upper half moves to a new leaf, together with the matching
  // mask bits and visible count, and each moved element is pointed at its new leaf in the table.
  if (l->n == kLeafCap) {
    auto* r = leaves_->make();
    int half = kLeafCap / 2;
    r->n = static_cast<std::uint16_t>(l->n - half);
    std::memcpy(r->elems, &l->elems[half], r->n * sizeof(std::uint32_t));
    r->vis = l->vis >> half;
    l->vis &= (std::uint64_t{1} << half) - 1;
    l->n = static_cast<std::uint16_t>(half);
    for (int i = 0; i < r->n; ++i) leaves_->set(r->elems[i], r);
    std::uint32_t moved = static_cast<std::uint32_t>(std::popcount(r->vis));
    r->count = moved;
    l->count -= moved;
    r->next = l->next;
    l->next = r;
    insert_child(l, r);
    // A slot past the half lands in the new leaf, shifted down by half. Slot 32 exactly stays at
    // the end of the old leaf.
    if (slot > static_cast<std::uint32_t>(half)) {
      l = r;
      slot -= half;
    }
  }
  std::memmove(&l->elems[slot + 1], &l->elems[slot], (l->n - slot) * sizeof(std::uint32_t));
  // Slot 0 is handled apart because a shift by 64 is undefined.
  const std::uint64_t below = slot ? l->vis & (~std::uint64_t{0} >> (64 - slot)) : 0;
  // Bits below the slot stay, bits at and above it move up one, and the new flag goes in at the
  // slot. For example, vis 0b101 with slot 1 and vis true gives 0b1011.
  l->vis = below | (l->vis & ~below) << 1 | std::uint64_t{vis} << slot;
  l->elems[slot] = elem;
  ++l->n;
  ++size_;
  leaves_->set(elem, l);
  if (vis) add_count(l, 1);
}

SeqTree::Leaf* SeqTree::last_leaf_with_room() {
  // Unlike insert, this path also covers a tree that has never had a leaf.
  if (root_ == empty_leaf()) own_first_leaf();
  Node* n = root_;
  while (!n->leaf) {
    auto* in = static_cast<Inner*>(n);
    // Follows the rightmost child down to the last leaf.
    n = in->kids[in->n - 1];
  }
  auto* l = static_cast<Leaf*>(n);
  // A full last leaf gets an empty successor with a count of zero, so insert_child has no counts
  // to move.
  if (l->n == kLeafCap) {
    auto* r = leaves_->make();
    l->next = r;
    insert_child(l, r);
    l = r;
  }
  return l;
}

void SeqTree::append(std::uint32_t elem, bool vis) {
  Leaf* l = last_leaf_with_room();
  l->elems[l->n] = elem;
  // The new element's bit goes at index n; every bit above it is clear, because appends only ever
  // fill the end of the leaf.
  l->vis |= std::uint64_t{vis} << l->n;
  ++l->n;
  ++size_;
  leaves_->set(elem, l);
  if (vis) add_count(l, 1);
}

void SeqTree::append_visible(std::uint32_t first, std::uint32_t n) {
  while (n) {
    Leaf* l = last_leaf_with_room();
    // Takes as many elements as the last leaf has room for, and loops onto a fresh leaf for the
    // rest.
    const auto take = std::min<std::uint32_t>(n, kLeafCap - l->n);
    for (std::uint32_t t = 0; t < take; ++t) {
      l->elems[l->n + t] = first + t;
      leaves_->set(first + t, l);
    }
    // The shift by 64 is undefined, so a full leaf's worth is written as all ones. For example,
    // take 3 at n 5 sets bits 5, 6 and 7.
    l->vis |= (take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1) << l->n;
    l->n = static_cast<std::uint16_t>(l->n + take);
    size_ += take;
    // The whole run's visible count goes up the parent chain in one pass.
    add_count(l, take);
    first += take;
    n -= take;
  }
}

void SeqTree::set_visible(std::uint32_t elem, bool vis) {
  Leaf* l = leaves_->leaf(elem);
  int s = slot_of(l, elem);
  // An unchanged flag returns early, so the counts are never adjusted twice.
  if (l->visible(s) == vis) return;
  l->vis ^= std::uint64_t{1} << s;
  add_count(l, vis ? 1 : -1);
}

bool SeqTree::is_visible(std::uint32_t elem) const {
  const Leaf* l = leaves_->leaf(elem);
  return l->visible(slot_of(l, elem));
}

std::uint32_t SeqTree::find_visible(std::size_t i) const {
  const Node* n = root_;
  while (!n->leaf) {
    auto* in = static_cast<const Inner*>(n);
    int k = 0;
    // Subtracts the counts of the children to the left until `i` falls inside one. The last child
    // takes whatever remains.
    while (k + 1 < in->n && i >= in->kids[k]->count) {
      i -= in->kids[k]->count;
      ++k;
    }
    n = in->kids[k];
  }
  auto* l = static_cast<const Leaf*>(n);
  // The i-th set bit of the mask.
  std::uint64_t m = l->vis;
  // Each step clears the lowest set bit. For example, vis 0b10110 with i 1 leaves 0b10100, so
  // countr_zero gives slot 2.
  for (; i > 0 && m; --i) m &= m - 1;
  if (!m) return l->elems[l->n - 1];  // unreachable for i < visible()
  // countr_zero of what is left gives the slot of the i-th visible element.
  return l->elems[std::countr_zero(m)];
}

}  // namespace automerge::opset
