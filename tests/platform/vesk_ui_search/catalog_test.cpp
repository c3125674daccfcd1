/*
 * Checks the search provider's text normalisation and its SearchCatalog: what a query finds, how
 * hits are ranked, what upserts return, how they move the revision, and how paging with cursors
 * and a result bound behaves. The Catalog helper stores each text under an id that is also the
 * path of its result's action address, because an upsert whose id differs from that path is
 * refused. Queries give hits in rank order, each carrying the stored result. Any insertion or
 * replacement raises the revision, and after one a cursor taken earlier comes back stale.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "vesk_ui/search/provider.hpp"

namespace sp = vesk_ui::search::provider;
using vesk_actions::ActionAddress;

namespace {

// The action text encodes the address {path, "open"}, so the catalog can parse it back; callers
// pass the document id as path so the id-matches-path check passes.
sp::SearchResult result_for(const std::string& path, const std::string& title) {
  sp::SearchResult r;
  r.title = title;
  r.section = "Things";
  r.action = sp::action_text_for(ActionAddress{path, "open"});
  return r;
}

// A catalog with one entry per index text; document ids are "t:<index>".
struct Catalog {
  sp::SearchCatalog catalog = sp::new_search_catalog("Test");

  explicit Catalog(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) add("t:" + std::to_string(i), texts[i]);
  }
  void add(const std::string& id, const std::string& text) {
    // The ASSERT ends only this helper on failure, and the calling test goes on.
    ASSERT_EQ(catalog.upsert(id, text, result_for(id, text)), sp::UpsertStatus::Done);
  }
  // The default limit of 256 is also the page bound the paging test finds, so one call returns at
  // most a single full page.
  std::vector<std::string> ids(std::string_view query, std::size_t limit = 256) const {
    std::vector<std::string> out;
    for (auto& hit : catalog.query_page(query, std::nullopt, limit).hits)
      out.push_back(hit.document_id);
    return out;
  }
};

TEST(NormalizeSearchText, FoldsCaseAccentsAndSeparators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Anna", "anna"},
      {"design-crit", "design crit"},
      {"  Hello,   World!  ", "hello world"},
      {"Café Crème", "cafe creme"},
      {"ÉCOLE", "ecole"},
      {"Straße", "strasse"},   // full case folding
      {"ﬁle", "file"},         // compatibility ligature
      {"Ｆｕｌｌ", "full"},    // full-width forms
      {"ΣΊΣΥΦΟΣ", "σισυφοσ"},  // Greek, final sigma folded, tonos dropped
      {"naïve_2024", "naive 2024"},
      {"🔊 Lounge", "lounge"},
      {"a\xff"
       "b",
       "a b"},  // invalid UTF-8 separates
      {"", ""},
      {"!!!", ""},
      {"Zoë\u200bKay", "zoekay"},  // zero-width space is ignorable, not a separator
  };
  // Letters are case-folded and stripped of accents, compatibility and full-width forms are
  // folded, runs of anything else become one space with the ends trimmed, and a zero-width space
  // is dropped without splitting the word.
  for (const auto& c : cases) EXPECT_EQ(sp::normalize_search_text(c.in), c.out) << c.in;
}

TEST(SearchCatalog, FindsWordsAndFragments) {
  Catalog c({"design-crit Design", "Anna Smith", "Critical path review", "Résumé drafts",
             "hypocritical remarks", "Björk concert"});
  struct Case {
    const char* query;
    std::set<std::string> expected;
  } cases[] = {
      {"crit", {"t:0", "t:2", "t:4"}},
      {"anna", {"t:1"}},
      {"ANNA", {"t:1"}},
      {"resume", {"t:3"}},
      {"résumé", {"t:3"}},
      {"bjork", {"t:5"}},
      {"rit", {"t:0", "t:2", "t:4"}},  // inside words
      {"an", {"t:1"}},                 // short words only match word starts
      {"ti", {}},
      {"design crit", {"t:0"}},  // every word must match
      {"anna crit", {}},
      {"zzz", {}},
      {"", {}},
      {"  --  ", {}},
  };
  for (const auto& k : cases) {
    auto ids = c.ids(k.query);
    // Compared as sets, since ranking is tested separately below.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), k.expected) << k.query;
  }
}

TEST(SearchCatalog, RanksExactThenPrefixThenInfix) {
  Catalog c({"hypocritical remarks", "critique notes", "crit", "design crit session"});
  // Whole text, then exact word, then word start, then inside a word.
  EXPECT_EQ(c.ids("crit"), (std::vector<std::string>{"t:2", "t:3", "t:1", "t:0"}));
}

TEST(SearchCatalog, RankingTieBreaksOnPositionLengthThenOrder) {
  Catalog c({"notes about anna", "anna notes from monday", "anna notes", "anna notes"});
  // Equal scores: earlier match first, then shorter text, then insertion order.
  EXPECT_EQ(c.ids("anna"), (std::vector<std::string>{"t:2", "t:3", "t:1", "t:0"}));
}

TEST(SearchCatalog, UpsertStatuses) {
  auto catalog = sp::new_search_catalog("Test");
  auto good = result_for("chat.channel:c1", "general");
  auto no_address = good;
  no_address.action = "open chat.channel:c1";
  auto bad_address = good;
  bad_address.action = std::string(sp::kActionTextPrefix) + "no-separator";
  struct Case {
    const char* what;
    std::string id;
    sp::SearchResult result;
    // Raw statuses from upsert_search_document: 0 for an empty id, 1 for an action that is not a
    // parsable address, 2 for an id that differs from the address path, 255 for success, both on
    // insert and when nothing changes.
    uint8_t status;
  } cases[] = {
      {"empty id", "", good, 0},
      {"no action text prefix", "chat.channel:c1", no_address, 1},
      {"unparsable address", "chat.channel:c1", bad_address, 1},
      {"id differs from path", "chat.channel:c2", good, 2},
      {"inserted", "chat.channel:c1", good, 255},
      {"unchanged", "chat.channel:c1", good, 255},
  };
  for (auto& k : cases)
    EXPECT_EQ(sp::upsert_search_document(catalog, k.id, "general chat", k.result), k.status)
        << k.what;
  EXPECT_EQ(catalog.stats().documents, 1u);
  // The unchanged upsert left the revision at 1.
  EXPECT_EQ(catalog.revision(), 1u);
}

// The revision rises by one for each insertion or replacement that actually stores something.
TEST(SearchCatalog, RevisionCountsInsertionsAndReplacements) {
  Catalog c({});
  c.add("a:1", "alpha");
  c.add("a:2", "beta");
  EXPECT_EQ(c.catalog.revision(), 2u);
  // Same text after normalisation and equal result: nothing changes.
  EXPECT_EQ(c.catalog.upsert("a:1", "ALPHA!", result_for("a:1", "alpha")), sp::UpsertStatus::Done);
  EXPECT_EQ(c.catalog.revision(), 2u);
  // A new result with the same text replaces the entry.
  EXPECT_EQ(c.catalog.upsert("a:1", "alpha", result_for("a:1", "Alpha")), sp::UpsertStatus::Done);
  EXPECT_EQ(c.catalog.revision(), 3u);
  // A new text drops the old words.
  c.add("a:1", "gamma");
  EXPECT_EQ(c.catalog.revision(), 4u);
  EXPECT_TRUE(c.ids("alpha").empty());
  EXPECT_EQ(c.ids("gamma"), std::vector<std::string>{"a:1"});
  auto stats = c.catalog.stats();
  EXPECT_EQ(stats.documents, 2u);
  // The count is of distinct words still indexed: alpha went when a:1 took the text gamma.
  EXPECT_EQ(stats.tokens, 2u);  // beta, gamma
  EXPECT_EQ(stats.revision, 4u);
}

TEST(SearchCatalog, ManyReplacementsKeepTheIndexConsistent) {
  Catalog c({});
  // Distinct words make thousands of distinct fragments.
  auto word = [](int i) {
    std::string w = "w";
    // The base-26 digits of i, least significant first, between "w" and "x": 0 gives "wx", 1 gives
    // "wbx", 27 gives "wbbx"; the top digit is never zero, so every i gives a different word.
    for (int n = i; n > 0; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
    return w + "x";
  };
  for (int i = 0; i < 3000; ++i) c.add("e:" + std::to_string(i), word(i) + " common");
  // Every even entry gets new text, so "common" must stay on the 1500 odd entries only and
  // "replaced" must reach the 1500 even ones.
  for (int i = 0; i < 3000; i += 2) c.add("e:" + std::to_string(i), word(i) + "y replaced");
  EXPECT_EQ(c.catalog.stats().documents, 3000u);
  EXPECT_EQ(c.catalog.query_page("common", std::nullopt, 256, 100000).total, 1500u);
  EXPECT_EQ(c.catalog.query_page("replaced", std::nullopt, 256).total, 1500u);
  for (int i : {0, 1, 2, 999, 2998, 2999}) {
    // Other words may hold this one as a fragment; the exact word ranks first.
    auto ids = c.ids(word(i) + (i % 2 ? "" : "y"));
    ASSERT_FALSE(ids.empty()) << i;
    EXPECT_EQ(ids[0], "e:" + std::to_string(i)) << i;
    // The replaced entries' old words are gone.
    if (i % 2 == 0) {
      // A query needs every word, so an even entry turning up here would mean its old words were
      // left in the index.
      for (const auto& id : c.ids(word(i) + " common")) EXPECT_NE(id, "e:" + std::to_string(i));
    }
  }
}

TEST(SearchCatalog, CounterOverflowLeavesCatalogUnchanged) {
  auto revision_full = sp::new_search_catalog("Test");
  revision_full.set_counters_for_testing(std::numeric_limits<uint64_t>::max(), 0);
  // With the revision at its maximum, the insert fails with 4 and nothing is stored.
  EXPECT_EQ(upsert_search_document(revision_full, "a:1", "x", result_for("a:1", "x")), 3);
  EXPECT_EQ(revision_full.stats().documents, 0u);

  auto documents_full = sp::new_search_catalog("Test");
  documents_full.set_counters_for_testing(0, std::numeric_limits<uint32_t>::max() - 1);
  // With one document number left, the first insert takes it and the second fails with 4.
  EXPECT_EQ(upsert_search_document(documents_full, "a:1", "one", result_for("a:1", "one")), 255);
  EXPECT_EQ(upsert_search_document(documents_full, "a:2", "two", result_for("a:2", "two")), 4);
  // Replacing also takes a new document number.
  EXPECT_EQ(upsert_search_document(documents_full, "a:1", "uno", result_for("a:1", "uno")), 4);
  // The failed replacement left a:1 as it was, so its old text "one" is still found.
  auto page = documents_full.query_page("one", std::nullopt, 10);
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].document_id, "a:1");
}

TEST(SearchCatalog, PagesWithCursorAndBound) {
  Catalog c({});
  for (int i = 0; i < 600; ++i)
    c.add("m:" + std::to_string(i), "message number " + std::to_string(i));
  auto first = c.catalog.query_page("message", std::nullopt, 1000);
  // A limit of 1000 is cut to 256, and 600 hits make pages of 256, 256 and 88, which is why three
  // pages are expected.
  EXPECT_EQ(first.hits.size(), 256u);  // the bound
  EXPECT_EQ(first.total, 600u);
  ASSERT_TRUE(first.next);
  EXPECT_TRUE(c.catalog.cursor_is_current(*first.next));

  std::set<std::string> seen;
  for (auto& h : first.hits) seen.insert(h.document_id);
  auto cursor = first.next;
  int pages = 1;
  while (cursor) {
    auto page = c.catalog.query_page("message", cursor, 256);
    EXPECT_FALSE(page.stale);
    // Each id must be new, so no hit is repeated across pages.
    for (auto& h : page.hits) EXPECT_TRUE(seen.insert(h.document_id).second) << h.document_id;
    cursor = page.next;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen.size(), 600u);

  // A cursor for another query is not honoured.
  auto other = c.catalog.query_page("number", first.next, 10);
  // A cursor made for "message" gives a stale, empty page for another query.
  EXPECT_TRUE(other.stale);
  EXPECT_TRUE(other.hits.empty());

  // After a change the cursor is stale.
  c.add("m:new", "message new");
  EXPECT_FALSE(c.catalog.cursor_is_current(*first.next));
  auto stale = c.catalog.query_page("message", first.next, 10);
  EXPECT_TRUE(stale.stale);
  EXPECT_TRUE(stale.hits.empty());
}

TEST(SearchCatalog, MaxResultsBoundsAllPages) {
  Catalog c({});
  for (int i = 0; i < 20; ++i) c.add("m:" + std::to_string(i), "note " + std::to_string(i));
  struct Case {
    std::size_t page_size, max_results;
    std::vector<std::size_t> pages;
  } cases[] = {
      {256, 5, {5}},
      {4, 10, {4, 4, 2}},
      {8, 1000, {8, 8, 4}},
      {0, 10, {}},
  };
  for (const auto& k : cases) {
    std::vector<std::size_t> pages;
    std::optional<sp::SearchCursor> cursor;
    do {
      auto page = c.catalog.query_page("note", cursor, k.page_size, k.max_results);
      EXPECT_EQ(page.total, 20u);
      if (!page.hits.empty()) pages.push_back(page.hits.size());
      cursor = page.next;
    } while (cursor);
    EXPECT_EQ(pages, k.pages) << k.page_size << " " << k.max_results;
  }
}

TEST(SearchCatalog, CopiesShareState) {
  auto catalog = sp::new_search_catalog("Chat");
  // A copy shares the original's state: an upsert through it is found through the original.
  sp::SearchCatalog copy = catalog;
  ASSERT_EQ(copy.upsert("a:1", "shared", result_for("a:1", "shared")), sp::UpsertStatus::Done);
  EXPECT_EQ(catalog.query_page("shared", std::nullopt, 5).hits.size(), 1u);
  EXPECT_EQ(catalog.name(), "Chat");
}

TEST(SearchCatalog, HitsCarryTheStoredResult) {
  auto catalog = sp::new_search_catalog("Chat");
  auto r = result_for("chat.channel:c1", "#general");
  r.subtitle = "Design · talk";
  r.code = 83;
  ASSERT_EQ(catalog.upsert("chat.channel:c1", "general talk Design", r), sp::UpsertStatus::Done);
  auto page = catalog.query_page("talk", std::nullopt, 5);
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].result, r);
  // Parsing the stored action text gives back the address result_for encoded.
  auto address = sp::action_address_of(page.hits[0].result.action);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, (ActionAddress{"chat.channel:c1", "open"}));
  EXPECT_EQ(r.action.substr(0, 8), std::string("\x01"
                                               "action\x1f",
                                               8));
}

}  // namespace
