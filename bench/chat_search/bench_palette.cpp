// The command palette answering as the user types over 100,000 messages: each query goes from
// the palette's model through its search worker to the chat's search provider and back into the
// model's rows (with the actions of a full resource tree matched beside them). Query100 asks the
// 100 sample queries whole, beside SQLite FTS5 (trigram tokenizer, in memory) answering the same
// queries over the same entry texts; Keystroke types every sample query one character at a time
// and reports the mean and the worst time from a keystroke to its rows, against the 16 ms of a
// frame.
//
// The palette over the real program: the workspace of 100,000 messages that the project's
// generator writes (am_chat_bench gen 100000), read in by the app, the palette opened with Ctrl+K,
// queries typed into it and closed with Escape, each event as the host hands it over. Every turn
// on the UI thread is timed: the opening, the closing, a keystroke, and each turn until the typed
// query's rows arrive (the query runs on the palette's worker); "key to rows" is from the
// keystroke to the turn that shows its rows. Today's road, the search built whole from the view
// model when the palette opens (and freed when it closes), runs in the same world as the anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/chat_app.hpp"
#include "app/input/app_resources.hpp"
#include "app/turn/startup.hpp"
#include "vesk_ui/palette/palette.hpp"
#include "vesk_ui/state/state.hpp"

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

// --- the palette over the real program -------------------------------------------------------

