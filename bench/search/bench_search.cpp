// Building a search catalog from 100,000 message-like entries and answering 100 queries, against
// SQLite FTS5 with the trigram tokenizer (in memory) indexing and querying the same texts. Both
// keep the entry's id and title beside the index and answer the best 256 hits per query.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/fts5_anchor.hpp"
#include "common/ratio_reporter.hpp"
#include "common/search_sample.hpp"
#include "vesk_ui/search/provider.hpp"

namespace sp = vesk_ui::search::provider;

namespace {

constexpr int kEntries = 100'000;
constexpr std::size_t kPage = 256;

struct Entry {
  std::string id;
  std::string title;
  std::string text;
};

// Generated once, on the first call, and shared by the catalog and FTS5 sides, so both index the
// same texts; the fixed seed 42 makes them the same on every run.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    const auto words = bench::sample_words();
    const auto names = bench::sample_names();
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> nwords(4, 18);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<std::size_t> name(0, names.size() - 1);
    std::vector<Entry> out;
    out.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      std::string text;
      // Each text has 4 to 18 words; about one word in 13 gets a trailing comma, and about one
      // entry in 7 ends with an "@name" mention.
      int n = nwords(rng);
      for (int w = 0; w < n; ++w) {
        if (w) text += ' ';
        text += words[word(rng)];
        if (rng() % 13 == 0) text += ",";
      }
      if (rng() % 7 == 0) text += " @" + std::string(names[name(rng)]);
      std::string id = "chat.message:m_" + std::to_string(i);
      std::string author = names[name(rng)];
      // About one entry in 20 gets an attachment name such as "report-5.pdf" for entry 5; the rest
      // append an empty string, so their text still ends with a space.
      std::string attachment = rng() % 20 == 0 ? "report-" + std::to_string(i) + ".pdf" : "";
      // The title is the first 96 characters of the message (all of it if shorter), while the
      // indexed text also carries the author and attachment, so those match queries without
      // showing in the title.
      out.push_back(Entry{id, text.substr(0, 96), author + " " + text + " " + attachment});
    }
    return out;
  }();
  return all;
}

sp::SearchCatalog build_catalog() {
  auto catalog = sp::new_search_catalog("Chat");
  for (const auto& e : entries()) {
    sp::SearchResult r;
    r.title = e.title;
    r.section = "Messages";
    r.action = sp::action_text_for(vesk_actions::ActionAddress{e.id, "open"});
    r.code = 83;
    // Ids are unique ("chat.message:m_0" to "chat.message:m_99999"), so each upsert adds a new
    // entry.
    catalog.upsert(e.id, e.text, r);
  }
  return catalog;
}

std::size_t query_catalog(const sp::SearchCatalog& catalog) {
  std::size_t hits = 0;
  for (const auto& q : bench::sample_queries())
    hits += catalog.query_page(q, std::nullopt, kPage).hits.size();
  return hits;
}

void fill_fts(bench::Fts5Index::Writer& w) {
  for (const auto& e : entries()) w.add(e.id, e.title, e.text);
}

}  // namespace

int main(int argc, char** argv) {
  bench::register_fts5_comparison(
      "Catalog", [] { entries(); }, build_catalog, query_catalog, fill_fts, kPage);
  bench::RatioReporter reporter;
  // A failed run exits with 1 before any ratios are printed.
  if (!bench::run(argc, argv, reporter)) return 1;
  bench::print_fts5_ratios(reporter, "Catalog", "catalog", "catalog");
  return 0;
}
