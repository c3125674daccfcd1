// The chat search provider rebuilding its catalog from 100,000 messages (plus the workspaces,
// channels, categories and people around them) and answering 100 queries, against SQLite FTS5
// with the trigram tokenizer (in memory) indexing the same entry texts and answering the same
// queries. Both keep the entry's id and title beside the index and answer the best 256 hits.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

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
    const char* words[] = {
        "design",     "crit",        "review",     "release",  "build",   "deploy",  "meeting",
        "notes",      "roadmap",     "customer",   "feedback", "bug",     "fix",     "merge",
        "branch",     "test",        "failing",    "green",    "lunch",   "coffee",  "tomorrow",
        "today",      "friday",      "sprint",     "planning", "café",    "résumé",  "naïve",
        "über",       "straße",      "screen",     "share",    "call",    "audio",   "video",
        "latency",    "network",     "server",     "client",   "agent",   "refused", "doing",
        "waiting",    "done",        "question",   "answer",   "please",  "thanks",  "the",
        "a",          "and",         "of",         "to",       "in",      "is",      "it",
        "for",        "on",          "with",       "we",       "should",  "could",   "maybe",
        "sure",       "design-crit", "hotfix",     "v2",       "2024",    "q3",      "okr",
        "launch",     "docs",        "onboarding", "pairing",  "standup", "retro",   "incident",
        "postmortem", "metrics",     "chart"};
    const char* names[] = {"Anna", "Ann",  "Björn", "Chloé", "Dmitri", "Emeka", "Fatima",
                           "Guo",  "Hana", "Ivan",  "José",  "Kofi",   "Lena",  "Mateo"};
    Snapshot s;
    for (int w = 0; w < 4; ++w)
      s.workspaces.push_back(
          Workspace{"ws_" + std::to_string(w), "Workspace " + std::to_string(w)});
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
    for (std::size_t u = 0; u < std::size(names); ++u) {
      Person p;
      p.id = "u_" + std::to_string(u);
      p.name = std::string(names[u]) + " " + words[u];
      p.agent = u % 5 == 4;
      s.users.push_back(p);
    }
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> nwords(4, 18);
    std::uniform_int_distribution<std::size_t> word(0, std::size(words) - 1);
    std::uniform_int_distribution<std::size_t> name(0, std::size(names) - 1);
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

const std::vector<std::string>& queries() {
  static const std::vector<std::string> all = [] {
    const char* base[] = {"design",       "crit",    "desig",         "review notes",
                          "cafe",         "café",    "resume",        "anna",
                          "björn",        "bjorn",   "deplo",         "latency",
                          "strasse",      "onboard", "postmortem",    "incident fix",
                          "merge branch", "zzzz",    "agent waiting", "screen share"};
    std::vector<std::string> out;
    while (out.size() < 100)
      for (auto* q : base)
        if (out.size() < 100) out.push_back(q);
    return out;
  }();
  return all;
}

std::unique_ptr<ChatSearchProvider> build_provider() {
  const Snapshot& s = snapshot();
  return build_search_index(s.categories, s.channels, s.workspaces, s.messages, s.users);
}

std::size_t query_provider(const ChatSearchProvider& provider) {
  std::size_t hits = 0;
  for (const auto& q : queries()) hits += provider.search_first_page_limited(q, kPage).size();
  return hits;
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err);
    sqlite3_free(err);
    std::abort();
  }
}

// The same entries, texts and titles the provider indexes.
std::unique_ptr<Db> build_fts() {
  const Snapshot& s = snapshot();
  auto db = std::make_unique<Db>();
  sqlite3_open(":memory:", &db->db);
  exec(db->db,
       "CREATE VIRTUAL TABLE entries USING fts5(id UNINDEXED, title UNINDEXED, body, "
       "tokenize='trigram')");
  exec(db->db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db->db, "INSERT INTO entries(id, title, body) VALUES (?, ?, ?)", -1, &insert,
                     nullptr);
  for_each_search_entry(s.categories, s.channels, s.workspaces, s.messages, s.users,
                        [&](const SearchEntry& e) {
                          sqlite3_bind_text(insert, 1, e.document_id.data(),
                                            static_cast<int>(e.document_id.size()), SQLITE_STATIC);
                          sqlite3_bind_text(insert, 2, e.result.title.data(),
                                            static_cast<int>(e.result.title.size()), SQLITE_STATIC);
                          sqlite3_bind_text(insert, 3, e.index_text.data(),
                                            static_cast<int>(e.index_text.size()), SQLITE_STATIC);
                          sqlite3_step(insert);
                          sqlite3_reset(insert);
                        });
  sqlite3_finalize(insert);
  exec(db->db, "COMMIT");
  return db;
}

std::string fts_query(const std::string& q) {
  std::string out;
  std::size_t start = 0;
  while (start < q.size()) {
    auto end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    if (end > start) out += (out.empty() ? "\"" : " \"") + q.substr(start, end - start) + "\"";
    start = end + 1;
  }
  return out;
}

std::size_t query_fts(const Db& db) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.db,
                     "SELECT id, title FROM entries WHERE entries MATCH ? ORDER BY rank LIMIT 256",
                     -1, &select, nullptr);
  std::size_t hits = 0;
  for (const auto& q : queries()) {
    auto match = fts_query(q);
    sqlite3_bind_text(select, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
      std::string title(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      benchmark::DoNotOptimize(id);
      ++hits;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  return hits;
}

void BM_Provider_Build(benchmark::State& state) {
  snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(build_provider());
}
void BM_Fts5_Build(benchmark::State& state) {
  snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(build_fts());
}
void BM_Provider_Query100(benchmark::State& state) {
  auto provider = build_provider();
  std::size_t hits = 0;
  for (auto _ : state) hits = query_provider(*provider);
  state.counters["hits"] = static_cast<double>(hits);
}
void BM_Fts5_Query100(benchmark::State& state) {
  auto db = build_fts();
  std::size_t hits = 0;
  for (auto _ : state) hits = query_fts(*db);
  state.counters["hits"] = static_cast<double>(hits);
}
void BM_Provider_BuildAndQuery(benchmark::State& state) {
  snapshot();
  for (auto _ : state) {
    auto provider = build_provider();
    benchmark::DoNotOptimize(query_provider(*provider));
  }
}
void BM_Fts5_BuildAndQuery(benchmark::State& state) {
  snapshot();
  for (auto _ : state) {
    auto db = build_fts();
    benchmark::DoNotOptimize(query_fts(*db));
  }
}

BENCHMARK(BM_Provider_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Provider_Query100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5_Query100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Provider_BuildAndQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5_BuildAndQuery)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        ms[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* what : {"Build", "Query100", "BuildAndQuery"}) {
    auto ours = reporter.ms.find(std::string("BM_Provider_") + what);
    auto fts = reporter.ms.find(std::string("BM_Fts5_") + what);
    if (ours == reporter.ms.end() || fts == reporter.ms.end()) continue;
    std::printf("%-14s chat provider %9.2f ms   fts5 trigram %9.2f ms   fts5/provider %.2fx\n",
                what, ours->second, fts->second, fts->second / ours->second);
  }
  return 0;
}
