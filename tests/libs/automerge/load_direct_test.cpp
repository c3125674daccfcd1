// A saved document loads straight from its columns; what it gives must be exactly what replaying
// its changes gives: the same content, changes byte for byte, and the same behaviour afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "automerge/dump.hpp"
#include "automerge/storage.hpp"
#include "doc_fixture.hpp"

namespace {

// A random edit somewhere in {"m": map, "l": list, "t": text, "c": counter, "n": {nested}}.
void random_edit(Document& d, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto obj = [&](const char* key) { return am::as_object(*d.get(ROOT, key))->id; };
  const ObjId m = obj("m"), l = obj("l"), t = obj("t");
  const std::string key = "k" + std::to_string(pick(6));
  switch (pick(9)) {
    case 0:
      (void)d.put(m, key, static_cast<std::int64_t>(rng() % 1000));
      break;
    case 1:
      (void)d.put(m, key, std::string(pick(12), 'x'));  // short and long strings
      break;
    case 2:
      (void)d.delete_key(m, key);
      break;
    case 3: {
      auto sub = d.put_object(m, key, pick(2) ? ObjType::Map : ObjType::List);
      if (sub && d.object_type(*sub) == ObjType::Map) (void)d.put(*sub, "x", true);
      break;
    }
    case 4:
      (void)d.insert(l, pick(d.length(l) + 1), static_cast<std::uint64_t>(rng()));
      break;
    case 5:
      if (d.length(l)) {
        if (pick(2))
          (void)d.delete_index(l, pick(d.length(l)));
        else
          (void)d.put(l, pick(d.length(l)), 2.5);
      }
      break;
    case 6: {
      std::size_t len = d.length(t), pos = pick(len + 1);
      (void)d.splice_text(t, pos, std::min<std::size_t>(pick(3), len - pos),
                          pick(4) ? "ab" : "\xc3\xa9\xf0\x9f\x98\x80");
      break;
    }
    case 7:
      (void)d.increment(ROOT, "c", static_cast<std::int64_t>(pick(5)) - 2);
      break;
    case 8:
      (void)d.insert_object(l, pick(d.length(l) + 1), ObjType::Text);
      break;
  }
}

// Three replicas editing concurrently, merging now and then.
Document history(unsigned seed, int rounds) {
  std::mt19937 rng(seed);
  Document a(actor(0xa1));
  (void)a.put_object(ROOT, "m", ObjType::Map);
  (void)a.put_object(ROOT, "l", ObjType::List);
  (void)a.put_object(ROOT, "t", ObjType::Text);
  (void)a.put(ROOT, "c", am::Counter{5});
  a.commit();
  Document b = a.fork(), c = a.fork();
  b.set_actor(actor(0x0b));
  c.set_actor(actor(0xc3));
  Document* reps[] = {&a, &b, &c};
  for (int r = 0; r < rounds; ++r) {
    for (auto* d : reps) {
      for (int k = 0; k < 4; ++k) random_edit(*d, rng);
      d->commit(std::nullopt, 1700000000 + r);
    }
    if (r % 5 == 4) {
      EXPECT_TRUE(a.merge(b));
      EXPECT_TRUE(c.merge(a));
      EXPECT_TRUE(b.merge(c));
    }
  }
  EXPECT_TRUE(a.merge(b));
  EXPECT_TRUE(a.merge(c));
  return a;
}

std::size_t typed_run_bytes(const Document& d) {
  for (auto& p : d.memory_usage())
    if (p.name == "typed character runs") return p.bytes;
  return 0;
}

Document replayed(Document& d) {
  Document r(actor(0xee));
  auto changes = d.get_changes();
  EXPECT_TRUE(r.apply_changes(changes));
  return r;
}

TEST(AutomergeLoadDirect, LoadGivesWhatReplayingTheChangesGives) {
  // The long history has thousands of changes: a load encodes them on several threads, in more
  // than one block.
  struct Case {
    unsigned seed;
    int rounds;
  };
  for (auto [seed, rounds] : {Case{1, 30}, Case{2, 30}, Case{3, 30}, Case{4, 30}, Case{5, 30},
                              Case{6, 1500}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Document d = history(seed, rounds);
    auto saved = d.save();
    auto loaded = Document::load(saved);
    ASSERT_TRUE(loaded) << loaded.error();
    Document r = replayed(d);
    EXPECT_EQ(loaded->get_heads(), d.get_heads());
    EXPECT_EQ(loaded->get_changes(), d.get_changes());
    EXPECT_EQ(loaded->op_count(), r.op_count());
    EXPECT_EQ(loaded->save(), r.save());
    EXPECT_EQ(loaded->save(), saved);

    // Both go on the same way: the same edits from a new replica, and local edits.
    Document e = d.fork();
    e.set_actor(actor(0x77));
    std::mt19937 rng(seed + 100);
    for (int k = 0; k < 40; ++k) random_edit(e, rng);
    e.commit();
    auto more = e.get_changes(d.get_heads());
    ASSERT_TRUE(loaded->apply_changes(more));
    ASSERT_TRUE(r.apply_changes(more));
    for (Document* x : {&*loaded, &r}) {
      x->set_actor(actor(0x55));
      std::mt19937 same(seed + 200);
      for (int k = 0; k < 40; ++k) random_edit(*x, same);
      x->commit(std::nullopt, 1);
    }
    EXPECT_EQ(loaded->save(), r.save());
    auto t = am::as_object(*r.get(ROOT, "t"))->id;
    EXPECT_EQ(loaded->text(t), r.text(t));
  }
}

// A document chunk followed by changes (as save then save_incremental write) loads the same.
TEST(AutomergeLoadDirect, DocumentThenChangesLoadsLikeTheWhole) {
  Document d = history(9, 10);
  auto bytes = d.save();
  std::mt19937 rng(9);
  for (int k = 0; k < 20; ++k) random_edit(d, rng);
  d.commit();
  auto inc = d.save_incremental();
  bytes.insert(bytes.end(), inc.begin(), inc.end());
  auto loaded = Document::load(bytes);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->save(), d.save());
}

// A loaded document gives its changes again from the op set: every way out of the document
// (all changes, changes since some heads, merge, fork, save_incremental) yields the same bytes as
// the document that made them.
TEST(AutomergeLoadDirect, LoadedChangesGoOutByteForByte) {
  Document d = history(11, 20);
  const auto all = d.get_changes();
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->get_changes(), all);
  // Changes since each of a few points in the history.
  for (std::size_t at : {std::size_t{1}, all.size() / 3, all.size() - 2}) {
    Document part(actor(0x99));
    ASSERT_TRUE(part.apply_changes(std::span(all).first(at)));
    EXPECT_EQ(loaded->get_changes(part.get_heads()), d.get_changes(part.get_heads()));
    Document merged = std::move(part);
    ASSERT_TRUE(merged.merge(*loaded));
    EXPECT_EQ(merged.get_heads(), d.get_heads());
    EXPECT_EQ(merged.save(), d.save());
  }
  Document f = loaded->fork();
  EXPECT_EQ(f.get_changes(), all);
  // A document that was loaded with no document chunk before it saves incrementally whatever it
  // got since; loaded changes come out of save_incremental only when not yet saved.
  EXPECT_TRUE(loaded->save_incremental().empty());
}

