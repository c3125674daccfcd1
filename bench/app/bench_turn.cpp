// One turn of the chat program over a real team's history: 10 text channels of ~60-character
// messages (some replies, reactions and mentions), 1,000 / 10,000 / 100,000 messages in all.
//
//   idle:        a sync turn in which nothing changed;
//   keystroke:   the draft written by a keystroke, the command's refresh, and the next turn;
//   peer:        a peer's message (one change) applied to the document, and the next turn;
//   send:        dispatching a SendMessage from the composer (the new-message rules and the
//                insert), without the refresh that follows it.
//
// Each is printed beside the 16.7 ms frame budget and beside SQLite reading the same messages
// from an indexed table in memory: the 50 newest (what a turn shows) and all of them. The store's
// own part (applying the peer's change, storing the draft locally) is printed as well.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/builders.hpp"
#include "app/chat_app.hpp"
#include "app/turn/startup.hpp"
#include "common/ratio_reporter.hpp"
#include "doc/apply.hpp"
#include "doc/drafts.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using chat::Document;
using chat::Message;

constexpr double kFrameMs = 1000.0 / 60.0;
constexpr int kChannels = 10;
constexpr int kSizes[] = {1000, 10000, 100000};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string channel_id(int c) { return "c_" + std::to_string(c); }

// About 60 characters, a reply every fifth, reactions every third, a mention every seventh.
Message sample_message(int i) {
  static const char* const kTexts[] = {
      "Pushed the call overlay mock, the 2x2 grid reads calmer now",
      "Can we move the review to Thursday? Friday is packed for me",
      "The new build fixes the crash when you drop a large picture",
      "Left a few notes on the spec, mostly about the empty states",
  };
  Message m;
  m.author = "u_" + std::to_string(i % 7);
  m.ts = 1782471840 + i;
  m.text = kTexts[i % 4];
  if (i % 3 == 0) m.reactions = {{"👍", {"u_1", "u_2"}}, {"🎉", {"u_3"}}};
  if (i % 7 == 0) m.mentions = {chat::Mention{.user = "u_4", .start = 0, .len = 5}};
  if (i % 5 == 4) m.parent = "m_" + std::to_string(i - 1);
  return m;
}

// The app over a workspace of `total` messages, a peer holding the same history, and the same
// messages in SQLite.
struct World {
  int total = 0;
  vesk_ui::state::State state;
  Document peer;
  chat::ChatApp app;
  sqlite3* db = nullptr;
  int next = 0;

