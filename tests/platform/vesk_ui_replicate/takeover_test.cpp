// A member that comes back is taken in at once: its new link takes over from the one its killed
// program left behind (which the other side would otherwise hold until it times out), whether it
// restarts or retries a join that was cut off.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/killed_child.hpp"
#include "common/temp_dir.hpp"
#include "vesk_ui/replicate/commands.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/persist.hpp"

namespace vesk_ui::replicate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using automerge::ROOT;

struct Dir {
  chat::testing::TempDir dir{"takeover-test-"};
  HostIdentity id = *load_or_create_host_identity(dir.path());
  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
};

// Two members where the one that comes back has the higher key: of two links made together both
// keep the one the lower key dialled, so the link it leaves behind is the other's, and a new one
// it dials is the kind that used to be refused as a duplicate.
std::pair<std::unique_ptr<Dir>, std::unique_ptr<Dir>> stayer_and_returner() {
  while (true) {
    auto a = std::make_unique<Dir>(), b = std::make_unique<Dir>();
    if (a->id.key.public_key() < b->id.key.public_key()) return {std::move(a), std::move(b)};
  }
}

std::unique_ptr<Replicator> start(const Dir& d) {
  ReplicatorConfig c;
  c.data_dir = d.dir.path();
  c.identity = d.id;
  c.watch_interval = 50ms;
  c.backoff_first = 100ms;
  c.backoff_max = 400ms;
  auto r = Replicator::start(std::move(c));
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : nullptr;
}

bool agreed(const Replicator& rep, const Dir& other) {
  for (const auto& p : rep.peers())
    if (p.key == other.id.key.public_key()) return p.agreed;
  return false;
}

bool has(const automerge::Document& doc, const std::string& key) {
  return doc.get(ROOT, key).has_value();
}

TEST(Takeover, AMemberKilledAndRestartedAtOnceIsSyncedWithinSeconds) {
  auto [stayer, returner] = stayer_and_returner();
  ASSERT_TRUE(add_member(stayer->dir.path(), returner->addr()));
  ASSERT_TRUE(add_member(returner->dir.path(), stayer->addr()));
  automerge::Document seed;
  ASSERT_TRUE(seed.put(ROOT, "workspace", "ws"));
  seed.commit();

  // The returner's first run, in a child process so that it can be killed; it reports once it
  // is syncing with the stayer.
  chat::testing::KilledChild child([&, &returner = *returner, &stayer = *stayer](int report) {
    automerge::Document doc = *automerge::Document::load(seed.save());
    auto rep = start(returner);
    bool told = false;
    while (true) {
      rep->apply_received(doc);
      rep->send_changes(doc);
      if (!told && agreed(*rep, stayer)) {
        chat::testing::report(report, 1);
        told = true;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(child.started());
  automerge::Document doc = *automerge::Document::load(seed.save());
  auto rep = start(*stayer);
  std::atomic<bool> stop{false};
  std::thread turns([&] {
    while (!stop) {
      rep->apply_received(doc);
      rep->send_changes(doc);
      std::this_thread::sleep_for(5ms);
    }
  });
  int synced = 0;
  const bool was_synced = child.read(synced);
  stop = true;
  turns.join();
  ASSERT_TRUE(was_synced);
  child.kill();

  const auto restarted = Clock::now();
  automerge::Document again = *automerge::Document::load(seed.save());
  ASSERT_TRUE(again.put(ROOT, "after-restart", "1"));
  again.commit();
  auto back = start(*returner);
  while (!has(doc, "after-restart") && Clock::now() - restarted < 20s) {
    for (auto [r, d] : {std::pair{rep.get(), &doc}, std::pair{back.get(), &again}}) {
      r->apply_received(*d);
      r->send_changes(*d);
    }
    std::this_thread::sleep_for(5ms);
  }
  const bool arrived = has(doc, "after-restart");
  const auto took = Clock::now() - restarted;
  std::cout << "[ figures ] restarted at once: its change reached the member after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_TRUE(arrived);
  // The dead link was not waited for (it would have lasted its idle timeout, 30 s).
  EXPECT_LT(took, 15s);
}

TEST(Takeover, AJoinCutOffHalfwayAndRetriedAtOnceJoinsWithoutARefusal) {
  auto [host, joiner] = stayer_and_returner();
  ASSERT_TRUE(add_member(host->dir.path(), joiner->addr()));
  chat::testing::TempDir flags{"takeover-flags-"};
  const fs::path go = flags.path() / "go";
  // The first join, in a child process started before any thread runs here; it waits for the
  // word and is killed once its link is up, before it has taken anything in.
  chat::testing::KilledChild child([&, &joiner = *joiner, &host = *host](int) {
    while (!fs::exists(go)) std::this_thread::sleep_for(5ms);
    state::State state(*persist::open_in(joiner.dir.path(), nullptr));
    std::ostringstream out, err;
    const CommandIo io{"chat", out, err};
    join_workspace(joiner.dir.path(), host.addr(), state, io, 60s);
    ::_exit(0);
  });
  ASSERT_TRUE(child.started());

  automerge::Document doc;
  ASSERT_TRUE(doc.put(ROOT, "workspace", "ours"));
  doc.commit();
  auto rep = start(*host);
  std::ofstream(go) << "go";
  // The host's turns stand still meanwhile: its hello is not sent, so the joiner takes nothing.
  // The join is cut off a while after its link came up.
  const auto end = Clock::now() + 20s;
  while (rep->endpoint_stats().accepted == 0 && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_GT(rep->endpoint_stats().accepted, 0u);
  std::this_thread::sleep_for(2500ms);
  child.kill();

  std::atomic<bool> stop{false};
  std::thread turns([&] {
    while (!stop) {
      rep->apply_received(doc);
      rep->send_changes(doc);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto retried = Clock::now();
  state::State state(*persist::open_in(joiner->dir.path(), nullptr));
  ASSERT_EQ(state.document().change_count(), 0u) << "the first join had taken something in";
  std::ostringstream out, err;
  const CommandIo io{"chat", out, err};
  const int rc = join_workspace(joiner->dir.path(), host->addr(), state, io, 20s);
  const auto took = Clock::now() - retried;
  stop = true;
  turns.join();
  std::cout << "[ figures ] join retried at once: joined after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(rc, 0) << err.str();
  EXPECT_EQ(err.str().find("has not added you"), std::string::npos) << err.str();
  EXPECT_TRUE(has(state.document(), "workspace"));
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace vesk_ui::replicate