// Change messages (many alike, as the program writes them) and times come back out of a loaded
// document unchanged, whether its changes are kept as bytes or encoded again.
TEST(AutomergeLoadDirect, MessagesAndTimesSurviveALoad) {
  Document d(actor(0x21));
  auto t = *d.put_object(ROOT, "t", ObjType::Text);
  d.commit("make", 10);
  for (int i = 0; i < 12; ++i) {
    (void)d.splice_text(t, 0, 0, "ab");
    (void)d.put(ROOT, "n", std::int64_t{i});
    if (i % 3 == 0)
      d.commit(std::nullopt, 100 + i);
    else
      d.commit(i % 3 == 1 ? "send_message" : "edit " + std::to_string(i), 100 + i);
  }
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->get_changes(), d.get_changes());
  EXPECT_EQ(loaded->save(), d.save());
}

// Two changes, the second naming a predecessor at another key than its op's (its bytes are
// `changes`).
Document preds_elsewhere(std::vector<am::Bytes>& changes) {
  namespace st = am::storage;
  const am::ActorId a = actor(0xbb);
  st::Change c1;
  c1.actors = {a};
  c1.seq = 1;
  c1.start_op = 1;
  for (const char* k : {"a", "b"}) {
    st::RawOp put;
    put.key.map_key = k;
    put.value = std::int64_t{1};
    c1.ops.push_back(put);
  }
  am::ChangeHash h1;
  auto first = st::encode_change(c1, &h1);
  st::Change c2 = c1;
  c2.seq = 2;
  c2.start_op = 3;
  c2.deps = {h1};
  st::RawOp put;
  put.key.map_key = "a";
  put.value = std::int64_t{2};
  put.refs = {st::RawId{2, 0}};  // the op at "b"
  c2.ops = {put};
  auto second = st::encode_change(c2, nullptr);
  changes = {first, second};
  Document d(actor(0x01));
  EXPECT_TRUE(d.apply_changes(changes));
  return d;
}

