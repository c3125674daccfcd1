// The document API: maps, lists, text, counters, conflicts, transactions, the change queue,
// merging and saving.
#include <gtest/gtest.h>

#include <random>

#include "doc_fixture.hpp"

namespace {

// Returns distinct sentinels for a missing value or object and for a non-string scalar, so a
// failing EXPECT shows which case it hit.
std::string str_at(const Document& d, const am::ObjId& o, std::string_view key) {
  auto v = d.get(o, key);
  if (!v || !am::as_scalar(*v)) return "<none>";
  auto* s = std::get_if<std::string>(am::as_scalar(*v));
  return s ? *s : "<not a string>";
}

// Expects the index to hold an int64 scalar. Use it only on lists the test filled with plain
// integers.
std::int64_t int_at(const Document& d, const am::ObjId& o, std::size_t i) {
  auto v = d.get(o, i);
  return std::get<std::int64_t>(*am::as_scalar(*v));
}

std::vector<std::int64_t> ints(const Document& d, const am::ObjId& list) {
  std::vector<std::int64_t> out;
  // Reads through get with an index at each position, so every index lookup is exercised.
  for (std::size_t i = 0; i < d.length(list); ++i) out.push_back(int_at(d, list, i));
  return out;
}

// The fork writes under actor(b), which the conflict and ordering tests below rely on to decide
// winners.
Document fork_as(Document& d, std::uint8_t b) {
  Document f = d.fork();
  f.set_actor(actor(b));
  return f;
}

TEST(AutomergeMaps, PutGetKeysAndDelete) {
  Document d(actor(1));
  ASSERT_TRUE(d.put(ROOT, "b", std::string("two")));
  ASSERT_TRUE(d.put(ROOT, "a", std::int64_t{1}));
  ASSERT_TRUE(d.put(ROOT, "\xc3\xa9", true));
  ASSERT_TRUE(d.put(ROOT, "Z", am::Null{}));
  // Keys come back sorted by bytes: "Z" (0x5a) sorts before lowercase, and the two-byte key,
  // starting 0xc3, sorts after all ASCII.
  EXPECT_EQ(d.keys(ROOT), (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(str_at(d, ROOT, "b"), "two");
  ASSERT_TRUE(d.put(ROOT, "b", std::string("three")));
  EXPECT_EQ(str_at(d, ROOT, "b"), "three");
  // Overwriting one's own value leaves a single value, not a conflict.
  EXPECT_EQ(d.get_all(ROOT, "b").size(), 1u);
  ASSERT_TRUE(d.delete_key(ROOT, "b"));
  // Deleting an absent key succeeds.
  ASSERT_TRUE(d.delete_key(ROOT, "missing"));
  EXPECT_FALSE(d.get(ROOT, "b"));
  // After "b" is deleted, three keys remain: "Z", "a" and the two-byte key.
  EXPECT_EQ(d.length(ROOT), 3u);
  auto m = d.put_object(ROOT, "nested", ObjType::Map);
  ASSERT_TRUE(m);
  ASSERT_TRUE(d.put(*m, "x", 2.5));
  auto v = d.get(ROOT, "nested");
  ASSERT_TRUE(v && am::is_object(*v));
  EXPECT_EQ(am::as_object(*v)->id, *m);
  EXPECT_EQ(am::as_object(*v)->type, ObjType::Map);
}

// Every call runs while the array is built, in order, before any check. Each later case therefore
// runs on a document where the earlier ones have already failed.
TEST(AutomergeMaps, ErrorsNameTheFault) {
  Document d;
  auto l = *d.put_object(ROOT, "list", ObjType::List);
  auto t = *d.put_object(ROOT, "text", ObjType::Text);
  struct Case {
    const char* name;
    std::expected<void, std::string> r;
    const char* part;
  } cases[] = {
      {"put on list", d.put(l, "k", std::int64_t{1}), "is a list, not a map"},
      {"put on text", d.put(t, "k", std::int64_t{1}), "is a text, not a map"},
      {"insert on map", d.insert(ROOT, 0, std::int64_t{1}), "is a map"},
      {"insert past end", d.insert(l, 1, std::int64_t{1}), "out of range"},
      {"put past end", d.put(l, 0, std::int64_t{1}), "out of range"},
      {"delete past end", d.delete_index(l, 0), "out of range"},
      {"splice on list", d.splice_text(l, 0, 0, "x"), "not text"},
      {"splice past end", d.splice_text(t, 1, 0, "x"), "out of range"},
      {"splice bad utf8", d.splice_text(t, 0, 0, "\xff"), "not valid UTF-8"},
      {"bad string value", d.put(ROOT, "s", std::string("\xc0\xaf")), "not valid UTF-8"},
      {"increment non-counter", d.increment(ROOT, "list", 1), "no counter"},
      {"unknown object", d.put(am::ObjId{99, actor(7)}, "k", true), "no object 99@"},
  };
  for (auto& c : cases) {
    // The test checks only that each error message contains the expected fragment, not its whole
    // text.
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_NE(c.r.error().find(c.part), std::string::npos) << c.name << ": " << c.r.error();
  }
  EXPECT_FALSE(d.text(l));
  EXPECT_FALSE(d.insert_object(t, 0, ObjType::Map));
  // Failed edits left nothing behind.
  EXPECT_EQ(d.length(l), 0u);
  EXPECT_EQ(d.length(t), 0u);
  // Only the two put_object calls from the start are pending. None of the failed calls added an
  // op.
  EXPECT_EQ(d.pending_ops(), 2u);
}

TEST(AutomergeConflicts, ConcurrentPutsKeepAllValuesAndPickTheGreaterActor) {
  Document a(actor(0xaa));
  a.put(ROOT, "title", std::string("base"));
  a.commit();
  Document b = fork_as(a, 0xbb);
  a.put(ROOT, "title", std::string("from A"));
  b.put(ROOT, "title", std::string("from B"));
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(b.merge(a));
  for (Document* d : {&a, &b}) {
    // Both replicas pick actor 0xbb's value because it is the greater actor. get_all lists the two
    // values in ascending actor order.
    EXPECT_EQ(str_at(*d, ROOT, "title"), "from B");
    auto all = d->get_all(ROOT, "title");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].op_id.actor, actor(0xaa));
    EXPECT_EQ(all[1].op_id.actor, actor(0xbb));
    // The two concurrent changes are both heads until a later change follows them.
    EXPECT_EQ(d->get_heads().size(), 2u);
  }
  // A later put resolves the conflict.
  a.put(ROOT, "title", std::string("resolved"));
  // This put follows both conflicting values, so it replaces them with one value.
  EXPECT_EQ(a.get_all(ROOT, "title").size(), 1u);
}

TEST(AutomergeConflicts, UpdateBeatsConcurrentDelete) {
  Document a(actor(1));
  auto m = *a.put_object(ROOT, "m", ObjType::Map);
  a.put(m, "k", std::int64_t{1});
  a.commit();
  Document b = fork_as(a, 2);
  a.delete_key(m, "k");
  b.put(m, "k", std::int64_t{2});
  // The delete removes only the value it saw, so b's concurrent put survives and the key reads 2.
  a.merge(b);
  auto v = a.get(m, "k");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::int64_t>(*am::as_scalar(*v)), 2);
}

