// Every reference fixture loads with the expected content; single-chunk uncompressed fixtures
// re-save byte for byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "automerge/document.hpp"
#include "automerge/dump.hpp"

namespace am = automerge;

namespace {

// Reads the whole file in binary mode, so no newline translation alters the bytes.
am::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return am::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects the stem of each .automerge file in the fixture directory, sorted because directory
// order is unspecified. Each stem also names the .json file holding the expected description.
std::vector<std::string> fixture_names() {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(AM_FIXTURES))
    if (e.path().extension() == ".automerge") out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AutomergeFixtures, EveryFixtureLoadsWithItsExpectedContent) {
  auto names = fixture_names();
  // The floor on the count keeps a wrong or empty directory from passing with no checks at all.
  ASSERT_GE(names.size(), 15u);
  for (auto& n : names) {
    std::filesystem::path dir(AM_FIXTURES);
    auto doc = am::Document::load(read_file(dir / (n + ".automerge")));
    ASSERT_TRUE(doc) << n << ": " << doc.error();
    auto got = nlohmann::json::parse(am::describe_json(*doc).value());
    std::ifstream in(dir / (n + ".json"));
    auto want = nlohmann::json::parse(in);
    // Only these keys are compared, so anything else in either description is ignored.
    for (auto key : {"heads", "actors", "numChanges", "numOps", "value", "plain"})
      EXPECT_EQ(got[key], want[key]) << n << " differs in " << key;
  }
}

TEST(AutomergeFixtures, UncompressedFixturesResaveByteForByte) {
  std::filesystem::path dir(AM_FIXTURES);
  // Only these fixtures are held to a byte-for-byte re-save. The compressed big_text is checked by
  // content in the next test.
  for (auto n :
       {"empty", "one_key", "nested_maps", "list_of_maps", "text_splices", "scalars", "deletions",
        "concurrent_a", "concurrent_b", "concurrent_merged", "text_marks", "empty_change"}) {
    auto bytes = read_file(dir / (std::string(n) + ".automerge"));
    auto doc = am::Document::load(bytes);
    ASSERT_TRUE(doc) << n;
    EXPECT_EQ(doc->save(), bytes) << n;
  }
  // Changes alone rebuild the same document chunk the reference saved after merging.
  auto doc = am::Document::load(read_file(dir / "concurrent_changes_only.automerge"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->save(), read_file(dir / "concurrent_merged.automerge"));
}

TEST(AutomergeFixtures, CompressedColumnsRoundTrip) {
  std::filesystem::path dir(AM_FIXTURES);
  auto doc = am::Document::load(read_file(dir / "big_text.automerge"));
  ASSERT_TRUE(doc);
  auto again = am::Document::load(doc->save());
  ASSERT_TRUE(again);
  // Compressed columns are not required to re-save identically, so this compares what two loads
  // describe instead of the bytes.
  EXPECT_EQ(am::describe_json(*again).value(), am::describe_json(*doc).value());
}

TEST(AutomergeFixtures, DumpRefusesAbsurdNesting) {
  am::Document d;
  am::ObjId o = am::ROOT;
  // Each step nests a new map under key "n" of the previous one, 300 deep. describe_json must
  // refuse this depth with an error naming the nesting.
  for (int i = 0; i < 300; ++i) o = *d.put_object(o, "n", am::ObjType::Map);
  auto json = am::describe_json(d);
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().find("nest deeper"), std::string::npos);
}

}  // namespace