// Changes whose ops name predecessors at another key or element cannot be found again from the
// op set; a loaded document keeps those as they came.
TEST(AutomergeLoadDirect, ChangesWithPredecessorsElsewhereSurviveALoad) {
  std::vector<am::Bytes> changes;
  Document d = preds_elsewhere(changes);
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->get_changes(), changes);
  EXPECT_EQ(loaded->save(), d.save());
}

// A load fills a memo of its document chunk; a load of the same bytes takes it and gives the
// same document as a load without it. A memo of other bytes is made anew, a damaged one does not
// decode, and one whose hashes do not give the chunk's heads is not believed.
TEST(AutomergeLoadDirect, ALoadMemoGivesTheSameDocumentAndIsNeverBelieved) {
  using State = am::LoadMemo::State;
  std::vector<am::Bytes> unused;
  Document small = preds_elsewhere(unused);
  Document big = history(21, 200);
  std::mt19937 rng(21);
  auto big_bytes = big.save();
  for (int k = 0; k < 20; ++k) random_edit(big, rng);
  big.commit();
  auto inc = big.save_incremental();  // changes after the document chunk
  big_bytes.insert(big_bytes.end(), inc.begin(), inc.end());
  struct Case {
    const char* name;
    am::Bytes bytes;
    bool kept;  // some changes keep their bytes
  };
  const Case cases[] = {{"changes kept as bytes", small.save(), true},
                        {"a long history, then changes", big_bytes, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Document::load(c.bytes);
    ASSERT_TRUE(plain) << plain.error();
    const auto heads = plain->get_heads();
    const auto changes = plain->get_changes();
    am::LoadMemo memo;
    auto first = Document::load(c.bytes, {}, &memo);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(memo.state, State::kFilled);
    if (c.kept) {
      EXPECT_FALSE(memo.kept.empty());
    }
    auto encoded = memo.encode();
    auto back = am::LoadMemo::decode(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encode(), encoded);

    auto taken = Document::load(c.bytes, {}, &*back);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(back->state, State::kTaken);
    EXPECT_TRUE(taken->get_heads() == heads);
    EXPECT_TRUE(taken->get_changes() == changes);
    EXPECT_EQ(am::describe_json(*taken), am::describe_json(*plain));
    EXPECT_TRUE(taken->save() == plain->save());
    // Both go on alike.
    for (Document* x : {&*taken, &*plain}) {
      x->set_actor(actor(0x55));
      (void)x->put(ROOT, "after", std::int64_t{7});
      x->commit(std::nullopt, 1);
    }
    EXPECT_TRUE(taken->save() == plain->save());

    // Another chunk's memo is not taken: the load makes it anew.
    am::LoadMemo other = *am::LoadMemo::decode(encoded);
    other.chunk[0] ^= 1;
    ASSERT_TRUE(Document::load(c.bytes, {}, &other));
    EXPECT_EQ(other.state, State::kFilled);
    EXPECT_TRUE(other.encode() == encoded);

    // Damaged bytes do not decode.
    for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{10}, std::size_t{40},
                           encoded.size() - 40, encoded.size() - 1}) {
      auto bad = encoded;
      bad[at] ^= 0x10;
      EXPECT_FALSE(am::LoadMemo::decode(bad)) << "byte " << at;
    }
    EXPECT_FALSE(am::LoadMemo::decode(std::span(encoded).first(encoded.size() - 1)));
    auto longer = encoded;
    longer.push_back(0);
    EXPECT_FALSE(am::LoadMemo::decode(longer));

    // Whole, but with hashes that are not the chunk's: the document is loaded without it.
    am::LoadMemo forged = *am::LoadMemo::decode(encoded);
    for (auto& h : forged.hashes) h.bytes[31] ^= 1;
    auto despite = Document::load(c.bytes, {}, &forged);
    ASSERT_TRUE(despite) << despite.error();
    EXPECT_EQ(forged.state, State::kUnused);
    EXPECT_TRUE(despite->get_heads() == heads);
    EXPECT_TRUE(despite->get_changes() == changes);
  }
}