TEST(AutomergeLists, InsertPutDeleteInOrder) {
  Document d;
  auto l = *d.put_object(ROOT, "l", ObjType::List);
  // Appends 0..4, giving [0,1,2,3,4].
  for (std::int64_t i = 0; i < 5; ++i) ASSERT_TRUE(d.insert(l, d.length(l), i));
  ASSERT_TRUE(d.insert(l, 0, std::int64_t{-1}));
  ASSERT_TRUE(d.put(l, 2, std::int64_t{10}));
  ASSERT_TRUE(d.delete_index(l, 4));
  // Trace: inserting -1 at the front gives [-1,0,1,2,3,4], putting 10 at index 2 gives
  // [-1,0,10,2,3,4], and deleting index 4 removes 3.
  EXPECT_EQ(ints(d, l), (std::vector<std::int64_t>{-1, 0, 10, 2, 4}));
  auto inner = d.insert_object(l, 1, ObjType::Map);
  ASSERT_TRUE(inner);
  ASSERT_TRUE(d.put(*inner, "x", true));
  auto v = d.get(l, 1);
  ASSERT_TRUE(v && am::is_object(*v));
  // Reading past the end gives an empty result, not an error.
  EXPECT_FALSE(d.get(l, 99));
}

TEST(AutomergeLists, ConcurrentInsertsAtOnePlaceOrderTheSameEverywhere) {
  Document a(actor(0xaa));
  auto l = *a.put_object(ROOT, "list", ObjType::List);
  for (std::int64_t i : {1, 2, 3}) a.insert(l, a.length(l), i);
  a.commit();
  Document b = fork_as(a, 0xbb);
  a.insert(l, 1, std::int64_t{100});
  b.insert(l, 1, std::int64_t{200});
  b.insert(l, 2, std::int64_t{201});
  Document c = fork_as(a, 0xcc);
  c.merge(b);
  a.merge(b);
  b.merge(a);
  // Same counter: the greater actor's insert comes first; b's follow-up stays after its own.
  std::vector<std::int64_t> want = {1, 200, 201, 100, 2, 3};
  EXPECT_EQ(ints(a, l), want);
  EXPECT_EQ(ints(b, l), want);
  EXPECT_EQ(ints(c, l), want);
}

