/*
 * Tests for the document access helpers. The helpers read scalars by a numeric rule and return
 * empty values for missing keys or values of another kind. The ensure_* helpers keep an object of
 * the right kind and replace anything else. The tests also cover channel and call readers on odd
 * or empty documents, the legacy step key check, and the abort when an object is created under a
 * handle that is not a map. Every test works on the fixture's document through its
 * put/map_at/list_at/text_at helpers.
 */
#include <cctype>
#include <cmath>
#include <limits>

#include "doc_fixture.hpp"

namespace chat::testing {
namespace {

using DocAccessTest = DocTest;

// One parameter row: a scalar to store, the value get_int must return for it, and a label that
// also names the generated test.
struct IntCase {
  const char* what;
  ScalarValue stored;
  std::int64_t expected;
};

class DocGetIntTest : public DocTest, public ::testing::WithParamInterface<IntCase> {};

// Stores the scalar under "v" in the root map, then reads it back through get_int.
TEST_P(DocGetIntTest, ReadsByTheNumericRule) {
  put(ROOT, "v", GetParam().stored);
  EXPECT_EQ(get_int(doc, ROOT, "v"), GetParam().expected) << GetParam().what;
}

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Floats truncate toward zero (2.9 gives 2, -2.9 gives -2) and clamp to the int64 limits, and NaN
// reads as 0. An all-ones uint64 reinterprets as -1. Counters and timestamps give their number.
// Strings, bools, null and bytes give 0, so "42" is not parsed.
INSTANTIATE_TEST_SUITE_P(
    Values, DocGetIntTest,
    ::testing::Values(IntCase{"int", std::int64_t{-7}, -7},
                      IntCase{"uint bit-cast", std::uint64_t{0xffffffffffffffffull}, -1},
                      IntCase{"float truncated", 2.9, 2}, IntCase{"negative float", -2.9, -2},
                      IntCase{"float above range", 1e30, kMax},
                      IntCase{"float below range", -1e30, kMin}, IntCase{"nan", std::nan(""), 0},
                      IntCase{"counter", automerge::Counter{41}, 41},
                      IntCase{"timestamp", automerge::Timestamp{1234}, 1234},
                      IntCase{"string of digits", std::string("42"), 0}, IntCase{"bool", true, 0},
                      IntCase{"null", automerge::Null{}, 0},
                      IntCase{"bytes", automerge::Bytes{1, 2}, 0}),
    [](const ::testing::TestParamInfo<IntCase>& info) {
      // Test names may hold only letters, digits and underscores, so "uint bit-cast" becomes
      // "uint_bit_cast".
      std::string name = info.param.what;
      for (char& c : name) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Each getter answers only for its own kind: a text object and a string scalar are never read as
// each other.
TEST_F(DocAccessTest, ReadsOfMissingOrOtherKindsAreEmpty) {
  put(ROOT, "s", std::string("text"));
  put(ROOT, "b", true);
  put(ROOT, "i", std::int64_t{3});
  map_at(ROOT, "m");
  list_at(ROOT, "l");
  text_at(ROOT, "t", "typed");

  EXPECT_EQ(get_string(doc, ROOT, "s"), "text");
  EXPECT_EQ(get_string(doc, ROOT, "i"), "");
  EXPECT_EQ(get_string(doc, ROOT, "t"), "") << "a text object is no string";
  EXPECT_EQ(get_string(doc, ROOT, "missing"), "");
  EXPECT_TRUE(get_bool(doc, ROOT, "b"));
  EXPECT_FALSE(get_bool(doc, ROOT, "i"));
  EXPECT_FALSE(get_bool(doc, ROOT, "s"));
  EXPECT_EQ(get_int(doc, ROOT, "m"), 0);
  EXPECT_TRUE(get_map(doc, ROOT, "m"));
  EXPECT_FALSE(get_map(doc, ROOT, "l"));
  EXPECT_FALSE(get_map(doc, ROOT, "s"));
  EXPECT_TRUE(get_list(doc, ROOT, "l"));
  EXPECT_FALSE(get_list(doc, ROOT, "t"));
  EXPECT_EQ(get_text_string(doc, ROOT, "t"), "typed");
  EXPECT_EQ(get_text_string(doc, ROOT, "s"), "") << "a string scalar is no text";
  EXPECT_EQ(get_text_string(doc, ROOT, "missing"), "");
}

// An existing map keeps its id and contents. A scalar, list, text or absent key becomes a fresh
// empty map, and a repeated ensure_text returns the same object.
TEST_F(DocAccessTest, EnsureKeepsTheRightKindAndReplacesAnythingElse) {
  const ObjId kept = map_at(ROOT, "m");
  put(kept, "inner", std::int64_t{1});
  EXPECT_EQ(ensure_map(doc, ROOT, "m"), kept);
  EXPECT_EQ(get_int(doc, kept, "inner"), 1);

  put(ROOT, "scalar", std::string("x"));
  list_at(ROOT, "list");
  text_at(ROOT, "text", "abc");
  for (const char* key : {"scalar", "list", "text", "absent"}) {
    const ObjId made = ensure_map(doc, ROOT, key);
    EXPECT_EQ(doc.object_type(made), ObjType::Map) << key;
    EXPECT_EQ(doc.length(made), 0u) << key;
  }
  EXPECT_EQ(doc.object_type(ensure_list(doc, ROOT, "scalar")), ObjType::List);
  EXPECT_EQ(doc.object_type(ensure_text(doc, ROOT, "scalar")), ObjType::Text);
  const ObjId text = ensure_text(doc, ROOT, "scalar");
  EXPECT_EQ(ensure_text(doc, ROOT, "scalar"), text);
}

// A list under "channels" yields no channels; after the fixture's channel write the reader sees
// exactly "c_1".
TEST_F(DocAccessTest, ChannelsStoredAsAListReadAsNoneUntilAWriterReplacesThem) {
  const ObjId list = list_at(ROOT, "channels");
  append_map(list);
  EXPECT_TRUE(doc_read_channels(doc).empty());
  channel("c_1");
  ASSERT_EQ(doc_read_channels(doc).size(), 1u);
  EXPECT_EQ(doc_read_channels(doc)[0].id, "c_1");
}

TEST(DocLegacyStepKey, IsExactlyEightAsciiDigits) {
  struct Case {
    std::string_view key;
    bool legacy;
  };
  // The fullwidth first digit fails, so only ASCII digits count; seven or nine digits and a space
  // fail too.
  for (const Case& c : {Case{"00000001", true}, Case{"12345678", true}, Case{"1234567a", false},
                        Case{"1234567", false}, Case{"123456789", false}, Case{"", false},
                        Case{"１2345678", false}, Case{"1234 678", false}}) {
    EXPECT_EQ(is_legacy_step_key(c.key), c.legacy) << c.key;
  }
}

// Every reader on a fresh document gives empty collections or zero instead of failing.
TEST_F(DocAccessTest, EmptyDocumentReadsAsEmpty) {
  EXPECT_TRUE(doc_read_workspaces(doc).empty());
  EXPECT_TRUE(doc_read_categories(doc).empty());
  EXPECT_TRUE(doc_read_channels(doc).empty());
  EXPECT_TRUE(doc_read_people(doc).empty());
  EXPECT_TRUE(doc_read_messages(doc, "c").empty());
  EXPECT_TRUE(doc_read_call_participants(doc, "c").empty());
  EXPECT_EQ(doc_read_marker(doc, "c", "u"), 0);
  EXPECT_EQ(doc_unread_count(doc, "c", "u"), 0u);
  EXPECT_FALSE(get_bool(doc, ROOT, "seeded"));
}

using DocAccessDeathTest = DocTest;

// Each ensure_* under a list handle must abort with a message naming the failed put kind.
TEST_F(DocAccessDeathTest, CreatingUnderABrokenHandleStopsWithTheFixedMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ObjId list = list_at(ROOT, "not_a_map");
  EXPECT_DEATH(ensure_map(doc, list, "k"), "put map: ");
  EXPECT_DEATH(ensure_list(doc, list, "k"), "put list: ");
  EXPECT_DEATH(ensure_text(doc, list, "k"), "put text: ");
}

}  // namespace
}  // namespace chat::testing
