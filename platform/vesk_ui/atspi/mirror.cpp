/*
 * Keeps a flat mirror of the widget's accessibility tree as Published objects keyed by stable ids,
 * and reports each update to the Announcer. update() assigns ids in preorder, creates or refreshes
 * objects and signals field changes, then reconciles child lists from the leaves up, and finally
 * destroys objects whose ids no longer appear. The application and window objects are fixed and
 * live as long as the mirror.
 */
#include "vesk_ui/atspi/mirror.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace vesk_ui::atspi {

namespace {

using a11y::AccessNode;

// The widget's root needs no key of its own: there is one.
constexpr std::uint64_t kRootId = 0x726f6f74ull;

// The id of an unkeyed (or twice-keyed) node: its parent's id and its place there.
std::uint64_t derived_id(std::uint64_t parent, std::size_t index) {
  // Folds the eight bytes of parent, lowest first, and then those of index into h by xor and
  // multiply, so the id depends on both values and their order.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint64_t v : {parent, std::uint64_t(index)})
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  return h;
}

AccessNode without_children(const AccessNode& n) {
  AccessNode c;
  c.role = n.role;
  c.heading_level = n.heading_level;
  c.flags = n.flags;
  c.label = n.label;
  c.description = n.description;
  c.value = n.value;
  c.text_selection = n.text_selection;
  c.bounds = n.bounds;
  c.focused = n.focused;
  c.keyed_id = n.keyed_id;
  c.key = n.key;
  return c;
}

bool same_except_children(const AccessNode& a, const AccessNode& b) {
  return a.role == b.role && a.heading_level == b.heading_level && a.flags == b.flags &&
         a.focused == b.focused && a.keyed_id == b.keyed_id && a.bounds == b.bounds &&
         a.text_selection == b.text_selection && a.label == b.label &&
         a.description == b.description && a.value == b.value && a.key == b.key;
}

}  // namespace

Mirror::Mirror(Announcer& announcer, std::string app_name, std::string window_title)
    : announcer_(announcer) {
  application_.kind = Published::Kind::Application;
  application_.node.label = std::move(app_name);
  application_.announced = true;
  window_.kind = Published::Kind::Window;
  window_.node.label = std::move(window_title);
  window_.announced = true;
  window_.parent = &application_;
  application_.children = {&window_};
  announcer_.created(application_);
  announcer_.created(window_);
}

Mirror::~Mirror() {
  for (auto& [id, p] : nodes_) announcer_.destroyed(*p);
  announcer_.destroyed(window_);
  announcer_.destroyed(application_);
}

Published* Mirror::find(std::uint64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

void Mirror::assign_ids(const AccessNode& node, std::uint64_t id, std::vector<Visit>& out,
                        std::unordered_set<std::uint64_t>& seen) {
  // Ids enter seen as they are given out, so a key met a second time anywhere in the tree falls
  // back to a derived id.
  seen.insert(id);
  const std::size_t me = out.size();
  // Entries are in preorder, each node before its descendants; update walks them backwards to
  // reconcile children before parents.
  out.push_back({id, &node, {}});
  std::vector<std::uint64_t> kids;
  kids.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    std::uint64_t kid = node.children[i].keyed_id;
    // A zero or used key takes the parent-and-place id, rehashed from itself until free: two
    // siblings both keyed 7 get 7 and derived_id(id, 1).
    if (kid == 0 || seen.contains(kid)) kid = derived_id(id, i);
    while (seen.contains(kid)) kid = derived_id(kid, i);
    seen.insert(kid);
    kids.push_back(kid);
  }
  for (std::size_t i = 0; i < node.children.size(); ++i)
    assign_ids(node.children[i], kids[i], out, seen);
  // Indexed rather than held by reference, because the recursion pushes onto out and may
  // reallocate it.
  out[me].kids = std::move(kids);
}