constexpr int kAppMessages = 100'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The generator's workspace, written once and kept between runs.
std::vector<std::uint8_t> generated_workspace() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vesk-bench-palette-" + std::to_string(kAppMessages) + ".automerge");
  if (!std::filesystem::exists(path)) {
    const std::string tmp = path.string() + ".partial";
    const std::string command = std::string(AM_CHAT_BENCH) + " gen " +
                                std::to_string(kAppMessages) + " " + tmp + " > /dev/null";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(tmp, path);
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The app over the generator's workspace, read in whole (its channels and its search).
struct AppWorld {
  vesk_ui::state::State state;
  chat::ChatApp app;
  bool ok = false;

  AppWorld() {
    auto bytes = generated_workspace();
    auto doc = chat::Document::load(bytes);
    if (!doc) return;
    state.document() = std::move(*doc);
    app = chat::initial_app_state();
    app.live = true;
    app.local_identity = chat::LocalIdentity{"u_me", "Me", "ME", 0};
    app.selected_workspace = "ws";
    app.current_workspace = "ws";
    app.current_channel = "c_0";
    app.open_thread.reset();
    app.sync(state);
    while (app.needs_animation_frame()) app.sync(state);
    if (app.search_index) app.search_index->wait_written(std::chrono::minutes(5));
    app.sync(state);
    ok = app.all_messages.size() >= std::size_t(kAppMessages);
  }
};

AppWorld& app_world() {
  static AppWorld world;
  return world;
}

// Today's road: the app as it was, its search built whole from the view model on every request.
struct WholeBuildApp final : vesk_ui::widget::Widget {
  chat::ChatApp& app;
  explicit WholeBuildApp(chat::ChatApp& a) : app(a) {}
  std::string_view name() const override { return app.name(); }
  bool search_incomplete() const override {
    return app.refresh_cache && app.refresh_cache->loading();
  }
  std::vector<vesk_actions::Resource> app_resource_tree(
      const vesk_ui::state::State& state) const override {
    return app.app_resource_tree(state);
  }
  std::optional<vesk_actions::Resource> resolve_app_resource(const vesk_ui::state::State& state,
                                                             std::string_view path) const override {
    return app.resolve_app_resource(state, path);
  }
  std::vector<std::unique_ptr<vesk_ui::search::provider::SearchProvider>> search_provider()
      const override {
    std::vector<std::unique_ptr<vesk_ui::search::provider::SearchProvider>> out;
    out.push_back(chat::search_provider(app));
    return out;
  }
};

// Words of the generator's messages, as a user would look for them, beside the sample queries.
std::vector<std::string> app_queries(std::size_t samples) {
  std::vector<std::string> out = {"pushed",  "overlay mock", "grid reads", "calmer", "2x2",
                                  "4711",    "u_3",          "team",       "c_5",    "call"};
  const auto& sample = bench::sample_queries();
  for (std::size_t i = 0; i < samples && i < sample.size(); ++i) out.push_back(sample[i]);
  return out;
}

struct Figures {
  double worst = 0, total = 0;
  std::size_t n = 0;
  void add(double ms) {
    worst = std::max(worst, ms);
    total += ms;
    ++n;
  }
  double mean() const { return n ? total / double(n) : 0; }
};

void palette_over_app(benchmark::State& st, vesk_ui::widget::Widget& widget,
                      const std::vector<std::string>& queries) {
  AppWorld& w = app_world();
  if (!w.ok) {
    st.SkipWithError("the generator's workspace could not be read in");
    return;
  }
  using vesk_ui::widget::Event;
  using vesk_ui::widget::KeyEvent;
  using vesk_ui::widget::NamedKey;
  vesk_ui::palette::Palette palette{[] {}};
  Figures open, close, key, turn, rows;
  auto timed = [&](const Event& e, vesk_ui::widget::Modifiers mods) {
    const auto start = Clock::now();
    palette.handle_event(e, mods, widget, w.state, 1.0);
    return ms_since(start);
  };
  for (auto _ : st) {
    for (const auto& q : queries) {
      open.add(timed(Event{KeyEvent{std::nullopt, "k", true}}, vesk_ui::widget::kControl));
      if (!palette.is_open()) st.SkipWithError("Ctrl+K did not open the palette");
      for (std::size_t n = 0; n < q.size(); ++n) {
        const auto start = Clock::now();
        const double typed = timed(Event{vesk_ui::widget::TextEvent{q.substr(n, 1)}}, 0);
        key.add(typed);
        turn.add(typed);
        // The turns that follow until the query's rows are in.
        for (int guard = 0; guard < 100000; ++guard) {
          const auto t = Clock::now();
          palette.before_turn(widget, w.state);
          turn.add(ms_since(t));
          if (!palette.searching()) break;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        rows.add(ms_since(start));
      }
      close.add(timed(Event{KeyEvent{NamedKey::Escape, "", true}}, 0));
      if (palette.is_open()) st.SkipWithError("Escape did not close the palette");
    }
  }
  st.counters["open_ms"] = open.mean();
  st.counters["open_worst_ms"] = open.worst;
  st.counters["close_ms"] = close.mean();
  st.counters["close_worst_ms"] = close.worst;
  st.counters["key_ms"] = key.mean();
  st.counters["key_worst_ms"] = key.worst;
  st.counters["turn_worst_ms"] = turn.worst;
  st.counters["rows_ms"] = rows.mean();
  st.counters["rows_worst_ms"] = rows.worst;
  st.counters["keys"] = double(key.n);
}

void BM_PaletteApp_Today(benchmark::State& st) {
  WholeBuildApp today(app_world().app);
  palette_over_app(st, today, {"pushed", "calmer", "4711"});
}

void BM_PaletteApp_Live(benchmark::State& st) {
  palette_over_app(st, app_world().app, app_queries(40));
}

}  // namespace

int main(int argc, char** argv) {
  bench::register_fts5_comparison(
      "Palette", [] { bench::chat_snapshot(); }, open_palette, ask_all, fill_fts, kPage);
  benchmark::RegisterBenchmark("BM_Palette_Keystroke", BM_Palette_Keystroke)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_PaletteApp_Today", BM_PaletteApp_Today)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_PaletteApp_Live", BM_PaletteApp_Live)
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

  // The palette over the program's own workspace of 100,000 messages, beside the 16.7 ms frame.
  const double frame = 1000.0 / 60.0;
  auto app = [&](const char* bench, const char* key) {
    return reporter.counter(std::string(bench) + "/iterations:1", key);
  };
  std::printf("Palette over the app, %d messages (generator), frame %.1f ms:\n", kAppMessages,
              frame);
  std::printf("  %-22s %12s %12s %12s %12s\n", "", "today mean", "today worst", "live mean",
              "live worst");
  struct Row {
    const char* what;
    const char* mean;
    const char* worst;
  };
  for (const Row& r : {Row{"Ctrl+K open turn", "open_ms", "open_worst_ms"},
                       Row{"Escape close turn", "close_ms", "close_worst_ms"},
                       Row{"keystroke turn", "key_ms", "key_worst_ms"},
                       Row{"worst turn while typing", "turn_worst_ms", "turn_worst_ms"},
                       Row{"key to rows", "rows_ms", "rows_worst_ms"}}) {
    auto tm = app("BM_PaletteApp_Today", r.mean), tw = app("BM_PaletteApp_Today", r.worst);
    auto lm = app("BM_PaletteApp_Live", r.mean), lw = app("BM_PaletteApp_Live", r.worst);
    std::printf("  %-22s %9.2f ms %9.2f ms %9.2f ms %9.2f ms   frame/live worst %.2fx", r.what,
                tm.value_or(-1), tw.value_or(-1), lm.value_or(-1), lw.value_or(-1),
                lw && *lw > 0 ? frame / *lw : 0.0);
    if (tw && lw && *lw > 0) std::printf("   today/live worst %.1fx", *tw / *lw);
    std::printf("\n");
  }
  return 0;
}
