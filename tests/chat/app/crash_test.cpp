// Killing the program in the middle of a burst of writes, or while the store is compacted in the
// background, loses nothing from earlier turns.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "actions/builders.hpp"
#include "common/killed_child.hpp"
#include "app/turn/startup.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"
#include "process.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using namespace chat::testing;

// The children's app: live, as u_writer, on what its first sync selects.
ChatApp writer_app(vesk_ui::state::State& state) {
  ChatApp app = initial_app_state();
  app.live = true;
  app.local_identity = LocalIdentity{"u_writer", "Writer", "W", 1};
  app.selected_workspace.clear();
  app.current_workspace.clear();
  app.current_channel.clear();
  app.open_thread.reset();
  app.sync(state);
  return app;
}

// The child: the app on the data directory's store, one message per turn, each turn flushed as
// the host does, then the turn's number reported on `report`.
[[noreturn]] void write_turns(const fs::path& data, int report) {
  auto opened = vesk_ui::persist::open_in(data, nullptr);
  if (!opened) ::_exit(3);
  vesk_ui::state::State state(std::move(*opened));
  ChatApp app = writer_app(state);
  if (!state.flush()) ::_exit(4);
  for (std::uint32_t turn = 0;; ++turn) {
    // A burst: several messages in one turn.
    for (int k = 0; k < 3; ++k) {
      std::string id = "m_turn_" + std::to_string(turn) + "_" + std::to_string(k);
      app.dispatch(state, send_message_action(app.current_channel, id, app.local_identity.id,
                                              1700000000 + turn, "turn " + id, std::nullopt,
                                              std::nullopt, {}));
    }
    app.sync(state);
    if (!state.flush()) ::_exit(5);
    testing::report(report, turn);
  }
}

TEST(AppCrash, KillNineLosesNoEarlierTurn) {
  for (std::uint32_t kill_after : {5u, 40u}) {
    SCOPED_TRACE(kill_after);
    AppDir dir;
    const fs::path data = dir.path() / "data";
    testing::KilledChild child([&](int report) { write_turns(data, report); });
    ASSERT_TRUE(child.started());
    std::uint32_t last = 0;
    bool any = false;
    while (!any || last < kill_after) {
      std::uint32_t turn = 0;
      ASSERT_TRUE(child.read(turn)) << "child ended early";
      last = turn;
      any = true;
    }
    ASSERT_TRUE(WIFSIGNALED(child.kill()));

    auto opened = vesk_ui::persist::open_in(data, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    std::set<std::string> ids;
    for (const auto& c : doc_read_channels(opened->document))
      for (const auto& m : doc_read_messages(opened->document, c.id)) ids.insert(m.id);
    for (std::uint32_t turn = 0; turn <= last; ++turn)
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(ids.contains("m_turn_" + std::to_string(turn) + "_" + std::to_string(k)))
            << "turn " << turn;
  }
}

// One report of the child after a turn: its number and whether a compaction was running.
struct Report {
  std::uint32_t turn;
  std::uint32_t compacting;
};

// The child of the compaction test: a store of some size, compacted every few turns on the
// worker, one message per turn. Message ids carry the run's number.
[[noreturn]] void write_turns_compacting(const fs::path& data, int run, int report) {
  auto opened = vesk_ui::persist::open_in(data, nullptr);
  if (!opened) ::_exit(3);
  vesk_ui::state::State state(std::move(*opened));
  state.store_mut()->set_compact_after(6);
  ChatApp app = writer_app(state);
  if (run == 0) {
    // History enough for a compaction to take a while.
    for (int i = 0; i < 300; ++i) {
      Message m;
      m.author = app.local_identity.id;
      m.ts = 1690000000 + i;
      m.text = std::string(60, 'h');
      doc_insert_message_unchecked(state.document(), app.current_channel,
                                   "m_bulk_" + std::to_string(i), m);
    }
  }
  if (!state.flush()) ::_exit(4);
  for (std::uint32_t turn = 0;; ++turn) {
    std::string id = "m_run_" + std::to_string(run) + "_" + std::to_string(turn);
    app.dispatch(state, send_message_action(app.current_channel, id, app.local_identity.id,
                                            1700000000 + turn, "turn " + id, std::nullopt,
                                            std::nullopt, {}));
    if (!state.flush()) ::_exit(5);
    testing::report(report, Report{turn, state.store()->compaction_running() ? 1u : 0u});
  }
}

TEST(AppCrash, KillNineDuringBackgroundCompactionLosesNoAcknowledgedTurn) {
  AppDir dir;
  const fs::path data = dir.path() / "data";
  std::mt19937 rng(12);
  int kills_while_compacting = 0;
  const int runs = 6;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    testing::KilledChild child([&](int report) { write_turns_compacting(data, run, report); });
    ASSERT_TRUE(child.started());
    // Kill soon after a turn that saw a compaction running, at a random moment of it (or after
    // enough turns, whatever they saw).
    std::uint32_t acknowledged = 0;
    bool any = false, compacting = false;
    const std::uint32_t min_turns = std::uniform_int_distribution<std::uint32_t>(2, 20)(rng);
    for (;;) {
      Report r{};
      ASSERT_TRUE(child.read(r)) << "child ended early";
      acknowledged = r.turn;
      any = true;
      compacting = r.compacting != 0;
      if ((compacting && r.turn >= min_turns) || r.turn >= 200) break;
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    const int status = child.kill();
    // Turns acknowledged while we slept count too.
    Report r{};
    while (child.read(r)) acknowledged = r.turn;
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(any);
    if (compacting) ++kills_while_compacting;

    auto opened = vesk_ui::persist::open_in(data, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    std::set<std::string> ids;
    for (const auto& c : doc_read_channels(opened->document))
      for (const auto& m : doc_read_messages(opened->document, c.id)) ids.insert(m.id);
    EXPECT_TRUE(ids.contains("m_bulk_299"));
    for (int earlier = 0; earlier < run; ++earlier)
      EXPECT_TRUE(ids.contains("m_run_" + std::to_string(earlier) + "_0")) << earlier;
    for (std::uint32_t turn = 0; turn <= acknowledged; ++turn)
      ASSERT_TRUE(ids.contains("m_run_" + std::to_string(run) + "_" + std::to_string(turn)))
          << "turn " << turn << " of " << acknowledged;
  }
  EXPECT_GE(kills_while_compacting, runs / 2);
}

}  // namespace
}  // namespace chat
