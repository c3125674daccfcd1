// The published objects follow the widget's tree by keyed id: a node keeps its object across
// frames, and only what changed is announced, in an order a client can replay.
#include "vesk_ui/atspi/mirror.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk_ui::atspi {
namespace {

using a11y::AccessNode;
using a11y::Role;

// A Button keyed by key, labelled key unless a label is given, so the recorder's lines show keys.
AccessNode keyed(std::string key, std::string label = {}, std::vector<AccessNode> kids = {}) {
  AccessNode n = AccessNode::with_role(Role::Button);
  n.keyed_id = a11y::keyed_id({key});
  n.key = key;
  n.label = label.empty() ? key : label;
  n.children = std::move(kids);
  return n;
}

AccessNode root_of(std::vector<AccessNode> kids) {
  AccessNode r = AccessNode::with_role(Role::Group);
  r.label = "Chat";
  r.children = std::move(kids);
  return r;
}

// Every call, as text: "add window 0 Chat", "remove Chat 1 b", "change a", "create a", ...
struct Recorder final : Announcer {
  std::vector<std::string> said;
  // Objects are named by their node's label, which is the key for nodes made with keyed().
  static std::string name(const Published& p) { return p.node.label; }
  void created(Published& p) override { said.push_back("create " + name(p)); }
  void destroyed(Published& p) override { said.push_back("destroy " + name(p)); }
  void changed(Published& p, const AccessNode& before) override {
    // Prints the old label, and "->new" only when the label itself changed; other changes print
    // just the label.
    said.push_back("change " + before.label + (before.label != p.node.label ? "->" + name(p) : ""));
  }
  void child_added(Published& parent, std::size_t i, Published& child) override {
    said.push_back("add " + name(parent) + " " + std::to_string(i) + " " + name(child));
  }
  void child_removed(Published& parent, std::size_t i, Published& child) override {
    said.push_back("remove " + name(parent) + " " + std::to_string(i) + " " + name(child));
  }
  // Returns and clears the record so each phase of a test is checked on its own.
  std::vector<std::string> take() { return std::exchange(said, {}); }
};

std::vector<std::string> labels(const Published& p) {
  std::vector<std::string> out;
  for (const Published* c : p.children) out.push_back(c->node.label);
  return out;
}

using Lines = std::vector<std::string>;

TEST(AtspiMirror, FirstFrameBuildsTheSubtreeAndAnnouncesOnlyItsTop) {
  Recorder rec;
  Mirror m(rec, "vesk.chat", "Vesk");
  // Constructing the mirror already creates the application and window objects.
  EXPECT_EQ(rec.take(), (Lines{"create vesk.chat", "create Vesk"}));
  ASSERT_TRUE(m.update(root_of({keyed("a"), keyed("b", "", {keyed("c")})})));
  // Every node of a new subtree is created, but only its top is added to a parent; c's creation is
  // not followed by its own add.
  EXPECT_EQ(rec.take(), (Lines{"create Chat", "create a", "create b", "create c", "add Vesk 0 Chat"}));
  ASSERT_EQ(m.window().children.size(), 1u);
  const Published& root = *m.window().children[0];
  EXPECT_EQ(labels(root), (Lines{"a", "b"}));
  EXPECT_EQ(labels(*root.children[1]), (Lines{"c"}));
  EXPECT_EQ(root.children[1]->children[0]->parent, root.children[1]);
  // Nodes inside a newly added subtree are marked announced though no child_added named them.
  EXPECT_TRUE(root.children[1]->children[0]->announced);
  // Four: Chat, a, b and c; the application and window objects are not counted.
  EXPECT_EQ(m.size(), 4u);
}

TEST(AtspiMirror, AnUnchangedTreeAnnouncesNothing) {
  Recorder rec;
  Mirror m(rec, "app", "Vesk");
  const AccessNode tree = root_of({keyed("a"), keyed("b")});
  m.update(tree);
  rec.take();
  // update returns false when the frame changed nothing.
  EXPECT_FALSE(m.update(tree));
  EXPECT_TRUE(rec.take().empty());
}

// Each case goes from one frame to the next; objects that stay are the same objects.
struct Step {
  const char* name;
  std::vector<AccessNode> before, after;
  Lines said;
  Lines children_after;
};

TEST(AtspiMirror, ChangesBetweenFramesAreAnnouncedByKeyedId) {
  AccessNode a_focused = keyed("a");
  a_focused.focused = true;
  AccessNode b_focused = keyed("b");
  b_focused.focused = true;
  // The expected orders: a removal before the destroy, a create before the add, a reorder as
  // removals from the back and then additions in new order, a move as an add under the new parent
  // before the removal from the old one, with no create or destroy.
  const std::vector<Step> steps = {
      {"renamed", {keyed("a"), keyed("b")}, {keyed("a"), keyed("b", "bee")}, {"change b->bee"},
       {"a", "bee"}},
      {"removed", {keyed("a"), keyed("b"), keyed("c")}, {keyed("a"), keyed("c")},
       {"remove Chat 1 b", "destroy b"}, {"a", "c"}},
      {"inserted", {keyed("a"), keyed("c")}, {keyed("a"), keyed("b"), keyed("c")},
       {"create b", "add Chat 1 b"}, {"a", "b", "c"}},
      {"reordered", {keyed("a"), keyed("b")}, {keyed("b"), keyed("a")},
       {"remove Chat 1 b", "remove Chat 0 a", "add Chat 0 b", "add Chat 1 a"}, {"b", "a"}},
      {"focus moves: the loser first", {keyed("a"), b_focused}, {a_focused, keyed("b")},
       {"change b", "change a"}, {"a", "b"}},
      {"moved under another parent", {keyed("a", "", {keyed("x")}), keyed("b")},
       {keyed("a"), keyed("b", "", {keyed("x")})}, {"add b 0 x", "remove a 0 x"}, {"a", "b"}},
      {"a new subtree comes whole", {keyed("a")}, {keyed("a"), keyed("b", "", {keyed("c")})},
       {"create b", "create c", "add Chat 1 b"}, {"a", "b"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Recorder rec;
    Mirror m(rec, "app", "Vesk");
    m.update(root_of(s.before));
    // Objects of the first frame whose keyed id is still in the second frame; each must survive as
    // the same pointer.
    std::vector<const Published*> kept;
    for (const AccessNode& n : s.after)
      if (const Published* p = m.find(n.keyed_id)) kept.push_back(p);
    rec.take();
    ASSERT_TRUE(m.update(root_of(s.after)));
    EXPECT_EQ(rec.take(), s.said);
    EXPECT_EQ(labels(*m.window().children[0]), s.children_after);
    for (const Published* p : kept) EXPECT_EQ(m.find(p->id), p);
    // Every child of the root keeps its parent pointer on the root after the update.
    for (const Published* c : m.window().children[0]->children) EXPECT_EQ(c->parent->node.label, "Chat");
  }
}

TEST(AtspiMirror, UnkeyedAndTwiceKeyedNodesGetTheirOwnStableObjects) {
  Recorder rec;
  Mirror m(rec, "app", "Vesk");
  AccessNode plain = AccessNode::with_role(Role::StaticText);
  plain.label = "plain";
  // Two nodes share the keyed id "a" and two have none; each of the four still gets its own
  // object, five counting Chat.
  const AccessNode tree = root_of({keyed("a", "first"), keyed("a", "second"), plain, plain});
  m.update(tree);
  const auto first = m.window().children[0]->children;
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(m.size(), 5u);
  AccessNode changed = tree;
  changed.children[3].label = "other";
  rec.take();
  m.update(changed);
  // Only the fourth child's label changed, and only that object is announced.
  EXPECT_EQ(rec.take(), (Lines{"change plain->other"}));
  // The child pointers are unchanged, so neither the repeated key nor the missing one caused a
  // rebuild.
  EXPECT_EQ(m.window().children[0]->children, first);
}

TEST(AtspiMirror, NoTreeEmptiesTheWindow) {
  Recorder rec;
  Mirror m(rec, "app", "Vesk");
  m.update(root_of({keyed("a")}));
  rec.take();
  // An absent tree is a change when a tree was published before.
  ASSERT_TRUE(m.update(std::nullopt));
  const Lines said = rec.take();
  ASSERT_FALSE(said.empty());
  // The root leaves the window before anything else is said; later lines are not checked.
  EXPECT_EQ(said[0], "remove Vesk 0 Chat");
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.window().children.empty());
}

}  // namespace
}  // namespace vesk_ui::atspi
