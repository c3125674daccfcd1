// The chat search provider rebuilding its catalog from 100,000 messages (plus the workspaces,
// channels, categories and people around them) and answering 100 queries, against SQLite FTS5
// with the trigram tokenizer (in memory) indexing the same entry texts and answering the same
// queries. Both keep the entry's id and title beside the index and answer the best 256 hits.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "chat_search/chat_sample.hpp"
#include "common/fts5_anchor.hpp"
#include "common/ratio_reporter.hpp"
#include "common/search_sample.hpp"
#include "search/provider.hpp"

namespace {

using namespace chat;

constexpr std::size_t kPage = 256;

const bench::ChatSnapshot& snapshot() {
  return bench::chat_snapshot();
}

std::unique_ptr<ChatSearchProvider> build_provider() {
  const bench::ChatSnapshot& s = snapshot();
  return build_search_index(s.categories, s.channels, s.workspaces, s.messages, s.users);
}

std::size_t query_provider(const ChatSearchProvider& provider) {
  std::size_t hits = 0;
  for (const auto& q : bench::sample_queries())
    hits += provider.search_first_page_limited(q, kPage).size();
  return hits;
}

// The same entries, texts and titles the provider indexes.
void fill_fts(bench::Fts5Index::Writer& w) {
  const bench::ChatSnapshot& s = snapshot();
  for_each_search_entry(
      s.categories, s.channels, s.workspaces, s.messages, s.users,
      [&](const SearchEntry& e) { w.add(e.document_id, e.result.title, e.index_text); });
}

}  // namespace

int main(int argc, char** argv) {
  bench::register_fts5_comparison(
      "Provider", [] { snapshot(); }, build_provider,
      [](const std::unique_ptr<ChatSearchProvider>& p) { return query_provider(*p); }, fill_fts,
      kPage);
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  bench::print_fts5_ratios(reporter, "Provider", "chat provider", "provider");
  return 0;
}