  explicit World(int n) : total(n) {
    Document& doc = state.document();
    chat::put_bool(doc, chat::ROOT, "seeded", true);
    chat::doc_write_workspace(doc, "ws", "Team", "T", 0, 0);
    for (int u = 0; u < 7; ++u)
      chat::doc_write_user(doc, "u_" + std::to_string(u), "Person " + std::to_string(u), "P", u,
                           chat::PresenceStatus::Online);
    chat::doc_write_user(doc, "u_me", "Me", "ME", 0, chat::PresenceStatus::Online);
    for (int c = 0; c < kChannels; ++c)
      chat::doc_write_channel(doc, channel_id(c), "ws", "", channel_id(c), "",
                              chat::ChannelKind::Text, static_cast<std::uint32_t>(c));
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE messages(id TEXT PRIMARY KEY, channel TEXT, author TEXT, ts INTEGER,"
                 " parent TEXT, text TEXT); CREATE INDEX by_ts ON messages(ts); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages VALUES(?,?,?,?,?,?)", -1, &insert, nullptr);
    for (int i = 0; i < n; ++i) {
      const std::string ch = channel_id(i % kChannels);
      const std::string id = "m_" + std::to_string(i);
      Message m = sample_message(i);
      chat::doc_insert_message_unchecked(doc, ch, id, m);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, ch.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, m.author.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 4, m.ts);
      sqlite3_bind_text(insert, 5, m.parent.value_or("").c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, m.text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    doc.commit();
    peer = doc.fork();

    app = chat::initial_app_state();
    app.live = true;
    app.local_identity = chat::LocalIdentity{"u_me", "Me", "ME", 0};
    app.selected_workspace = "ws";
    app.current_workspace = "ws";
    app.current_channel = channel_id(0);
    app.open_thread.reset();
    // The first turns read the open channel, then the others a slice a turn: the figures are
    // of the turns after that.
    app.sync(state);
    while (app.needs_animation_frame()) app.sync(state);
    app.sync(state);
  }
  ~World() { sqlite3_close(db); }

  // A peer's message to the open channel, as the change that carries it.
  std::vector<automerge::Bytes> peer_message() {
    auto heads = peer.get_heads();
    Message m = sample_message(next);
    (void)chat::apply_chat_action(
        chat::send_message_action(channel_id(0), "m_peer_" + std::to_string(next++), "u_5",
                                  m.ts, m.text, std::nullopt, std::nullopt, {}),
        peer);
    peer.commit();
    return peer.get_changes(heads);
  }
};

std::unique_ptr<World> g_world;

World& world(int n) {
  if (!g_world || g_world->total != n) {
    g_world.reset();
    g_world = std::make_unique<World>(n);
  }
  return *g_world;
}

std::map<std::string, double> g_store_ms;  // the store's part of a figure, by "Figure/size"

void BM_Idle(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  for (auto _ : st) w.app.sync(w.state);
}

void BM_Keystroke(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  std::string draft;
  double store = 0;
  for (auto _ : st) {
    draft = draft.size() >= 60 ? std::string() : draft + "x";
    auto start = Clock::now();
    chat::doc_set_draft(w.state.local(), w.app.current_channel, draft);
    store += ms_since(start);
    w.app.refresh_from_document(w.state);
    w.app.sync(w.state);
  }
  chat::doc_clear_draft(w.state.local(), w.app.current_channel);
  w.app.sync(w.state);
  g_store_ms["Keystroke/" + std::to_string(st.range(0))] = store / double(st.iterations());
}

void BM_PeerMessage(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  double store = 0;
  for (auto _ : st) {
    auto change = w.peer_message();
    auto start = Clock::now();
    auto applied = w.state.document().apply_changes(change);
    const double apply = ms_since(start);
    w.app.sync(w.state);
    st.SetIterationTime(ms_since(start) / 1000.0);
    store += apply;
    if (!applied) st.SkipWithError("the peer's change did not apply");
  }
  // The peer learns of the read markers written meanwhile, as it would over the network.
  (void)w.peer.merge(w.state.document());
  g_store_ms["PeerMessage/" + std::to_string(st.range(0))] = store / double(st.iterations());
}

void BM_SendMessage(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  int i = 0;
  for (auto _ : st) {
    Message m = sample_message(i);
    w.app.dispatch(w.state, chat::send_message_action(
                                w.app.current_channel, "m_local_" + std::to_string(i++),
                                "u_me", m.ts, m.text, std::nullopt, std::nullopt, {}));
  }
  w.app.sync(w.state);
  (void)w.peer.merge(w.state.document());
}

void sqlite_read(sqlite3* db, const char* sql) {
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::string row;
    for (int col = 0; col < 6; ++col) {
      if (const auto* t = sqlite3_column_text(q, col)) row += reinterpret_cast<const char*>(t);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(q);
  benchmark::DoNotOptimize(rows.data());
}

void BM_SqliteNewest50(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  for (auto _ : st) sqlite_read(w.db, "SELECT * FROM messages ORDER BY ts DESC LIMIT 50");
}

void BM_SqliteAll(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  for (auto _ : st) sqlite_read(w.db, "SELECT * FROM messages");
}

const char* const kFigures[] = {"Idle", "Keystroke", "PeerMessage", "SendMessage"};

void print_table(const bench::RatioReporter& r) {
  // Run names carry their settings after the size ("/iterations:300/manual_time").
  auto at = [&](const std::string& bm, int n) -> std::optional<double> {
    const std::string base = "BM_" + bm + "/" + std::to_string(n);
    for (const auto& [name, t] : r.ms)
      if (name == base || name.starts_with(base + "/")) return r.time(name);
    return std::nullopt;
  };
  std::printf("\nturn costs in ms; in brackets: share of the 16.7 ms frame, and ratio to SQLite "
              "reading the 50 newest / all of the same messages\n");
  std::printf("%-9s %-8s %-9s %-33s %s\n", "messages", "figure", "ms", "frame | /newest50 | /all",
              "store part");
  for (int n : kSizes) {
    const auto newest = at("SqliteNewest50", n), all = at("SqliteAll", n);
    for (const char* f : kFigures) {
      const auto t = at(f, n);
      if (!t) continue;
      std::string store = "-";
      auto s = g_store_ms.find(std::string(f) + "/" + std::to_string(n));
      if (s != g_store_ms.end()) store = std::to_string(s->second).substr(0, 6) + " ms";
      std::printf("%-9d %-12s %8.3f  [%5.1f%% | %7.2fx | %8.4fx]  %s\n", n, f, *t,
                  100.0 * *t / kFrameMs, newest ? *t / *newest : 0.0, all ? *t / *all : 0.0,
                  store.c_str());
    }
    if (newest && all)
      std::printf("%-9d %-12s newest 50: %.3f ms, all: %.3f ms\n", n, "SQLite", *newest, *all);
  }
  std::printf("\ngrowth from 1,000 to 100,000 messages (goal: at most 2x)\n");
  for (const char* f : kFigures) {
    const auto small = at(f, 1000), large = at(f, 100000);
    if (small && large) std::printf("  %-12s %.2fx\n", f, *large / *small);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Grouped by size, so that one workspace is alive at a time.
  for (int n : kSizes) {
    const int iters = n >= 100000 ? 100 : 300;
    benchmark::RegisterBenchmark("BM_Idle", BM_Idle)->Arg(n)->Iterations(iters)->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Keystroke", BM_Keystroke)
        ->Arg(n)
        ->Iterations(iters)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PeerMessage", BM_PeerMessage)
        ->Arg(n)
        ->Iterations(iters)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SendMessage", BM_SendMessage)
        ->Arg(n)
        ->Iterations(iters)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SqliteNewest50", BM_SqliteNewest50)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SqliteAll", BM_SqliteAll)
        ->Arg(n)
        ->Iterations(n >= 100000 ? 10 : 50)
        ->Unit(benchmark::kMillisecond);
  }
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  g_world.reset();
  print_table(reporter);
  return 0;
}
