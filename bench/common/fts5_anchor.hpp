// The search anchor: SQLite FTS5 with the trigram tokenizer, in memory, keeping each entry's id
// and title beside the indexed body.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/search_sample.hpp"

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

// Registers BM_<ours>_{Build,Query100,BuildAndQuery}, each beside the same for the anchor
// (BM_Fts5_...): building the index, answering the sample queries with a built one (the hits as
// counter "hits"), and both. `prepare` makes the sample before the clock starts; `query` answers
// the sample queries with what `build` made and returns the number of hits; the anchor holds what
// `fill_fts` adds and answers at most `page` hits a query.
template <class Build, class Query>
void register_fts5_comparison(const std::string& ours, void (*prepare)(), Build build,
                              Query query, std::function<void(Fts5Index::Writer&)> fill_fts,
                              std::size_t page) {
  auto build_fts = [fill_fts] { return Fts5Index::build(fill_fts); };
  auto query_fts = [page](const std::unique_ptr<Fts5Index>& index) {
    return index->query(sample_queries(), page);
  };
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond);
  };
  auto building = [prepare](auto make) {
    return [prepare, make](benchmark::State& state) {
      prepare();
      for (auto _ : state) benchmark::DoNotOptimize(make());
    };
  };
  auto querying = [](auto make, auto ask) {
    return [make, ask](benchmark::State& state) {
      auto index = make();
      std::size_t hits = 0;
      for (auto _ : state) hits = ask(index);
      state.counters["hits"] = static_cast<double>(hits);
    };
  };
  auto both = [prepare](auto make, auto ask) {
    return [prepare, make, ask](benchmark::State& state) {
      prepare();
      for (auto _ : state) {
        auto index = make();
        benchmark::DoNotOptimize(ask(index));
      }
    };
  };
  add("BM_" + ours + "_Build", building(build));
  add("BM_Fts5_Build", building(build_fts));
  add("BM_" + ours + "_Query100", querying(build, query));
  add("BM_Fts5_Query100", querying(build_fts, query_fts));
  add("BM_" + ours + "_BuildAndQuery", both(build, query));
  add("BM_Fts5_BuildAndQuery", both(build_fts, query_fts));
}

// After a run of BM_<ours>_{Build,Query100,BuildAndQuery} beside BM_Fts5_{...}, prints each
// pair's times and the anchor's time over ours, naming ours `label` (`short_label` in the ratio).
void print_fts5_ratios(const RatioReporter& reporter, const std::string& ours, const char* label,
                       const char* short_label);

// The FTS5 query for a search text: each word as a quoted substring (FTS5 ANDs them).
std::string fts_query(const std::string& q);

}  // namespace bench