// The fixed seed 42 makes the sequence of edits repeat on every run. Committing every 1000 steps
// spreads the edits over several changes for save and load.
TEST(AutomergeLists, RandomEditsMatchAModel) {
  // Enough elements to split tree nodes several levels deep, with deletes between.
  Document d;
  auto l = *d.put_object(ROOT, "l", ObjType::List);
  std::vector<std::int64_t> model;
  std::mt19937 rng(42);
  for (std::int64_t i = 0; i < 6000; ++i) {
    // Deletes happen only on a non-empty list, on about one step in four.
    if (!model.empty() && rng() % 4 == 0) {
      std::size_t at = rng() % model.size();
      ASSERT_TRUE(d.delete_index(l, at));
      model.erase(model.begin() + at);
    } else {
      // Positions run from 0 to size inclusive, so appending at the end is covered.
      std::size_t at = rng() % (model.size() + 1);
      ASSERT_TRUE(d.insert(l, at, i));
      model.insert(model.begin() + at, i);
    }
    if (i % 1000 == 0) d.commit();
  }
  EXPECT_EQ(ints(d, l), model);
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(ints(*loaded, l), model);
}

TEST(AutomergeText, SplicesCountCodePoints) {
  Document d;
  auto t = *d.put_object(ROOT, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "hello world"));
  // Deleting 6 code points from index 5 removes " world". The inserted text is 7 code points, so
  // the length becomes 5+7=12.
  ASSERT_TRUE(d.splice_text(t, 5, 6, ", 😀 e\xcc\x81!"));
  EXPECT_EQ(*d.text(t), "hello, 😀 e\xcc\x81!");
  EXPECT_EQ(d.length(t), 12u);  // the emoji is one, e + combining accent two
  // Index 7 is the emoji, after "hello, ", which is 7 code points. It is replaced by another
  // single code point.
  ASSERT_TRUE(d.splice_text(t, 7, 1, "🎉"));
  EXPECT_EQ(*d.text(t), "hello, 🎉 e\xcc\x81!");
  auto c = d.get(t, 7);
  ASSERT_TRUE(c);
  // A text element read by index comes back as a one-code-point string.
  EXPECT_EQ(std::get<std::string>(*am::as_scalar(*c)), "🎉");
  ASSERT_TRUE(d.splice_text(t, 0, d.length(t), ""));
  EXPECT_EQ(*d.text(t), "");
}

