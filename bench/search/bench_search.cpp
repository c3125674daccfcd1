// Building a search catalog from 100,000 message-like entries and answering 100 queries, against
// SQLite FTS5 with the trigram tokenizer (in memory) indexing and querying the same texts. Both
// keep the entry's id and title beside the index and answer the best 256 hits per query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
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
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> nwords(4, 18);
    std::uniform_int_distribution<std::size_t> word(0, std::size(words) - 1);
    std::uniform_int_distribution<std::size_t> name(0, std::size(names) - 1);
    std::vector<Entry> out;
    out.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      std::string text;
      int n = nwords(rng);
      for (int w = 0; w < n; ++w) {
        if (w) text += ' ';
        text += words[word(rng)];
        if (rng() % 13 == 0) text += ",";
      }
      if (rng() % 7 == 0) text += " @" + std::string(names[name(rng)]);
      std::string id = "chat.message:m_" + std::to_string(i);
      std::string author = names[name(rng)];
      std::string attachment = rng() % 20 == 0 ? "report-" + std::to_string(i) + ".pdf" : "";
      out.push_back(Entry{id, text.substr(0, 96), author + " " + text + " " + attachment});
    }
    return out;
  }();
  return all;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> all = [] {
    // Words, fragments, accents folded or not, names, two-word queries and misses.
    const char* base[] = {"design",       "crit",    "desig",         "review notes",
                          "cafe",         "café",    "resume",        "anna",
                          "björn",        "bjorn",   "deplo",         "latency",
                          "strasse",      "onboard", "postmortem",    "incident fix",
                          "merge branch", "zzzz",    "agent waiting", "screen share"};
    std::vector<std::string> out;
    for (int round = 0; out.size() < 100; ++round)
      for (auto* q : base)
        if (out.size() < 100) out.push_back(q);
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
    catalog.upsert(e.id, e.text, r);
  }
  return catalog;
}

std::size_t query_catalog(const sp::SearchCatalog& catalog) {
  std::size_t hits = 0;
  for (const auto& q : queries()) hits += catalog.query_page(q, std::nullopt, kPage).hits.size();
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

std::unique_ptr<Db> build_fts() {
  auto db = std::make_unique<Db>();
  sqlite3_open(":memory:", &db->db);
  exec(db->db,
       "CREATE VIRTUAL TABLE entries USING fts5(id UNINDEXED, title UNINDEXED, body, "
       "tokenize='trigram')");
  exec(db->db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db->db, "INSERT INTO entries(id, title, body) VALUES (?, ?, ?)", -1, &insert,
                     nullptr);
  for (const auto& e : entries()) {
    sqlite3_bind_text(insert, 1, e.id.data(), static_cast<int>(e.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, e.title.data(), static_cast<int>(e.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, e.text.data(), static_cast<int>(e.text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db->db, "COMMIT");
  return db;
}

// Each query word as a quoted substring; words must all match (FTS5's implicit AND).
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

void BM_Catalog_Build(benchmark::State& state) {
  entries();
  for (auto _ : state) benchmark::DoNotOptimize(build_catalog());
}
void BM_Fts5_Build(benchmark::State& state) {
  entries();
  for (auto _ : state) benchmark::DoNotOptimize(build_fts());
}
void BM_Catalog_Query100(benchmark::State& state) {
  auto catalog = build_catalog();
  std::size_t hits = 0;
  for (auto _ : state) hits = query_catalog(catalog);
  state.counters["hits"] = static_cast<double>(hits);
}
void BM_Fts5_Query100(benchmark::State& state) {
  auto db = build_fts();
  std::size_t hits = 0;
  for (auto _ : state) hits = query_fts(*db);
  state.counters["hits"] = static_cast<double>(hits);
}
void BM_Catalog_BuildAndQuery(benchmark::State& state) {
  entries();
  for (auto _ : state) {
    auto catalog = build_catalog();
    benchmark::DoNotOptimize(query_catalog(catalog));
  }
}
void BM_Fts5_BuildAndQuery(benchmark::State& state) {
  entries();
  for (auto _ : state) {
    auto db = build_fts();
    benchmark::DoNotOptimize(query_fts(*db));
  }
}

BENCHMARK(BM_Catalog_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Catalog_Query100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5_Query100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Catalog_BuildAndQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5_BuildAndQuery)->Unit(benchmark::kMillisecond);

// Prints the usual table and remembers each benchmark's time per iteration for the ratios.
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
    auto ours = reporter.ms.find(std::string("BM_Catalog_") + what);
    auto fts = reporter.ms.find(std::string("BM_Fts5_") + what);
    if (ours == reporter.ms.end() || fts == reporter.ms.end()) continue;
    std::printf("%-14s catalog %9.2f ms   fts5 trigram %9.2f ms   fts5/catalog %.2fx\n", what,
                ours->second, fts->second, fts->second / ours->second);
  }
  return 0;
}
