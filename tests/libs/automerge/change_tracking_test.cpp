// What changed since a mark, and where an object sits: the document's support for views that
// re-read only what changed.
#include <gtest/gtest.h>

#include <algorithm>

#include "doc_fixture.hpp"

namespace {

// Sorted string forms, so that sets compare without caring about order.
std::vector<std::string> names(const std::vector<ObjId>& v) {
  std::vector<std::string> out;
  for (auto& o : v) out.push_back(o.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names(std::initializer_list<ObjId> v) {
  return names(std::vector<ObjId>(v));
}

std::vector<std::string> changed(const Document& d, am::ChangeMark m) {
  auto c = d.objects_changed_since(m);
  EXPECT_TRUE(c.has_value());
  return c ? names(*c) : std::vector<std::string>{"<unknown>"};
}

// root: {"channels": {"general": {"messages": [ {"text": Text} ]}}}
struct Workspace {
  Document doc{actor(1)};
  ObjId channels, general, messages, first, text;
  Workspace() {
    channels = *doc.put_object(ROOT, "channels", ObjType::Map);
    general = *doc.put_object(channels, "general", ObjType::Map);
    messages = *doc.put_object(general, "messages", ObjType::List);
    first = *doc.insert_object(messages, 0, ObjType::Map);
    text = *doc.put_object(first, "text", ObjType::Text);
    EXPECT_TRUE(doc.splice_text(text, 0, 0, "hello"));
    EXPECT_TRUE(doc.put(first, "reactions", am::Counter{0}));
    doc.commit();
  }
};

TEST(AutomergeChangeTracking, LocalEditsIncludingTheOpenTransaction) {
  Workspace w;
  auto& d = w.doc;
  auto m = d.change_mark();
  EXPECT_EQ(changed(d, m), names({}));
  ASSERT_TRUE(d.splice_text(w.text, 5, 0, " world"));
  ASSERT_TRUE(d.splice_text(w.text, 0, 1, "H"));
  EXPECT_EQ(d.pending_ops(), 8u);
  EXPECT_EQ(changed(d, m), names({w.text}));  // seen before commit, once
  ASSERT_TRUE(d.increment(w.first, "reactions", 2));
  ASSERT_TRUE(d.delete_key(w.channels, "nothing-there"));  // no op: nothing changes
  EXPECT_EQ(changed(d, m), names({w.text, w.first}));
  auto second = d.insert_object(w.messages, 1, ObjType::Map);
  ASSERT_TRUE(second);
  EXPECT_EQ(changed(d, m), names({w.text, w.first, w.messages}));
  d.commit();
  auto after = d.change_mark();
  EXPECT_GT(after, m);
  EXPECT_EQ(changed(d, after), names({}));
  ASSERT_TRUE(d.delete_index(w.messages, 0));
  ASSERT_TRUE(d.put(ROOT, "name", std::string("team")));
  EXPECT_EQ(changed(d, after), names({w.messages, ROOT}));
  // Reading, saving and asking again change nothing.
  (void)d.save();
  (void)d.get_heads();
  EXPECT_EQ(changed(d, after), names({w.messages, ROOT}));
}

TEST(AutomergeChangeTracking, ApplyChangesAndMergeFromAnotherActor) {
  Workspace w;
  Document peer = w.doc.fork();
  peer.set_actor(actor(2));
  auto base = w.doc.get_heads();
  ASSERT_TRUE(peer.splice_text(w.text, 0, 0, ">> "));
  ASSERT_TRUE(peer.put(w.general, "topic", std::string("news")));
  peer.commit();
  ASSERT_TRUE(peer.put(w.channels, "random", std::string("x")));
  peer.commit();
  auto changes = peer.get_changes(base);
  ASSERT_EQ(changes.size(), 2u);

  // Applied one by one: a change waiting for its deps has applied nothing yet.
  Document a = w.doc.fork();
  auto ma = a.change_mark();
  ASSERT_TRUE(a.apply_changes(std::span(changes).subspan(1)));
  EXPECT_EQ(changed(a, ma), names({}));
  ASSERT_TRUE(a.apply_changes(std::span(changes).subspan(0, 1)));
  EXPECT_EQ(changed(a, ma), names({w.text, w.general, w.channels}));
  auto again = a.change_mark();
  ASSERT_TRUE(a.apply_changes(changes));  // known changes: skipped
  EXPECT_EQ(changed(a, again), names({}));

  Document b = w.doc.fork();
  auto mb = b.change_mark();
  ASSERT_TRUE(b.merge(peer));
  EXPECT_EQ(changed(b, mb), names({w.text, w.general, w.channels}));
  auto mb2 = b.change_mark();
  ASSERT_TRUE(b.merge(peer));
  EXPECT_EQ(changed(b, mb2), names({}));
}

TEST(AutomergeChangeTracking, MarksOfOtherInstancesAreNotRecognised) {
  Workspace w;
  auto& d = w.doc;
  auto before = d.change_mark();
  Document moved = std::move(d);  // the same instance: its marks still hold
  ASSERT_TRUE(moved.put(ROOT, "k", std::int64_t{1}));
  EXPECT_EQ(changed(moved, before), names({ROOT}));

  auto loaded = Document::load(moved.save());
  ASSERT_TRUE(loaded);
  auto fork = moved.fork();
  Document other(actor(1));
  for (const Document* x : {&*loaded, &fork, &other}) {
    EXPECT_FALSE(x->objects_changed_since(before)) << "a mark of the original";
    EXPECT_EQ(changed(*x, x->change_mark()), names({}));
  }
  EXPECT_FALSE(moved.objects_changed_since(am::ChangeMark{}));
  EXPECT_FALSE(moved.objects_changed_since(loaded->change_mark()));
  // A mark from the future of this instance is not one it gave out.
  EXPECT_FALSE(moved.objects_changed_since(am::ChangeMark{moved.change_mark().seq + 1}));

  // A loaded document tracks from the end of the load on.
  auto ml = loaded->change_mark();
  ASSERT_TRUE(loaded->splice_text(w.text, 0, 0, "x"));
  EXPECT_EQ(changed(*loaded, ml), names({w.text}));
}

TEST(AutomergeChangeTracking, TrimmedLogSaysItCannotTell) {
  Document d(actor(1));
  auto a = *d.put_object(ROOT, "a", ObjType::Map);
  auto b = *d.put_object(ROOT, "b", ObjType::Map);
  auto old = d.change_mark();
  // Alternating objects make one log entry per op; a long stretch on one object is one entry.
  am::ChangeMark recent;
  for (int i = 0; i < 70000; ++i) {
    if (i == 69990) recent = d.change_mark();
    ASSERT_TRUE(d.put(i % 2 ? a : b, std::to_string(i % 1000), std::int64_t{i}));
  }
  EXPECT_FALSE(d.objects_changed_since(old));
  EXPECT_EQ(changed(d, recent), names({a, b}));
  auto t = *d.put_object(b, "t", ObjType::Text);
  auto m = d.change_mark();
  ASSERT_TRUE(d.splice_text(t, 0, 0, std::string(200000, 'x')));
  EXPECT_EQ(changed(d, m), names({t}));
}

TEST(AutomergeChangeTracking, ParentOfGivesKeyOrIndex) {
  Workspace w;
  auto& d = w.doc;
  auto at = [&](const ObjId& o) { return d.parent_of(o); };
  EXPECT_FALSE(at(ROOT));
  EXPECT_FALSE(at(ObjId{999, actor(1)}));
  EXPECT_FALSE(at(ObjId{1, actor(9)}));
  struct Case {
    ObjId obj, parent;
    am::Prop prop;
  } cases[] = {
      {w.channels, ROOT, std::string("channels")},
      {w.general, w.channels, std::string("general")},
      {w.messages, w.general, std::string("messages")},
      {w.first, w.messages, std::size_t{0}},
      {w.text, w.first, std::string("text")},
  };
  for (auto& c : cases) {
    auto p = at(c.obj);
    ASSERT_TRUE(p) << c.obj.to_string();
    EXPECT_EQ(p->first, c.parent);
    EXPECT_EQ(p->second, c.prop) << c.obj.to_string();
  }
  // The index follows inserts and deletes before the element, across many tree nodes.
  std::vector<ObjId> items;
  for (int i = 0; i < 500; ++i) items.push_back(*d.insert_object(w.messages, 0, ObjType::Map));
  EXPECT_EQ(at(w.first)->second, am::Prop{std::size_t{500}});
  EXPECT_EQ(at(items[0])->second, am::Prop{std::size_t{499}});
  ASSERT_TRUE(d.delete_index(w.messages, 0));
  EXPECT_EQ(at(w.first)->second, am::Prop{std::size_t{499}});
  EXPECT_EQ(at(items[499])->second, am::Prop{std::size_t{0}});  // deleted: where it would be
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->parent_of(w.first)->second, am::Prop{std::size_t{499}});
}

}  // namespace