// Both actors insert at 0 concurrently and 0xbb's text goes first. b's "!" at index 8 is just
// after "B:shared" (2+6), that is, at the end.
TEST(AutomergeText, ConcurrentEditsInterleaveDeterministically) {
  Document a(actor(0xaa));
  auto t = *a.put_object(ROOT, "t", ObjType::Text);
  a.splice_text(t, 0, 0, "shared");
  a.commit();
  Document b = fork_as(a, 0xbb);
  a.splice_text(t, 0, 0, "A:");
  b.splice_text(t, 0, 0, "B:");
  b.splice_text(t, 8, 0, "!");
  a.merge(b);
  b.merge(a);
  EXPECT_EQ(*a.text(t), "B:A:shared!");
  EXPECT_EQ(*a.text(t), *b.text(t));
}

TEST(AutomergeCounters, IncrementsAddUpAcrossReplicas) {
  Document a(actor(1));
  a.put(ROOT, "n", am::Counter{10});
  auto l = *a.put_object(ROOT, "l", ObjType::List);
  a.insert(l, 0, am::Counter{0});
  a.commit();
  Document b = fork_as(a, 2);
  ASSERT_TRUE(a.increment(ROOT, "n", 5));
  ASSERT_TRUE(b.increment(ROOT, "n", -3));
  ASSERT_TRUE(b.increment(l, 0, 7));
  a.merge(b);
  // Increments from both replicas add up: 10+5−3=12. The list counter gives 0+7=7.
  EXPECT_EQ(std::get<am::Counter>(*am::as_scalar(*a.get(ROOT, "n"))).value, 12);
  EXPECT_EQ(std::get<am::Counter>(*am::as_scalar(*a.get(l, 0))).value, 7);
  auto loaded = Document::load(a.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<am::Counter>(*am::as_scalar(*loaded->get(ROOT, "n"))).value, 12);
  // Deleting a counter hides it despite its increments.
  a.delete_key(ROOT, "n");
  EXPECT_FALSE(a.get(ROOT, "n"));
}

TEST(AutomergeTransactions, EditsBecomeOneChangeAtCommit) {
  Document d(actor(1));
  // commit returns an empty result when no ops are pending.
  EXPECT_FALSE(d.commit());  // nothing to commit
  d.put(ROOT, "a", std::int64_t{1});
  d.put(ROOT, "b", std::int64_t{2});
  EXPECT_EQ(d.pending_ops(), 2u);
  EXPECT_TRUE(d.get(ROOT, "a"));  // visible before commit
  EXPECT_EQ(d.change_count(), 0u);
  // The message and timestamp are stored with the change. The returned hash becomes the only head.
  auto h = d.commit(std::string("two keys"), 1700000000);
  ASSERT_TRUE(h);
  EXPECT_EQ(d.change_count(), 1u);
  EXPECT_EQ(d.get_heads(), std::vector<am::ChangeHash>{*h});
  EXPECT_FALSE(d.commit());
  d.put(ROOT, "c", std::int64_t{3});
  auto heads = d.get_heads();  // reading heads commits open edits
  EXPECT_EQ(d.change_count(), 2u);
  EXPECT_NE(heads[0], *h);
}

TEST(AutomergeChangeQueue, OutOfOrderChangesWaitForTheirDeps) {
  Document src(actor(1));
  std::vector<am::Bytes> changes;
  for (std::int64_t i = 0; i < 4; ++i) {
    src.put(ROOT, "k" + std::to_string(i), i);
    src.commit();
  }
  changes = src.get_changes();
  ASSERT_EQ(changes.size(), 4u);
  Document dst(actor(2));
  // Starts at rbegin and stops before the first change, so the queue gets changes 4, 3 and 2, all
  // waiting on change 1.
  std::vector<am::Bytes> late(changes.rbegin(), changes.rend() - 1);  // changes 4, 3, 2
  ASSERT_TRUE(dst.apply_changes(late));
  EXPECT_EQ(dst.change_count(), 0u);
  // Only change 1's hash is missing. The queued changes depend on each other, not on anything
  // else.
  auto missing = dst.get_missing_deps();
  ASSERT_EQ(missing.size(), 1u);
  Document first(actor(3));
  ASSERT_TRUE(first.apply_changes(std::vector<am::Bytes>{changes[0]}));
  // A document holding just change 1 shows that the missing hash is that change's own hash.
  EXPECT_EQ(missing[0], first.get_heads()[0]);
  // Once its dependency arrives, all three queued changes apply too, for four in all.
  ASSERT_TRUE(dst.apply_changes(std::vector<am::Bytes>{changes[0]}));
  EXPECT_EQ(dst.change_count(), 4u);
  EXPECT_TRUE(dst.get_missing_deps().empty());
  EXPECT_EQ(dst.get_heads(), src.get_heads());
  // Applying known changes again is a no-op; a garbage change is refused whole.
  ASSERT_TRUE(dst.apply_changes(changes));
  EXPECT_EQ(dst.change_count(), 4u);
  // Bytes that do not parse as a change make the call fail.
  EXPECT_FALSE(dst.apply_changes(std::vector<am::Bytes>{am::Bytes{1, 2, 3}}));
  // Changes since a head.
  auto since = src.get_changes(std::vector<am::ChangeHash>{dst.get_heads()});
  // A document asked for changes since its own heads returns none.
  EXPECT_TRUE(since.empty());
}

