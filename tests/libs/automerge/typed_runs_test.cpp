// A loaded document keeps its typed characters in runs. Every edit that reaches a character inside
// a run must leave it exactly as the same edit leaves a document whose characters were applied one
// op at a time: the same bytes saved, heads, changes, and every read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "automerge/dump.hpp"
#include "automerge/storage.hpp"
#include "doc_fixture.hpp"

namespace {

namespace st = am::storage;

// Text as people type it: a pasted word, then a character at a time after the one before, a
// two-byte character, a second text written in between, and more than 64 characters in a row
// (runs cross the op table's blocks). Ops 1 and 2 make the texts; "hello world, " is ops 3-15.
Document typed() {
  Document d(actor(0x10));
  const ObjId t = *d.put_object(ROOT, "t", ObjType::Text);
  const ObjId u = *d.put_object(ROOT, "u", ObjType::Text);
  d.commit(std::nullopt, 1);
  (void)d.splice_text(t, 0, 0, "hello world, ");
  d.commit(std::nullopt, 2);
  for (char c : std::string("typed one by one")) {
    (void)d.splice_text(t, d.length(t), 0, std::string(1, c));
    d.commit(std::nullopt, 3);
  }
  (void)d.splice_text(t, d.length(t), 0, "\xc3\xa9");
  (void)d.splice_text(u, 0, 0, "other");
  std::string longer;
  for (int i = 0; i < 150; ++i) longer += static_cast<char>('a' + i % 26);
  (void)d.splice_text(t, d.length(t), 0, longer);
  d.commit(std::nullopt, 4);
  return d;
}

ObjId text_of(Document& d, const char* key) {
  return am::as_object(*d.get(ROOT, key))->id;
}

// A change of actor 0x30 that marks characters 3..6 of "hello world, " bold: a mark op inserted
// after the first character and its end after the last, both inside the pasted run.
am::Bytes mark_change(Document& d) {
  st::Change c;
  c.deps = d.get_heads();
  c.actors = {actor(0x30), actor(0x10)};
  c.seq = 1;
  c.start_op = 1000;
  c.time = 5;
  st::RawOp begin;
  begin.obj = {1, 1};
  begin.key.elem = {5, 1};
  begin.insert = true;
  begin.action = st::kMark;
  begin.value = true;
  begin.mark_name = "bold";
  st::RawOp end = begin;
  end.key.elem = {8, 1};
  end.value = am::Null{};
  end.mark_name.reset();
  c.ops = {begin, end};
  am::ChangeHash h;
  return st::encode_change(c, &h);
}

std::size_t run_bytes(const Document& d) {
  for (auto& p : d.memory_usage())
    if (p.name == "typed character runs") return p.bytes;
  return 0;
}

// Every read of both texts, conflicts and op ids included.
std::vector<std::string> reads(Document& d) {
  std::vector<std::string> out;
  for (const char* key : {"t", "u"}) {
    const ObjId t = text_of(d, key);
    out.push_back(d.text(t).value_or("?"));
    for (std::size_t i = 0; i < d.length(t); ++i) {
      std::string at;
      for (auto& v : d.get_all(t, i)) {
        at += std::to_string(v.op_id.counter) + "@" + std::to_string(v.op_id.actor.bytes()[0]);
        if (auto* s = std::get_if<am::ScalarValue>(&v.value))
          if (auto* str = std::get_if<std::string>(s)) at += "=" + *str;
        at += ";";
      }
      out.push_back(at);
    }
  }
  out.push_back(am::describe_json(d).value_or("?"));
  return out;
}

TEST(AutomergeTypedRuns, EditsInsideRunsGiveWhatOpByOpGives) {
  Document base = typed();
  const auto saved = base.save();
  const auto base_changes = base.get_changes();
  // Two other replicas insert at one place concurrently.
  auto concurrent = [&](Document& d, ObjId t) {
    std::vector<am::Bytes> more;
    for (std::uint8_t a : {0x40, 0x41}) {
      Document f = base.fork();
      f.set_actor(actor(a));
      (void)f.splice_text(text_of(f, "t"), 4, 0, a == 0x40 ? "AB" : "CD");
      f.commit(std::nullopt, 6);
      auto c = f.get_changes(base.get_heads());
      more.insert(more.end(), c.begin(), c.end());
    }
    ASSERT_TRUE(d.apply_changes(more));
    (void)d.splice_text(t, 4, 0, "EF");
  };
  struct Case {
    const char* name;
    std::function<void(Document&, ObjId)> edit;
  };
  const Case cases[] = {
      {"nothing", [](Document&, ObjId) {}},
      {"delete inside a run", [](Document& d, ObjId t) { (void)d.delete_index(t, 5); }},
      {"delete a run's first character", [](Document& d, ObjId t) { (void)d.delete_index(t, 0); }},
      {"delete a run's last character", [](Document& d, ObjId t) { (void)d.delete_index(t, 12); }},
      {"delete across runs", [](Document& d, ObjId t) { (void)d.splice_text(t, 10, 40, ""); }},
      {"update a character", [](Document& d, ObjId t) { (void)d.put(t, 7, "Q"); }},
      {"update twice, then delete",
       [](Document& d, ObjId t) {
         (void)d.put(t, 7, "Q");
         (void)d.put(t, 7, "R");
         (void)d.delete_index(t, 7);
       }},
      {"insert after a character in the middle",
       [](Document& d, ObjId t) { (void)d.splice_text(t, 3, 0, "XY"); }},
      {"insert at the start", [](Document& d, ObjId t) { (void)d.splice_text(t, 0, 0, "S"); }},
      {"insert in the long run", [](Document& d, ObjId t) { (void)d.splice_text(t, 100, 1, "Z"); }},
      {"mark inside a run",
       [](Document& d, ObjId) { ASSERT_TRUE(d.apply_changes(std::vector<am::Bytes>{mark_change(d)})); }},
      {"concurrent inserts at one place", concurrent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Document::load(saved);
    ASSERT_TRUE(loaded) << loaded.error();
    Document replayed(actor(0x10));
    ASSERT_TRUE(replayed.apply_changes(base_changes));
    EXPECT_GT(run_bytes(*loaded), 0u);
    EXPECT_EQ(run_bytes(replayed), 0u);
    for (Document* d : {&*loaded, &replayed}) {
      d->set_actor(actor(0x20));
      c.edit(*d, text_of(*d, "t"));
      d->commit(std::nullopt, 7);
    }
    EXPECT_EQ(loaded->get_heads(), replayed.get_heads());
    EXPECT_EQ(loaded->get_changes(), replayed.get_changes());
    EXPECT_EQ(reads(*loaded), reads(replayed));
    const auto bytes = replayed.save();
    EXPECT_EQ(loaded->save(), bytes);
    // The edited document loads again into runs and reads the same.
    auto again = Document::load(bytes);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->save(), bytes);
    EXPECT_EQ(again->get_changes(), replayed.get_changes());
    EXPECT_EQ(reads(*again), reads(replayed));
  }
}

}  // namespace
