/*
 * Checks splice_text_diffed, which rewrites an Automerge text object to a target string by
 * deleting and inserting only the stretch between the common prefix and the common suffix,
 * reporting the position and the counts in code points. Equal text leaves no pending operation,
 * edits made on two forks in separate places both survive a merge, and a target that is no text
 * object or no valid UTF-8 is refused with the text left as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "automerge/document.hpp"
#include "vesk_ui/doc/splice.hpp"

namespace {

using automerge::Document;
using automerge::ObjId;
using automerge::ObjType;
using automerge::ROOT;
using vesk_ui::doc::splice_text_diffed;

// The initial text is committed so that only the splice under test can be pending afterwards.
ObjId new_text(Document& doc, std::string_view initial) {
  ObjId text = *doc.put_object(ROOT, "text", ObjType::Text);
  if (!initial.empty()) {
    EXPECT_TRUE(doc.splice_text(text, 0, 0, initial));
  }
  doc.commit();
  return text;
}

TEST(SpliceTextDiffed, ChangesOnlyTheDifferingStretch) {
  struct Case {
    const char* before;
    const char* after;
    std::size_t position, deleted, inserted;
  };
  // "hello" to "hello" reports position 5 because the whole string is the prefix; "hello world" to
  // "hello there" shares "hello " (6) and no suffix, so 5 out and 5 in; "naïve café" is 10 code
  // points although it is 12 bytes.
  const Case cases[] = {
      {"", "hello", 0, 0, 5},
      {"hello", "", 0, 5, 0},
      {"hello", "hello", 5, 0, 0},  // same content: no change at all
      {"hello world", "hello brave world", 6, 0, 6},
      {"hello brave world", "hello world", 6, 6, 0},
      {"hello world", "hello there", 6, 5, 5},
      {"aaa", "aaaa", 3, 0, 1},  // prefix first, so the suffix never overlaps it
      {"abc", "xbc", 0, 1, 1},
      // Positions count code points, not bytes.
      {"naïve café", "naïve cafés", 10, 0, 1},
      {"🎉 party", "🎉🎉 party", 1, 0, 1},
      {"é", "e\xcc\x81", 0, 1, 2},  // precomposed versus combining: a real difference
  };
  for (const auto& c : cases) {
    Document doc;
    ObjId text = new_text(doc, c.before);
    auto result = splice_text_diffed(doc, text, c.after);
    ASSERT_TRUE(result) << c.before << " -> " << c.after << ": " << result.error();
    EXPECT_EQ(result->position, c.position) << c.before << " -> " << c.after;
    EXPECT_EQ(result->deleted, c.deleted) << c.before << " -> " << c.after;
    EXPECT_EQ(result->inserted, c.inserted) << c.before << " -> " << c.after;
    EXPECT_EQ(doc.text(text), std::string(c.after));
    // An unchanged result must not have written any operation at all.
    if (!result->changed()) {
      EXPECT_EQ(doc.pending_ops(), 0u);
    }
  }
}

TEST(SpliceTextDiffed, ConcurrentEditsInDifferentPlacesBothSurvive) {
  Document a;
  ObjId text = new_text(a, "The quick fox jumps.");
  Document b = a.fork();
  // Each side changes only its own stretch, an insert of "brown " on one and of " high" on the
  // other, so the merge keeps both.
  ASSERT_TRUE(splice_text_diffed(a, text, "The quick brown fox jumps."));
  ASSERT_TRUE(splice_text_diffed(b, text, "The quick fox jumps high."));
  a.commit();
  b.commit();
  ASSERT_TRUE(a.merge(b));
  EXPECT_EQ(a.text(text), std::string("The quick brown fox jumps high."));
}

TEST(SpliceTextDiffed, RefusesWhatIsNoTextOrNoUtf8) {
  Document doc;
  ObjId text = new_text(doc, "keep");
  ObjId map = *doc.put_object(ROOT, "map", ObjType::Map);
  EXPECT_FALSE(splice_text_diffed(doc, map, "x"));
  EXPECT_FALSE(splice_text_diffed(doc, text, "bad \xff byte"));
  EXPECT_FALSE(splice_text_diffed(doc, text, "\xed\xa0\x80"));  // a surrogate half
  // None of the refused calls touched the text.
  EXPECT_EQ(doc.text(text), std::string("keep"));
}

}  // namespace
