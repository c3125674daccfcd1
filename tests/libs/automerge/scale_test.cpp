// The store at a real team's size: a document of 8M ops (about 110,000 chat messages) saves and
// loads back equal, while small crafted inputs claiming huge tables are still refused.
#include <gtest/gtest.h>

#include <random>

#include "automerge/document.hpp"
#include "automerge/encoding.hpp"
#include "automerge/storage.hpp"

namespace am = automerge;
namespace st = automerge::storage;
using am::Document;
using am::ObjType;
using am::ROOT;

namespace {

am::ActorId actor(std::uint8_t b) {
  return am::ActorId(am::Bytes(16, b));
}

// A chat-like workspace: channels of messages (a map with scalars, a text, some reactions),
// committed in batches, until the document holds `target` ops. Seeded: the same every run.
Document workspace(std::size_t target) {
  Document d(actor(1));
  std::mt19937 rng(20261214);
  auto channels = *d.put_object(ROOT, "messages", ObjType::Map);
  std::vector<am::ObjId> lists;
  for (int c = 0; c < 10; ++c)
    lists.push_back(*d.put_object(channels, "c_" + std::to_string(c), ObjType::List));
  static const char* words[] = {"the ", "call ", "grid ", "reads ", "calmer ", "pushed ",
                                "mock ", "overlay ", "ok ", "ship ", "it ", "today "};
  for (std::size_t i = 0; d.op_count() < target; ++i) {
    auto& list = lists[rng() % lists.size()];
    auto m = *d.insert_object(list, d.length(list), ObjType::Map);
    (void)d.put(m, "id", "m_" + std::to_string(i));
    (void)d.put(m, "author", "u_" + std::to_string(rng() % 7));
    (void)d.put(m, "ts", std::int64_t{1782471840} + static_cast<std::int64_t>(i));
    (void)d.put(m, "edited", false);
    std::string text;
    while (text.size() < 40 + rng() % 40) text += words[rng() % 12];
    auto t = *d.put_object(m, "text", ObjType::Text);
    (void)d.splice_text(t, 0, 0, text);
    if (rng() % 3 == 0) {
      auto r = *d.put_object(m, "reactions", ObjType::List);
      auto e = *d.insert_object(r, 0, ObjType::Map);
      (void)d.put(e, "emoji", std::string("\xf0\x9f\x91\x8d"));
      (void)d.put(e, "user", "u_" + std::to_string(rng() % 7));
    }
    if (i % 500 == 499) d.commit(std::nullopt, 1782471840 + static_cast<std::int64_t>(i));
  }
  d.commit();
  return d;
}

TEST(AutomergeScale, EightMillionOpsSaveAndLoadBackEqual) {
  Document d = workspace(8'000'000);
  ASSERT_GE(d.op_count(), 8'000'000u);
  am::Bytes bytes = d.save();
  auto back = Document::load(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->op_count(), d.op_count());
  EXPECT_EQ(back->change_count(), d.change_count());
  // The load rebuilt every change from the ops and hashed it: equal heads, equal history.
  EXPECT_EQ(back->get_heads(), d.get_heads());
  auto channels = am::as_object(*back->get(ROOT, "messages"))->id;
  auto list = am::as_object(*back->get(channels, "c_3"))->id;
  ASSERT_EQ(back->length(list), d.length(list));
  auto last = am::as_object(*back->get(list, back->length(list) - 1))->id;
  auto text = am::as_object(*back->get(last, "text"))->id;
  EXPECT_EQ(back->text(text), d.text(text));
}

// A document chunk whose op table is one column of `data` under `spec`.
am::Bytes doc_with_op_column(std::uint32_t spec, const am::Bytes& data) {
  am::Bytes d;
  am::enc::put_uleb(d, 1);
  am::enc::put_bytes(d, am::Bytes(16, 0xaa));
  am::enc::put_uleb(d, 0);  // heads
  am::enc::put_uleb(d, 0);  // change columns
  am::enc::put_uleb(d, 1);  // op columns
  am::enc::put_uleb(d, spec);
  am::enc::put_uleb(d, data.size());
  am::enc::put_raw(d, data);
  return st::make_chunk(st::kDocument, d);
}

am::Bytes rle_run(std::uint64_t rows) {
  am::Bytes b;
  am::enc::put_sleb(b, static_cast<std::int64_t>(rows));
  am::enc::put_uleb(b, 0);
  return b;
}

TEST(AutomergeScale, SmallInputsClaimingHugeTablesAreRefused) {
  am::Bytes zeros(1 << 20, 0);
  struct Case {
    const char* name;
    am::Bytes bytes;
    am::LoadLimits limits;
    const char* error_part;
  } cases[] = {
      {"2^40 op rows in a few bytes", doc_with_op_column(33, rle_run(std::uint64_t{1} << 40)), {},
       "too many rows"},
      {"a million op rows in a few bytes", doc_with_op_column(33, rle_run(1'000'000)), {},
       "too many rows"},
      {"a compressed column beyond the memory budget",
       doc_with_op_column(33 | 8, am::enc::deflate_raw(zeros)), {.max_memory = 512 << 10},
       "inflates too far"},
  };
  for (auto& c : cases) {
    ASSERT_LT(c.bytes.size(), 8192u) << c.name;
    auto d = Document::load(c.bytes, c.limits);
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error().find(c.error_part), std::string::npos) << c.name << ": " << d.error();
  }
}

TEST(AutomergeScale, MemoryBudgetIsASetting) {
  Document d = workspace(20'000);
  am::Bytes bytes = d.save();
  EXPECT_TRUE(Document::load(bytes));
  auto tight = Document::load(bytes, am::LoadLimits{.max_memory = 64 << 10});
  ASSERT_FALSE(tight);
  EXPECT_NE(tight.error().find("too many rows"), std::string::npos) << tight.error();
}

}  // namespace
