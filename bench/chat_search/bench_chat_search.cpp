// The chat search provider rebuilding its catalog from 100,000 messages (plus the workspaces,
// channels, categories and people around them) and answering 100 queries, against SQLite FTS5
// with the trigram tokenizer (in memory) indexing the same entry texts and answering the same
// queries. Both keep the entry's id and title beside the index and answer the best 256 hits.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/fts5_anchor.hpp"
#include "common/ratio_reporter.hpp"
#include "common/search_sample.hpp"
#include "search/provider.hpp"

namespace {

using namespace chat;

constexpr int kMessages = 100'000;
constexpr std::size_t kPage = 256;

struct Snapshot {
  std::vector<Category> categories;
  std::vector<Channel> channels;
  std::vector<Workspace> workspaces;
  std::vector<Message> messages;
  std::vector<Person> users;
};

const Snapshot& snapshot() {
  static const Snapshot s = [] {
    const auto words = bench::sample_words();
    const auto names = bench::sample_names();
    Snapshot s;
    for (int w = 0; w < 4; ++w) {
      Workspace ws;
      ws.id = "ws_" + std::to_string(w);
      ws.name = "Workspace " + std::to_string(w);
      s.workspaces.push_back(std::move(ws));
    }
    for (int c = 0; c < 40; ++c) {
      Channel ch;
      ch.id = "c_" + std::to_string(c);
      ch.workspace = "ws_" + std::to_string(c % 4);
      ch.name = std::string(words[c]) + "-" + std::to_string(c);
      ch.topic = c % 3 ? std::string(words[c + 1]) + " " + words[c + 2] : "";
      ch.kind = c % 10 == 9 ? ChannelKind::Voice : ChannelKind::Text;
      s.channels.push_back(ch);
    }
    for (int c = 0; c < 8; ++c)
      s.categories.push_back(
          Category{"cat_" + std::to_string(c), "ws_" + std::to_string(c % 4), words[c + 10]});
    for (std::size_t u = 0; u < names.size(); ++u) {
      Person p;
      p.id = "u_" + std::to_string(u);
      p.name = std::string(names[u]) + " " + words[u];
      p.agent = u % 5 == 4;
      s.users.push_back(p);
    }
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> nwords(4, 18);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<std::size_t> name(0, names.size() - 1);
    s.messages.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      Message m;
      m.id = "m_" + std::to_string(i);
      m.channel = "c_" + std::to_string(rng() % 40);
      m.author = "u_" + std::to_string(name(rng));
      const int n = nwords(rng);
      for (int w = 0; w < n; ++w) {
        if (w) m.text += ' ';
        m.text += words[word(rng)];
        if (rng() % 13 == 0) m.text += ",";
      }
      if (rng() % 7 == 0) m.text += " @" + std::string(names[name(rng)]);
      if (rng() % 20 == 0)
        m.attachment = Attachment{Attachment::File{"report-" + std::to_string(i) + ".pdf", "b", 1}};
      s.messages.push_back(std::move(m));
    }
    return s;
  }();
  return s;
}

std::unique_ptr<ChatSearchProvider> build_provider() {
  const Snapshot& s = snapshot();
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
  const Snapshot& s = snapshot();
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
