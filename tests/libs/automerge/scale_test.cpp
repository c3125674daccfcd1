// Small crafted inputs claiming huge tables are refused; the memory budget is a setting.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "automerge/document.hpp"
#include "automerge/encoding.hpp"
#include "automerge/storage.hpp"
#include "scale_workspace.hpp"

namespace am = automerge;
namespace st = automerge::storage;
using am::Document;
using am::ObjType;
using am::ROOT;

namespace {

// A document chunk whose op table is the columns given, (spec, data) each.
am::Bytes doc_with_op_columns(const std::vector<std::pair<std::uint32_t, am::Bytes>>& cols) {
  am::Bytes d;
  am::enc::put_uleb(d, 1);
  am::enc::put_bytes(d, am::Bytes(16, 0xaa));
  am::enc::put_uleb(d, 0);  // heads
  am::enc::put_uleb(d, 0);  // change columns
  am::enc::put_uleb(d, cols.size());  // op columns
  for (auto& [spec, data] : cols) {
    am::enc::put_uleb(d, spec);
    am::enc::put_uleb(d, data.size());
  }
  for (auto& [spec, data] : cols) am::enc::put_raw(d, data);
  return st::make_chunk(st::kDocument, d);
}
am::Bytes doc_with_op_column(std::uint32_t spec, const am::Bytes& data) {
  return doc_with_op_columns({{spec, data}});
}

// Bytes that do not compress.
am::Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  am::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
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
    std::size_t max_size = 8192;
  } cases[] = {
      // Enough compressed bytes that the columns are inflated on several threads: each alone
      // fits the budget, the second one on top of the first does not.
      {"compressed columns together beyond the memory budget",
       doc_with_op_columns({{33 | 8, am::enc::deflate_raw(noise(48 << 10, 1))},
                            {34 | 8, am::enc::deflate_raw(noise(48 << 10, 2))}}),
       {.max_memory = 64 << 10},
       "inflates too far",
       200 << 10},
      {"2^40 op rows in a few bytes", doc_with_op_column(33, rle_run(std::uint64_t{1} << 40)), {},
       "too many rows"},
      {"a million op rows in a few bytes", doc_with_op_column(33, rle_run(1'000'000)), {},
       "too many rows"},
      {"a compressed column beyond the memory budget",
       doc_with_op_column(33 | 8, am::enc::deflate_raw(zeros)), {.max_memory = 512 << 10},
       "inflates too far"},
  };
  for (auto& c : cases) {
    ASSERT_LT(c.bytes.size(), c.max_size) << c.name;
    auto d = Document::load(c.bytes, c.limits);
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error().find(c.error_part), std::string::npos) << c.name << ": " << d.error();
  }
}

TEST(AutomergeScale, MemoryBudgetIsASetting) {
  Document d = am_scale::workspace(20'000);
  am::Bytes bytes = d.save();
  EXPECT_TRUE(Document::load(bytes));
  auto tight = Document::load(bytes, am::LoadLimits{.max_memory = 64 << 10});
  ASSERT_FALSE(tight);
  EXPECT_NE(tight.error().find("too many rows"), std::string::npos) << tight.error();
}

}  // namespace