// The document chunk that one writer, given every op of `doc` in document order, makes of it;
// `edit` may change a row's view first.
am::Bytes write_rows(const am::storage::DocChunk& doc,
                     const std::function<void(std::size_t, am::storage::OpView&)>& edit = {}) {
  namespace st = am::storage;
  st::ChangeColumnWriter changes;
  std::vector<std::vector<std::uint32_t>> deps;
  for (auto& c : doc.changes) deps.emplace_back(c.deps.begin(), c.deps.end());
  for (std::size_t i = 0; i < doc.changes.size(); ++i) {
    auto& c = doc.changes[i];
    changes.add(c.actor, c.seq, c.max_op, c.time, c.message ? &*c.message : nullptr, deps[i],
                c.extra);
  }
  st::OpColumnWriter ops(true);
  for (std::size_t i = 0; i < doc.ops.size(); ++i) {
    st::OpView v = st::view_of(doc.ops[i]);
    if (edit) edit(i, v);
    ops.add(v);
  }
  return st::encode_document_chunk(doc, changes, ops);
}

am::storage::DocChunk decoded(const am::Bytes& saved) {
  auto chunks = am::storage::split_chunks(saved);
  EXPECT_TRUE(chunks && chunks->size() == 1);
  auto doc = am::storage::decode_document((*chunks)[0].data);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : am::storage::DocChunk{};
}

// A large document's op columns are written by several threads at once, each walking the ops for
// its own columns; the chunk must be exactly what one writer given every op in document order
// writes, below and above the size where the threads start.
TEST(AutomergeLoadDirect, LargeDocumentsSaveAsOneWriterWritesThem) {
  struct Case {
    unsigned seed;
    std::size_t text;  // characters typed into one text by a second actor
  };
  for (auto [seed, text] : {Case{21, 0}, Case{22, 90000}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Document d = history(seed, 40);
    Document e = d.fork();
    e.set_actor(actor(0x0e));
    auto t = am::as_object(*e.get(ROOT, "t"))->id;
    ASSERT_TRUE(e.splice_text(t, 0, 0, std::string(text, 'q')));
    e.commit();
    std::mt19937 rng(seed);
    for (int k = 0; k < 30; ++k) random_edit(e, rng);
    e.commit();
    ASSERT_TRUE(d.merge(e));
    if (text) {
      ASSERT_GT(d.op_count(), std::size_t{1} << 16);
    }
    const auto saved = d.save();
    EXPECT_EQ(write_rows(decoded(saved)), saved);

    // Its rows are read on a helper thread once there are enough of them: the load gives the
    // same document all the same.
    auto loaded = Document::load(saved);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->get_heads(), d.get_heads());
    EXPECT_EQ(loaded->get_changes(), d.get_changes());
    EXPECT_EQ(am::describe_json(*loaded), am::describe_json(d));
    EXPECT_EQ(loaded->save(), saved);
  }
}

