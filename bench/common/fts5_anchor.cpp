/*
 * Wraps an in-memory SQLite FTS5 table with the trigram tokenizer as the anchor the search
 * benchmarks compare against. build opens the database, creates the table and opens a transaction.
 * It then lends `fill` a Writer around one prepared insert, and finalizes and commits after it.
 * query prepares one select per call and reuses it for every query text, which fts_query turns
 * into quoted words. The index owns the connection and closes it when destroyed.
 */
#include "common/fts5_anchor.hpp"

#include "common/ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

// A failed statement prints SQLite's message and aborts the process, so no error ever reaches a
// caller.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err);
    sqlite3_free(err);
    std::abort();
  }
}

}  // namespace

void Fts5Index::Writer::add(std::string_view id, std::string_view title, std::string_view body) {
  // SQLITE_STATIC means SQLite does not copy the text. That is enough here because the statement
  // is stepped and reset before add returns, so the caller's strings need only outlive the call.
  sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 2, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  sqlite3_step(insert_);
  // The reset lets the next add rebind and reuse the same statement.
  sqlite3_reset(insert_);
}

Fts5Index::~Fts5Index() {
  sqlite3_close(db_);
}

std::unique_ptr<Fts5Index> Fts5Index::build(const std::function<void(Writer&)>& fill) {
  // Uses `new` because the constructor is private and make_unique could not reach it.
  std::unique_ptr<Fts5Index> index(new Fts5Index);
  sqlite3_open(":memory:", &index->db_);
  // The id and title columns are stored but not searched; only the body is split into trigrams.
  exec(index->db_,
       "CREATE VIRTUAL TABLE entries USING fts5(id UNINDEXED, title UNINDEXED, body, "
       "tokenize='trigram')");
  // A single transaction wraps every insert that `fill` makes.
  exec(index->db_, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(index->db_, "INSERT INTO entries(id, title, body) VALUES (?, ?, ?)", -1,
                     &insert, nullptr);
  Writer writer(insert);
  fill(writer);
  // The Writer's statement is finalized here, so `fill` must not keep the Writer past its own
  // call.
  sqlite3_finalize(insert);
  exec(index->db_, "COMMIT");
  return index;
}

void print_fts5_ratios(const RatioReporter& reporter, const std::string& ours, const char* label,
                       const char* short_label) {
  // For each of the three measures, the pair is skipped if either side is missing. The printed
  // ratio is FTS5 over ours, so 2.00x means FTS5 took twice as long.
  for (const char* what : {"Build", "Query100", "BuildAndQuery"}) {
    auto us = reporter.time("BM_" + ours + "_" + what);
    auto fts = reporter.time(std::string("BM_Fts5_") + what);
    if (!us || !fts) continue;
    std::printf("%-14s %s %9.2f ms   fts5 trigram %9.2f ms   fts5/%s %.2fx\n", what, label, *us,
                *fts, short_label, *fts / *us);
  }
}

// Splits on single spaces and skips empty pieces. For example, "incident fix" becomes "incident"
// "fix" with each word in double quotes, "  a " becomes just "a" in quotes, and an empty text
// gives an empty string.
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

std::size_t Fts5Index::query(const std::vector<std::string>& queries, std::size_t limit) const {
  // The limit is written into the SQL text because one prepared statement serves every query.
  const std::string sql =
      "SELECT id, title FROM entries WHERE entries MATCH ? ORDER BY rank LIMIT " +
      std::to_string(limit);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db_, sql.c_str(), -1, &select, nullptr);
  std::size_t hits = 0;
  for (const auto& q : queries) {
    auto match = fts_query(q);
    // SQLITE_TRANSIENT makes SQLite copy the text, since `match` is destroyed at the end of each
    // loop pass.
    sqlite3_bind_text(select, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Copies both columns into strings so that each hit's cost includes reading its id and
      // title.
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
      std::string title(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      benchmark::DoNotOptimize(id);
      ++hits;
    }
    // The reset allows rebinding for the next query; `hits` sums the rows over all queries.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  return hits;
}

}  // namespace bench
