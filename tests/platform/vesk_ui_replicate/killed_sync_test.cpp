// SIGKILL of either member in the middle of a sync: both stores still load, and after a restart
// the two converge with nothing lost that either side had saved.
#include <gtest/gtest.h>

#include <thread>

#include "common/killed_child.hpp"
#include "common/temp_dir.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::replicate {
namespace {

using namespace std::chrono_literals;
using automerge::ROOT;

struct Side {
  chat::testing::TempDir dir{"replicate-kill-"};
  HostIdentity id = *load_or_create_host_identity(dir.path());
  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
};

// A running member over its store: the host's turn in small (apply, flush, send).
struct Running {
  state::State state;
  std::unique_ptr<Replicator> rep;
  explicit Running(const Side& side) : state(*persist::open_in(side.dir.path(), nullptr)) {
    ReplicatorConfig c;
    c.data_dir = side.dir.path();
    c.identity = side.id;
    c.watch_interval = 50ms;
    c.backoff_first = 100ms;
    c.backoff_max = 400ms;
    rep = std::move(*Replicator::start(std::move(c)));
  }
  void turn() {
    ASSERT_TRUE(apply_and_save(*rep, state));
    ASSERT_TRUE(state.flush());  // the turn's own changes
    rep->send_changes(state.document());
  }
  std::size_t keys() { return state.document().keys(ROOT).size(); }
};

void write_keys(state::State& s, int from, int to) {
  for (int i = from; i < to; ++i) {
    (void)s.document().put(ROOT, "k" + std::to_string(i), std::string(200, 'x'));
    s.document().commit();
  }
}

struct Case {
  const char* name;
  bool victim_sends;  // the killed member holds the changes; else it is receiving them
};

class KilledMidSync : public ::testing::TestWithParam<Case> {};

TEST_P(KilledMidSync, BothStoresLoadAndConvergeAfterRestart) {
  const bool victim_sends = GetParam().victim_sends;
  Side survivor, victim;
  ASSERT_TRUE(add_member(survivor.dir.path(), victim.addr()));
  ASSERT_TRUE(add_member(victim.dir.path(), survivor.addr()));
  constexpr int kChanges = 1500;
  {
    // One history to start from; the side that sends writes its changes before the other runs.
    state::State s(*persist::open_in(survivor.dir.path(), nullptr));
    (void)s.document().put(ROOT, "workspace", "ws");
    if (!victim_sends) write_keys(s, 0, kChanges);
    ASSERT_TRUE(s.flush_and_compact());
    state::State v(*persist::open_in(victim.dir.path(), nullptr));
    automerge::Document seed = *automerge::Document::load(s.document().save());
    if (victim_sends) {
      (void)v.document().merge(seed);
      write_keys(v, 0, kChanges);
    }
    ASSERT_TRUE(v.flush_and_compact());
  }

  // The victim reports how many keys its store holds after each saved turn.
  chat::testing::KilledChild child([&](int report) {
    Running r(victim);
    for (;;) {
      r.turn();
      chat::testing::report(report, r.keys());
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(child.started());
  std::size_t last_report = 0;
  {
    Running s(survivor);
    // Killed as soon as the transfer is under way: the receiver has some but not all.
    const auto end = std::chrono::steady_clock::now() + 20s;
    bool midway = false;
    while (!midway && std::chrono::steady_clock::now() < end) {
      s.turn();
      if (victim_sends) {
        midway = s.keys() > 1;
      } else {
        std::size_t n = 0;
        if (child.read(n)) last_report = n;
        midway = last_report > 1;
      }
    }
    child.kill();
    ASSERT_TRUE(midway) << "the sync never started";
  }

  // Both stores load after the kill, the killed one with at least what it reported saved.
  Running v(victim);
  EXPECT_GE(v.keys(), last_report);
  Running s(survivor);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end &&
         !(v.keys() == kChanges + 1 && s.keys() == kChanges + 1 &&
           v.state.document().get_heads() == s.state.document().get_heads())) {
    v.turn();
    s.turn();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(v.keys(), std::size_t(kChanges + 1));
  EXPECT_EQ(s.keys(), std::size_t(kChanges + 1));
  EXPECT_EQ(v.state.document().get_heads(), s.state.document().get_heads());
}

INSTANTIATE_TEST_SUITE_P(Either, KilledMidSync,
                         ::testing::Values(Case{"sender", true}, Case{"receiver", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_ui::replicate