// Characters typed one after the other are read from the columns a stretch at a time. A stretch
// must end wherever a row is not the next typed character (another object, author or change, a
// deleted or updated character, a longer character), and the load must give what replaying the
// changes gives.
TEST(AutomergeLoadDirect, TypedStretchesLoadLikeTheirChanges) {
  struct Case {
    const char* name;
    std::function<void(Document&)> build;
  };
  auto text = [](Document& d, const char* key) { return *d.put_object(ROOT, key, ObjType::Text); };
  auto type = [](Document& d, const ObjId& t, const std::string& s) {
    ASSERT_TRUE(d.splice_text(t, d.length(t), 0, s));
  };
  const Case cases[] = {
      {"one change", [&](Document& d) { type(d, text(d, "t"), std::string(300, 'a') + "xyz"); }},
      {"a change every seven characters",
       [&](Document& d) {
         auto t = text(d, "t");
         for (int k = 0; k < 40; ++k) {
           type(d, t, "abcdefg");
           d.commit();
         }
       }},
      {"longer characters inside",
       [&](Document& d) {
         type(d, text(d, "t"), "abc\xc3\xa9" "defgh\xf0\x9f\x98\x80ijklmnop\x7fq");
       }},
      {"a deleted and an updated character inside",
       [&](Document& d) {
         auto t = text(d, "t");
         type(d, t, std::string(200, 'b'));
         d.commit();
         ASSERT_TRUE(d.delete_index(t, 50));
         ASSERT_TRUE(d.put(t, 120, std::string("Q")));
         ASSERT_TRUE(d.splice_text(t, 10, 0, "inserted"));
       }},
      {"two texts one after the other",
       [&](Document& d) {
         auto t = text(d, "t"), u = text(d, "u");
         type(d, t, std::string(100, 'c'));
         type(d, u, std::string(100, 'd'));
         type(d, t, std::string(100, 'e'));
       }},
      {"two authors typing into one text",
       [&](Document& d) {
         auto t = text(d, "t");
         type(d, t, "start ");
         d.commit();
         Document o = d.fork();
         o.set_actor(actor(0x05));
         for (int k = 0; k < 10; ++k) {
           type(d, t, "mine ");
           d.commit();
           type(o, t, "theirs ");
           o.commit();
         }
         ASSERT_TRUE(d.merge(o));
         type(d, t, "end");
       }},
      {"a long text across blocks and batches",
       [&](Document& d) {
         auto t = text(d, "t");
         std::string s;
         for (int k = 0; k < 90000; ++k) s += static_cast<char>('a' + k % 26);
         type(d, t, s);
         d.commit();
         ASSERT_TRUE(d.splice_text(t, 40000, 3, "in the middle"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d(actor(0x21));
    c.build(d);
    d.commit();
    auto saved = d.save();
    auto loaded = Document::load(saved);
    ASSERT_TRUE(loaded) << loaded.error();
    // Taken straight from the columns (a load that replays the changes keeps no typed runs).
    EXPECT_GT(typed_run_bytes(*loaded), 0u);
    Document r = replayed(d);
    EXPECT_EQ(loaded->get_heads(), d.get_heads());
    EXPECT_EQ(loaded->get_changes(), d.get_changes());
    EXPECT_EQ(am::describe_json(*loaded), am::describe_json(r));
    EXPECT_EQ(loaded->save(), r.save());
    EXPECT_EQ(loaded->save(), saved);
  }
}

// A document's memo of its own save: hashes as saved and, as kept, the changes that hold their
// bytes. A load takes it, finds which of those the op set gives again and makes it anew without
// them; the next load takes that one as it is.
TEST(AutomergeLoadDirect, TheMemoOfASaveIsTaken) {
  using State = am::LoadMemo::State;
  Document d = history(31, 60);
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded) << loaded.error();
  const std::size_t loaded_kept = loaded->memo_of_save(loaded->save_unmarked())->kept.size();
  // Changes made after the load hold their bytes (these ten the op set gives again).
  loaded->set_actor(actor(0x66));
  for (int k = 0; k < 10; ++k) {
    (void)loaded->put(ROOT, "after" + std::to_string(k), std::int64_t{k});
    loaded->commit(std::nullopt, 5);
  }
  const auto saved = loaded->save();
  auto memo = loaded->memo_of_save(saved);
  ASSERT_TRUE(memo);
  EXPECT_EQ(memo->kept.size(), loaded_kept + 10);
  EXPECT_LT(memo->kept.size(), memo->hashes.size());
  auto plain = Document::load(saved);
  ASSERT_TRUE(plain) << plain.error();
  auto first = Document::load(saved, {}, &*memo);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(memo->state, State::kFilled);  // without the ten now
  EXPECT_EQ(memo->kept.size(), loaded_kept);
  auto again = Document::load(saved, {}, &*memo);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(memo->state, State::kTaken);
  for (Document* x : {&*first, &*again}) {
    EXPECT_TRUE(x->get_heads() == plain->get_heads());
    EXPECT_TRUE(x->get_changes() == plain->get_changes());
    EXPECT_TRUE(x->save() == saved);
  }
  EXPECT_FALSE(loaded->memo_of_save(loaded->save_incremental()));  // no document chunk
}

// A byte that is no character inside a typed stretch is found as it is in a row of its own.
TEST(AutomergeLoadDirect, ABadByteInsideATypedStretchIsReported) {
  Document d(actor(0x31));
  auto t = *d.put_object(ROOT, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, std::string(500, 'w')));
  d.commit();
  auto doc = decoded(d.save());
  const am::ScalarValue bad = std::string("\xff");
  auto bytes = write_rows(doc, [&](std::size_t i, am::storage::OpView& v) {
    if (i == 300) v.value = &bad;
  });
  auto loaded = Document::load(bytes);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("not valid UTF-8"), std::string::npos) << loaded.error();
}

// A bad row near the end of a document, small or large, is reported after every row before it
// was read; one that only the op set can tell is wrong (an op id used twice) is not believed.
TEST(AutomergeLoadDirect, BadRowsAreReportedNotBelieved) {
  struct Case {
    const char* name;
    std::size_t text;  // characters in the document's text
    std::size_t keys;  // keys of the root map
    // The row changed: counted back from the last key's row, or without keys from the last row.
    std::size_t at;
    std::function<void(am::storage::OpView&, const am::storage::DocChunk&)> edit;
    std::string error;  // what decode_document says ("": it decodes)
    std::string load_error;
  };
  auto no_such_action = [](am::storage::OpView& v, const am::storage::DocChunk&) { v.action = 42; };
  auto id_of_first = [](am::storage::OpView& v, const am::storage::DocChunk& doc) {
    v.id = doc.ops[0].id;
  };
  const Case cases[] = {
      {"unknown action, small", 100, 0, 3, no_such_action, "has an unknown action",
       "has an unknown action"},
      {"unknown action, large", 90000, 0, 3, no_such_action, "has an unknown action",
       "has an unknown action"},
      {"id used twice, small", 0, 40, 1, id_of_first, "", "op id used twice"},
      {"id used twice, large", 90000, 40, 1, id_of_first, "", "op id used twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d(actor(0x31));
    for (std::size_t k = 0; k < c.keys; ++k)
      ASSERT_TRUE(d.put(ROOT, "k" + std::to_string(k), std::int64_t{1}));
    auto t = *d.put_object(ROOT, "t", ObjType::Text);
    ASSERT_TRUE(d.splice_text(t, 0, 0, std::string(c.text, 'w')));
    d.commit();
    auto doc = decoded(d.save());
    // The root map's rows come first, its keys in order.
    const std::size_t at = c.keys ? c.keys - c.at : doc.ops.size() - c.at;
    auto bad = write_rows(doc, [&](std::size_t i, am::storage::OpView& v) {
      if (i == at) c.edit(v, doc);
    });
    auto chunks = am::storage::split_chunks(bad);
    ASSERT_TRUE(chunks && chunks->size() == 1);
    auto again = am::storage::decode_document((*chunks)[0].data);
    if (c.error.empty()) {
      EXPECT_TRUE(again) << again.error();
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "bad document chunk: op " + std::to_string(at) + " " + c.error);
    }
    auto loaded = Document::load(bad);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(c.load_error), std::string::npos) << loaded.error();
  }
}

}  // namespace