TEST(AutomergeStorage, SaveLoadAndIncrementalKeepContentAndHandles) {
  Document d(actor(1));
  auto m = *d.put_object(ROOT, "m", ObjType::Map);
  auto t = *d.put_object(m, "t", ObjType::Text);
  d.splice_text(t, 0, 0, "abc");
  d.commit(std::string("first"));
  auto base = d.save();
  d.splice_text(t, 1, 1, "XYZ");
  d.put(m, "n", std::uint64_t{7});
  d.commit();
  auto inc = d.save_incremental();
  EXPECT_FALSE(inc.empty());
  // A second incremental save has nothing new to write.
  EXPECT_TRUE(d.save_incremental().empty());
  am::Bytes both = base;
  both.insert(both.end(), inc.begin(), inc.end());
  // Loading the full save with the incremental bytes appended must give back the same content,
  // heads and even byte-identical saves.
  for (const am::Bytes* bytes : {&both}) {
    auto l = Document::load(*bytes);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(*l->text(t), "aXYZc");  // handles from the original name the same objects
    EXPECT_EQ(l->get_heads(), d.get_heads());
    EXPECT_EQ(l->save(), d.save());
  }
  // A loaded document continues under its own actor and merges back.
  auto l = Document::load(both);
  // The loaded copy writes under actor 2. Merging it back brings its ">" to the front of d's text.
  l->set_actor(actor(2));
  l->splice_text(t, 0, 0, ">");
  d.merge(*l);
  EXPECT_EQ(*d.text(t), ">aXYZc");
}

TEST(AutomergeChanges, SinceHeadsGivesOnlyNewerChanges) {
  Document a(actor(1));
  a.put(ROOT, "x", std::int64_t{1});
  a.commit();
  auto heads = a.get_heads();
  a.put(ROOT, "y", std::int64_t{2});
  a.commit();
  a.put(ROOT, "z", std::int64_t{3});
  a.commit();
  // Only y and z come after the recorded heads.
  auto newer = a.get_changes(heads);
  ASSERT_EQ(newer.size(), 2u);
  Document b(actor(2));
  ASSERT_TRUE(b.apply_changes(a.get_changes()));
  EXPECT_EQ(b.get_heads(), a.get_heads());
  // A head nobody knows is reported missing.
  am::ChangeHash unknown;
  // The filled hash names no change b holds, so it is reported missing.
  unknown.bytes.fill(0x42);
  EXPECT_EQ(b.get_missing_deps(std::vector<am::ChangeHash>{unknown}),
            std::vector<am::ChangeHash>{unknown});
}

