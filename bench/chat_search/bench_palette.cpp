// The command palette answering as the user types over 100,000 messages: each query goes from
// the palette's model through its search worker to the chat's search provider and back into the
// model's rows (with the actions of a full resource tree matched beside them). Query100 asks the
// 100 sample queries whole, beside SQLite FTS5 (trigram tokenizer, in memory) answering the same
// queries over the same entry texts; Keystroke types every sample query one character at a time
// and reports the mean and the worst time from a keystroke to its rows, against the 16 ms of a
// frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chat_search/chat_sample.hpp"
#include "common/fts5_anchor.hpp"
#include "common/ratio_reporter.hpp"
#include "common/search_sample.hpp"
#include "search/provider.hpp"
#include "vesk_ui/palette/model.hpp"
#include "vesk_ui/palette/search_worker.hpp"

namespace {

using namespace chat;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 256;
constexpr double kFrameMs = 16;

// As many action rows as the app's bounded tree offers: 72 objects with eight actions each.
std::vector<vesk_actions::Resource> action_tree() {
  std::vector<vesk_actions::Resource> tree;
  const char* titles[] = {"Open conversation", "Post message", "Attach file",    "Rename channel",
                          "Archive channel",   "Mark as read", "Delete channel", "Move up"};
  const auto& channels = bench::chat_snapshot().channels;
  for (std::size_t i = 0; i < 72; ++i) {
    const auto& c = channels[i % channels.size()];
    vesk_actions::Resource r("chat.channel:" + c.id + std::to_string(i), "chat.channel",
                             "# " + c.name);
    for (const char* title : titles)
      r = std::move(r).with_action(vesk_actions::ActionSpec::fixed_encoded(
          title, title, vesk_actions::OperationType::Action, {"chat.action", "{}"}));
    tree.push_back(std::move(r));
  }
  return tree;
}

struct Palette {
  std::shared_ptr<const vesk_ui::search::provider::SearchProvider> provider;
  vesk_ui::palette::PaletteModel model;
  vesk_ui::palette::SearchWorker worker;

  // One query to its rows: what a keystroke costs before the frame paints them.
  std::size_t ask(const std::string& query) {
    const auto generation = model.set_query(query);
    worker.submit(provider, query, generation);
    for (;;) {
      worker.wait_for_answer(std::chrono::seconds(10));
      for (auto& answer : worker.take_answers())
        if (model.take_hits(answer.generation, std::move(answer.hits)))
          return model.entries().size();
    }
  }
};

std::unique_ptr<Palette> open_palette() {
  const auto& s = bench::chat_snapshot();
  auto p = std::make_unique<Palette>();
  p->provider = build_search_index(s.categories, s.channels, s.workspaces, s.messages, s.users);
  p->model.set_actions(action_tree());
  return p;
}

std::size_t ask_all(const std::unique_ptr<Palette>& p) {
  std::size_t rows = 0;
  for (const auto& q : bench::sample_queries()) rows += p->ask(q);
  return rows;
}

void fill_fts(bench::Fts5Index::Writer& w) {
  const auto& s = bench::chat_snapshot();
  for_each_search_entry(
      s.categories, s.channels, s.workspaces, s.messages, s.users,
      [&](const SearchEntry& e) { w.add(e.document_id, e.result.title, e.index_text); });
}

void BM_Palette_Keystroke(benchmark::State& state) {
  auto p = open_palette();
  double total = 0, worst = 0;
  std::size_t keys = 0;
  for (auto _ : state) {
    for (const auto& q : bench::sample_queries()) {
      for (std::size_t n = 1; n <= q.size(); ++n) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(p->ask(q.substr(0, n)));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        total += ms;
        worst = std::max(worst, ms);
        ++keys;
      }
    }
  }
  state.counters["mean_ms"] = total / double(std::max<std::size_t>(keys, 1));
  state.counters["worst_ms"] = worst;
  state.counters["keys"] = double(keys);
}

}  // namespace

int main(int argc, char** argv) {
  bench::register_fts5_comparison(
      "Palette", [] { bench::chat_snapshot(); }, open_palette, ask_all, fill_fts, kPage);
  benchmark::RegisterBenchmark("BM_Palette_Keystroke", BM_Palette_Keystroke)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  bench::print_fts5_ratios(reporter, "Palette", "palette", "palette");
  auto mean = reporter.counter("BM_Palette_Keystroke/iterations:1", "mean_ms");
  auto worst = reporter.counter("BM_Palette_Keystroke/iterations:1", "worst_ms");
  if (mean && worst)
    std::printf(
        "Keystroke      palette mean %.2f ms, worst %.2f ms   frame %.0f ms   frame/worst "
        "%.2fx\n",
        *mean, *worst, kFrameMs, kFrameMs / *worst);
  return 0;
}
