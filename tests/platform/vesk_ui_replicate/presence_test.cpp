// Who is live, as the links tell it: three members A, B and C, where C is linked to B only. C's
// program ends in order, is killed, or loses its network (stopped, so that it neither sends nor
// answers); A and B stop counting it as live within the limit and count it again soon after it
// is back, and neither A nor B writes anything into the document for it.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/killed_child.hpp"
#include "common/temp_dir.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/presence.hpp"
#include "vesk_ui/replicate/replicator.hpp"

namespace vesk_ui::replicate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Users = std::set<std::string>;

constexpr auto kInterval = 100ms;
constexpr auto kLimit = 1500ms;

struct Side {
  chat::testing::TempDir dir{"presence-test-"};
  HostIdentity id = *load_or_create_host_identity(dir.path());
  std::string user;
  automerge::Document doc;
  std::unique_ptr<Replicator> rep;

  explicit Side(std::string u) : user(std::move(u)) {}
  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
  void link(const Side& other) { ASSERT_TRUE(add_member(dir.path(), other.addr())); }
  void start() {
    ReplicatorConfig c;
    c.data_dir = dir.path();
    c.identity = id;
    c.user = user;
    c.watch_interval = 20ms;
    c.backoff_first = 50ms;
    c.backoff_max = 200ms;
    c.presence_interval = kInterval;
    c.presence_limit = kLimit;
    auto r = Replicator::start(std::move(c));
    ASSERT_TRUE(r) << r.error();
    rep = std::move(*r);
  }
  void pump() {
    rep->apply_received(doc);
    rep->send_changes(doc);
  }
  Users live() const { return rep->live_users().value_or(Users{"(no members)"}); }
};

// C's program in a child process, until it is killed, stopped or told to end (SIGTERM: an
// orderly end, its endpoint closed and its members told). When it comes back it runs in this
// process, so that nothing forks once threads run here.
volatile std::sig_atomic_t g_end = 0;

std::unique_ptr<chat::testing::KilledChild> run_child(Side& c) {
  return std::make_unique<chat::testing::KilledChild>([&c](int report) {
    std::signal(SIGTERM, [](int) { g_end = 1; });
    c.start();
    chat::testing::report(report, 1);
    while (!g_end) {
      c.pump();
      std::this_thread::sleep_for(5ms);
    }
    c.rep.reset();
    ::_exit(0);
  });
}

enum class Ending { Orderly, Killed, NetworkLost };

struct Case {
  const char* name;
  Ending ending;
};

class PresenceOfThree : public ::testing::TestWithParam<Case> {};