// A walk taken a few changes at a time gives what get_change_hashes gives at once, from any
// point of a history with concurrent branches; changes added while it is under way are not in it.
TEST(AutomergeChanges, AWalkInPiecesGivesTheChangesAfterAPoint) {
  Document a(actor(1));
  // The empty set of heads stands for "from the beginning". Points are recorded after every change
  // and on each side branch, with one unknown hash added last.
  std::vector<std::vector<am::ChangeHash>> points{{}};
  for (int i = 0; i < 30; ++i) {
    a.put(ROOT, "k" + std::to_string(i % 5), std::int64_t{i});
    a.commit();
    // At i = 4, 14 and 24, a concurrent branch is made and merged, so some points sit on a branch
    // the main line later joins.
    if (i % 10 == 4) {
      // Two branches that a later change of a joins.
      Document b = fork_as(a, 2);
      b.put(ROOT, "b", std::int64_t{i});
      b.commit();
      a.put(ROOT, "a", std::int64_t{i});
      a.commit();
      points.push_back(b.get_heads());
      ASSERT_TRUE(a.merge(b));
    }
    points.push_back(a.get_heads());
  }
  am::ChangeHash unknown;
  unknown.bytes.fill(0x42);
  points.push_back({unknown});
  for (std::size_t steps : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    for (std::size_t p = 0; p < points.size(); ++p) {
      SCOPED_TRACE("point " + std::to_string(p) + ", " + std::to_string(steps) + " a call");
      Document::ChangeWalk walk;
      a.start_change_walk(walk, points[p]);
      EXPECT_TRUE(walk.under_way());
      std::size_t calls = 1;
      while (!a.walk_changes(walk, steps)) ++calls;
      EXPECT_TRUE(walk.done());
      const auto expected = a.get_change_hashes(points[p]);
      EXPECT_EQ(walk.hashes(), expected);
      // Each call did about `steps` changes' work, no more.
      if (steps == 1) {
        // With one change per call, there is at least one call for each change returned.
        EXPECT_GE(calls, expected.size());
      }
    }
  }
  // A walk begun in small steps may be finished in one unbounded call.
  {
    Document::ChangeWalk walk;
    a.start_change_walk(walk, {});
    while (walk.hashes().empty()) ASSERT_FALSE(a.walk_changes(walk, 2));
    EXPECT_TRUE(a.walk_changes(walk, SIZE_MAX));
    EXPECT_EQ(walk.hashes(), a.get_change_hashes());
  }
  // Changes added while a walk is under way are left to the next one.
  Document::ChangeWalk walk;
  const auto before = a.get_change_hashes(points[3]);
  a.start_change_walk(walk, points[3]);
  // One step is taken before the late commit, so the walk is already under way when the new change
  // arrives.
  EXPECT_FALSE(a.walk_changes(walk, 1));
  a.put(ROOT, "late", std::int64_t{1});
  a.commit();
  while (!a.walk_changes(walk, 2)) {
  }
  // take hands over the hashes and resets the walk, so it is then neither under way nor done.
  EXPECT_EQ(walk.take(), before);
  EXPECT_FALSE(walk.under_way());
  EXPECT_FALSE(walk.done());
}

TEST(AutomergeTypes, TextFormsRoundTrip) {
  auto a = am::ActorId::from_hex("00ff10");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hex(), "00ff10");
  // An odd number of digits ("abc") and non-hex characters ("zz") are both refused.
  EXPECT_FALSE(am::ActorId::from_hex("abc"));
  EXPECT_FALSE(am::ActorId::from_hex("zz"));
  EXPECT_EQ(am::ActorId::random().bytes().size(), 16u);
  EXPECT_NE(am::ActorId::random(), am::ActorId::random());
  std::string h(64, 'a');
  auto ch = am::ChangeHash::from_hex(h);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->hex(), h);
  // A change hash needs exactly 64 hex digits, so 63 are refused.
  EXPECT_FALSE(am::ChangeHash::from_hex(h.substr(1)));
  EXPECT_EQ(am::ROOT.to_string(), "_root");
  // An object id prints as its counter, "@", then the actor in hex.
  EXPECT_EQ((am::ObjId{7, *a}).to_string(), "7@00ff10");
}

TEST(AutomergeTransactions, InvalidUtf8MessageIsLeftOutSoTheDocumentStillLoads) {
  Document d(actor(1));
  d.put(ROOT, "a", true);
  // Commit succeeds even with a message that is not valid UTF-8. The save must still load with the
  // same heads.
  ASSERT_TRUE(d.commit(std::string("bad \xff message")));
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->get_heads(), d.get_heads());
}

}  // namespace
