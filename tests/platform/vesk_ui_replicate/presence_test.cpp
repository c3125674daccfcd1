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
      [&] { return a.live() == everyone_for_a && b.live() == everyone_for_b; }, 20s))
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
  ASSERT_TRUE(pump_until(
      [&] { return a.live() == Users{"u_b"} && b.live() == Users{"u_a"}; }, 20s));
  const auto gone_after = Clock::now() - ended;

  const auto back = Clock::now();
  if (GetParam().ending == Ending::NetworkLost) {
    child->signal(SIGCONT);
  } else {
    c.start();  // started again at once, here this time
  }
  ASSERT_TRUE(pump_until(
      [&] { return a.live() == everyone_for_a && b.live() == everyone_for_b; }, 20s));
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

// What a link says travels on with its age; a word passed around a ring never grows younger,
// so it runs out however the members echo it.
TEST(Presence, AgesOnlyGrowAsTheWordIsPassedOn) {
  const auto t0 = Clock::now();
  const Presence::Config cfg{100ms, 1000ms};
  Presence a("u_a", cfg), b("u_b", cfg);
  const p2p::PublicKey ka = p2p::SecretKey::generate()->public_key();
  const p2p::PublicKey kb = p2p::SecretKey::generate()->public_key();
  a.link_up(1, kb, "u_b", true, t0);
  b.link_up(1, ka, "u_a", true, t0);
  // B heard of C 300 ms ago from a link now gone; A and B keep telling each other.
  b.heard(1, std::vector<PresenceEntry>{{"u_a", 0}, {"u_c", 300}}, t0);
  auto t = t0;
  for (int i = 0; i < 20; ++i) {
    t += 100ms;
    auto to_a = b.due(t, true);
    ASSERT_TRUE(to_a);
    a.heard(1, *decode_presence(to_a->payload), t);
    auto to_b = a.due(t, true);
    b.heard(1, *decode_presence(to_b->payload), t);
  }
  // 2.3 s after C was last seen: neither counts it, though both keep hearing of each other.
  EXPECT_EQ(a.live_users(t), Users{"u_b"});
  EXPECT_EQ(b.live_users(t), Users{"u_a"});
}

// A program from before presence never sends it: it counts for as long as its link is up. One
// that sent it once is judged by its silence from then on.
TEST(Presence, AProgramThatNeverSendsPresenceCountsWhileItsLinkIsUp) {
  const auto t0 = Clock::now();
  Presence p("u_a", {100ms, 1000ms});
  p.link_up(1, p2p::SecretKey::generate()->public_key(), "u_old", true, t0);
  p.link_up(2, p2p::SecretKey::generate()->public_key(), "u_new", true, t0);
  p.heard(2, std::vector<PresenceEntry>{{"u_new", 0}}, t0);
  EXPECT_EQ(p.live_users(t0 + 500ms), (Users{"u_new", "u_old"}));
  EXPECT_EQ(p.live_users(t0 + 5s), Users{"u_old"});
  EXPECT_EQ(p.live_keys(t0 + 5s).size(), 1u);
  p.link_down(1);
  EXPECT_EQ(p.live_users(t0 + 5s), Users{});
}

TEST(Presence, FramesRoundTripAndMalformedOnesAreRefused) {
  const std::vector<PresenceEntry> entries{{"u_a", 0}, {"u_ü", 4000}};
  EXPECT_EQ(*decode_presence(encode_presence(entries)), entries);
  auto bytes = encode_presence(entries);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(decode_presence(std::span(bytes).first(cut))) << cut;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_presence(longer));
  EXPECT_FALSE(decode_presence(encode_presence(std::vector<PresenceEntry>{{"u\n", 0}})));
}

}  // namespace
}  // namespace vesk_ui::replicate