TEST_P(PresenceOfThree, AAndBSeeCGoAndComeBackWithoutWritingForIt) {
  Side a("u_a"), b("u_b"), c("u_c");
  ASSERT_TRUE(a.doc.put(automerge::ROOT, "workspace", "ws"));
  a.doc.commit();
  ASSERT_TRUE(b.doc.merge(a.doc));
  ASSERT_TRUE(c.doc.merge(a.doc));
  a.link(b);
  b.link(a);
  b.link(c);
  c.link(b);
  // Forked before this process runs any thread of its own.
  auto child = run_child(c);
  ASSERT_TRUE(child->started());
  int started = 0;
  ASSERT_TRUE(child->read(started));
  a.start();
  b.start();

  auto pump_until = [&](auto done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      a.pump();
      b.pump();
      if (c.rep) c.pump();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  const Users everyone_for_a{"u_b", "u_c"}, everyone_for_b{"u_a", "u_c"};
  ASSERT_TRUE(pump_until(
      [&] { return a.live() == everyone_for_a && b.live() == everyone_for_b; }, 45s))
      << "A: " << a.live().size() << " B: " << b.live().size();
  const auto heads_a = a.doc.get_heads(), heads_b = b.doc.get_heads();

  const auto ended = Clock::now();
  switch (GetParam().ending) {
    case Ending::Orderly:
      child->signal(SIGTERM);  // reaped at the end
      break;
    case Ending::Killed:
      child->kill();
      break;
    case Ending::NetworkLost:
      child->signal(SIGSTOP);
      break;
  }
  auto listed = [](const Users& users) {
    std::string out;
    for (const auto& u : users) out += u + " ";
    return out;
  };
  ASSERT_TRUE(pump_until(
      [&] { return a.live() == Users{"u_b"} && b.live() == Users{"u_a"}; }, 20s))
      << "A: " << listed(a.live()) << "B: " << listed(b.live());
  const auto gone_after = Clock::now() - ended;

  const auto back = Clock::now();
  if (GetParam().ending == Ending::NetworkLost) {
    child->signal(SIGCONT);
  } else {
    c.start();  // started again at once, here this time
  }
  ASSERT_TRUE(pump_until(
      [&] { return a.live() == everyone_for_a && b.live() == everyone_for_b; }, 45s))
      << "A: " << listed(a.live()) << "B: " << listed(b.live()) << "B-C link: "
      << std::ranges::count_if(b.rep->peers(), [&](const Replicator::PeerState& p) {
           return p.key == c.id.key.public_key() && p.agreed;
         });
  const auto back_after = Clock::now() - back;
  std::cout << "[ figures ] " << GetParam().name << ": gone for A and B after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gone_after).count()
            << " ms, back after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()
            << " ms (limit " << kLimit.count() << " ms)\n";

  // Neither wrote anything: presence never goes into the document.
  EXPECT_EQ(a.doc.get_heads(), heads_a);
  EXPECT_EQ(b.doc.get_heads(), heads_b);
  child->kill();
}

INSTANTIATE_TEST_SUITE_P(Endings, PresenceOfThree,
                         ::testing::Values(Case{"orderly", Ending::Orderly},
                                           Case{"killed", Ending::Killed},
                                           Case{"network_lost", Ending::NetworkLost}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user's word is news only while its own program counts up: what members pass around among
// themselves, however fast they echo it, never keeps a user alive. A program that ran again is
// news at once, and a late echo of its earlier run is not.
TEST(Presence, OnlyTheUsersOwnProgramKeepsItAlive) {
  auto t = Clock::now();
  const Presence::Config cfg{100ms, 1000ms};
  Presence a("u_a", cfg), b("u_b", cfg);
  a.link_up(1, p2p::SecretKey::generate()->public_key(), "u_b", true, t);
  b.link_up(1, p2p::SecretKey::generate()->public_key(), "u_a", true, t);
  b.link_up(2, p2p::SecretKey::generate()->public_key(), "u_c", true, t);
  b.heard(2, std::vector<PresenceEntry>{{"u_c", 7, 1}}, t);
  auto exchange = [&] {
    a.heard(1, *decode_presence(b.due(t, true)->sends.at(0).second), t);
    b.heard(1, *decode_presence(a.due(t, true)->sends.at(0).second), t);
  };
  exchange();
  EXPECT_EQ(a.live_users(t), (Users{"u_b", "u_c"}));
  // C falls silent (its link stays up, as a dead one does until it times out); A and B go on
  // telling each other of it every few milliseconds.
  for (int i = 0; i < 150; ++i) {
    t += 10ms;
    exchange();
  }
  EXPECT_EQ(a.live_users(t), Users{"u_b"});
  EXPECT_EQ(b.live_users(t), Users{"u_a"});
  // C runs again: news at once; then the old run's word comes round again and is not.
  b.heard(2, std::vector<PresenceEntry>{{"u_c", 9, 1}}, t);
  EXPECT_EQ(b.live_users(t), (Users{"u_a", "u_c"}));
  t += 1100ms;
  exchange();
  b.heard(2, std::vector<PresenceEntry>{{"u_c", 7, 50}}, t);
  EXPECT_EQ(b.live_users(t), Users{"u_a"});
}

// A program whose revision has no presence counts for as long as its link is up; one whose
// revision has it is judged by its silence.
TEST(Presence, AProgramTooOldForPresenceCountsWhileItsLinkIsUp) {
  const auto t0 = Clock::now();
  Presence p("u_a", {100ms, 1000ms});
  p.link_up(1, p2p::SecretKey::generate()->public_key(), "u_old", false, t0);
  p.link_up(2, p2p::SecretKey::generate()->public_key(), "u_new", true, t0);
  p.heard(2, std::vector<PresenceEntry>{{"u_new", 3, 1}}, t0);
  EXPECT_EQ(p.live_users(t0 + 500ms), (Users{"u_new", "u_old"}));
  EXPECT_EQ(p.live_users(t0 + 5s), Users{"u_old"});
  EXPECT_EQ(p.live_keys(t0 + 5s).size(), 1u);
  p.link_down(1);
  EXPECT_EQ(p.live_users(t0 + 5s), Users{});
}

TEST(Presence, FramesRoundTripAndMalformedOnesAreRefused) {
  const std::vector<PresenceEntry> entries{{"u_a", 1, 0}, {"u_ü", ~0ull, 4000}};
  EXPECT_EQ(*decode_presence(encode_presence(entries)), entries);
  auto bytes = encode_presence(entries);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(decode_presence(std::span(bytes).first(cut))) << cut;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_presence(longer));
  EXPECT_FALSE(decode_presence(encode_presence(std::vector<PresenceEntry>{{"u\n", 1, 0}})));
}

}  // namespace
}  // namespace vesk_ui::replicate