bool Mirror::update(std::optional<AccessNode> root) {
  // An unchanged tree is a no-op returning false; first_ makes the first call build even if root
  // equals last_.
  if (!first_ && root == last_) return false;
  first_ = false;

  std::vector<Visit> visits;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t root_id = 0;
  if (root) {
    root_id = root->keyed_id ? root->keyed_id : kRootId;
    visits.reserve(64);
    assign_ids(*root, root_id, visits, seen);
  }

  // Objects first, each with its new fields; a node that loses the focus says so before the one
  // that gains it.
  std::vector<std::pair<Published*, AccessNode>> losing, others;
  for (const Visit& v : visits) {
    auto& slot = nodes_[v.id];
    // A new object is created unannounced; changed() is skipped for it until reconcile attaches it
    // under an announced parent.
    if (!slot) {
      slot = std::make_unique<Published>();
      slot->id = v.id;
      slot->node = without_children(*v.node);
      announcer_.created(*slot);
    } else if (!same_except_children(slot->node, *v.node)) {
      // The stored node carries no children; the old fields travel with the object so changed()
      // can compare them.
      AccessNode before = std::exchange(slot->node, without_children(*v.node));
      (before.focused && !v.node->focused ? losing : others).emplace_back(slot.get(),
                                                                          std::move(before));
    }
  }
  for (auto* list : {&losing, &others})
    for (auto& [p, before] : *list)
      if (p->announced) announcer_.changed(*p, before);

  // Then the shape, children before their parents: a new subtree is whole when it is announced.
  auto children_of = [&](const Visit& v) {
    std::vector<Published*> kids;
    kids.reserve(v.kids.size());
    for (std::uint64_t id : v.kids) kids.push_back(nodes_.at(id).get());
    return kids;
  };
  // Reverse preorder, so every child list is settled before its parent's is.
  for (auto it = visits.rbegin(); it != visits.rend(); ++it)
    reconcile(*nodes_.at(it->id), children_of(*it));
  std::vector<Published*> top;
  if (root) top.push_back(nodes_.at(root_id).get());
  // The window's only child is the root, or nothing when the tree is empty.
  reconcile(window_, top);

  // Nodes gone from the tree.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    // Cleared first, so a removed object holds no pointers to others erased in this same pass.
    it->second->children.clear();
    announcer_.destroyed(*it->second);
    it = nodes_.erase(it);
  }
  last_ = std::move(root);
  return true;
}

void Mirror::reconcile(Published& parent, const std::vector<Published*>& wanted) {
  auto& kids = parent.children;
  if (kids == wanted) return;
  const bool say = parent.announced;
  auto remove_at = [&](std::size_t i) {
    Published* child = kids[i];
    kids.erase(kids.begin() + std::ptrdiff_t(i));
    // A child already moved to another parent earlier in the pass keeps that parent.
    if (child->parent == &parent) child->parent = nullptr;
    if (say) announcer_.child_removed(parent, i, *child);
  };
  const std::unordered_set<Published*> keep(wanted.begin(), wanted.end());
  // Removing from the back keeps unvisited indices valid and reports each child at its place at
  // that moment.
  for (std::size_t i = kids.size(); i-- > 0;)
    if (!keep.contains(kids[i])) remove_at(i);
  // What stays must keep its order; a reordering is told as a removal and an addition.
  std::size_t matched = 0;
  // Counts how many survivors appear in wanted's order: kids [a, b] with wanted [b, a] gives 1, so
  // both are removed and added again.
  for (Published* w : wanted)
    if (matched < kids.size() && kids[matched] == w) ++matched;
  if (matched != kids.size())
    for (std::size_t i = kids.size(); i-- > 0;) remove_at(i);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i < kids.size() && kids[i] == wanted[i]) continue;
    kids.insert(kids.begin() + std::ptrdiff_t(i), wanted[i]);
    wanted[i]->parent = &parent;
    if (say) {
      // The subtree is marked announced before child_added, so the client meets it whole.
      announce_subtree(*wanted[i]);
      announcer_.child_added(parent, i, *wanted[i]);
    }
  }
}

// Marks without signals: descendants arrive as part of the added child.
void Mirror::announce_subtree(Published& p) {
  p.announced = true;
  for (Published* c : p.children) announce_subtree(*c);
}

}  // namespace vesk_ui::atspi
