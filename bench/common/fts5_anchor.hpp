// The search anchor: SQLite FTS5 with the trigram tokenizer, in memory, keeping each entry's id
// and title beside the indexed body.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

class RatioReporter;

class Fts5Index {
 public:
  // Adds entries inside the transaction that builds the index.
  class Writer {
   public:
    void add(std::string_view id, std::string_view title, std::string_view body);

   private:
    friend class Fts5Index;
    explicit Writer(sqlite3_stmt* insert) : insert_(insert) {}
    sqlite3_stmt* insert_;
  };

  ~Fts5Index();
  Fts5Index(const Fts5Index&) = delete;
  Fts5Index& operator=(const Fts5Index&) = delete;

  // A fresh index holding what `fill` adds.
  static std::unique_ptr<Fts5Index> build(const std::function<void(Writer&)>& fill);

  // Answers each query (its words as quoted substrings, all of them required) with at most
  // `limit` hits by rank, reading every hit's id and title; returns the number of hits.
  std::size_t query(const std::vector<std::string>& queries, std::size_t limit) const;

 private:
  Fts5Index() = default;
  sqlite3* db_ = nullptr;
};

// After a run of BM_<ours>_{Build,Query100,BuildAndQuery} beside BM_Fts5_{...}, prints each
// pair's times and the anchor's time over ours, naming ours `label` (`short_label` in the ratio).
void print_fts5_ratios(const RatioReporter& reporter, const std::string& ours, const char* label,
                       const char* short_label);

// The FTS5 query for a search text: each word as a quoted substring (FTS5 ANDs them).
std::string fts_query(const std::string& q);

}  // namespace bench
