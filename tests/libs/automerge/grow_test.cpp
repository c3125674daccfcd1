// The segmented containers of a document's growing tables: every entry stays findable and in
// place through many segments and bucket splits.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "automerge/grow.hpp"
#include "automerge/seg_vec.hpp"

namespace {

using automerge::GrowMap;
using automerge::SegList;
using automerge::opset::SegVec;

TEST(SegList, KeepsElementsInPlaceAcrossSegments) {
  SegList<std::string, 2> list;  // segments of 4
  std::vector<const std::string*> where;
  for (int i = 0; i < 50; ++i) where.push_back(&list.emplace_back("value " + std::to_string(i)));
  ASSERT_EQ(list.size(), 50u);
  EXPECT_GE(list.capacity(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(&list[i], where[i]) << "element " << i << " moved";
    EXPECT_EQ(list[i], "value " + std::to_string(i));
  }
  int n = 0;
  for (const auto& s : list) EXPECT_EQ(s, "value " + std::to_string(n++));
  EXPECT_EQ(n, 50);
  EXPECT_EQ(list.back(), "value 49");

  SegList<std::string, 2> moved = std::move(list);
  EXPECT_EQ(moved.size(), 50u);
  EXPECT_EQ(&moved[7], where[7]);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
}

TEST(SegList, DestroysWhatItHolds) {
  auto counted = std::make_shared<int>(0);
  {
    SegList<std::shared_ptr<int>, 3> list;
    for (int i = 0; i < 20; ++i) list.push_back(counted);
    EXPECT_EQ(counted.use_count(), 21);
    list.clear();
    EXPECT_EQ(counted.use_count(), 1);
    for (int i = 0; i < 9; ++i) list.push_back(counted);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

// Keys whose hashes share their low bits, so that splits move entries in long chains.
struct LowBitsCollide {
  std::size_t operator()(std::uint64_t k) const { return k << 4; }
};

template <typename Hash>
void check_against_unordered_map(std::size_t n) {
  GrowMap<std::uint64_t, std::uint32_t, Hash> map;
  std::unordered_map<std::uint64_t, std::uint32_t> want;
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t key = x % (n * 2);  // some repeat
    auto [v, added] = map.emplace(key, static_cast<std::uint32_t>(i));
    auto [it, want_added] = want.emplace(key, static_cast<std::uint32_t>(i));
    ASSERT_EQ(added, want_added) << "key " << key;
    ASSERT_EQ(*v, it->second) << "an existing value must be kept";
  }
  ASSERT_EQ(map.size(), want.size());
  EXPECT_GE(map.bucket_count(), map.size());  // splits keep up: at most one entry per bucket
  for (auto [k, v] : want) {
    ASSERT_NE(map.find(k), nullptr) << "key " << k;
    EXPECT_EQ(*map.find(k), v);
    EXPECT_EQ(map.at(k), v);
    EXPECT_EQ(map.count(k), 1u);
  }
  for (std::uint64_t k = n * 2; k < n * 2 + 100; ++k) {
    EXPECT_EQ(map.find(k), nullptr);
    EXPECT_EQ(map.count(k), 0u);
  }
  EXPECT_THROW((void)map.at(n * 2 + 1), std::out_of_range);
}

TEST(GrowMap, FindsEveryKeyThroughManySplits) {
  check_against_unordered_map<std::hash<std::uint64_t>>(100000);
  check_against_unordered_map<LowBitsCollide>(20000);
}

TEST(GrowMap, StringKeysAndAMovedMap) {
  GrowMap<std::string, int, std::hash<std::string>> map;
  for (int i = 0; i < 1000; ++i) map.emplace("key " + std::to_string(i), i);
  GrowMap<std::string, int, std::hash<std::string>> moved = std::move(map);
  ASSERT_EQ(moved.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(moved.at("key " + std::to_string(i)), i);
  EXPECT_EQ(moved.find("key 1000"), nullptr);
}

// A reserved table whose pages a helper thread faults in while it is filled: every value written
// reads back, whether the table is filled past, up to or short of what was made ready, and a
// table dropped while the helper still works neither crashes nor leaks (the sanitizers watch).
TEST(SegVec, FilledWhileItsPagesAreMadeReady) {
  constexpr std::size_t kRows = std::size_t{3} << 20;  // 12 MiB of 32-bit entries
  struct Case {
    std::size_t reserve, ready, fill;
  };
  for (const Case& c : {Case{kRows, kRows, kRows}, Case{kRows, kRows / 2, kRows},
                        Case{kRows, kRows, kRows / 3}, Case{kRows, kRows, kRows + 5},
                        Case{kRows, kRows, 0}}) {
    SegVec<std::uint32_t> v;
    v.reserve(c.reserve);
    v.prefault(c.ready);
    for (std::size_t i = 0; i < c.fill; ++i) v.push_back(static_cast<std::uint32_t>(i * 7));
    ASSERT_EQ(v.size(), c.fill);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.fill; ++i) wrong += v[i] != static_cast<std::uint32_t>(i * 7);
    EXPECT_EQ(wrong, 0u) << "reserve " << c.reserve << " ready " << c.ready << " fill " << c.fill;
  }
}

}  // namespace
