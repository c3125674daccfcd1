// Two members replicating over QUIC on loopback, each with its own data directory and document;
// the test thread plays both UI threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "common/temp_dir.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "test_member.hpp"

namespace vesk_ui::replicate {
namespace {

using namespace std::chrono_literals;
using automerge::ROOT;

struct Member : testing::TestMember {
  std::chrono::microseconds budget{6000};
  double drop_rate = 0.0;
  std::function<std::expected<std::vector<std::uint8_t>, std::string>()> saved;
  std::string user;

  Member() : TestMember("replicate-test-") {}
  void start() {
    ReplicatorConfig c = config();
    c.apply_budget = budget;
    c.test_drop_rate = drop_rate;
    c.saved_document = saved;
    c.user = user;
    start_with(std::move(c));
  }
  bool agreed_with(const Member& other) const {
    for (const auto& p : rep->peers())
      if (p.key == other.id.key.public_key()) return p.agreed;
    return false;
  }
};

// Plays both UI threads until `done` holds.
template <class Pred>
bool pump_until(Member& a, Member& b, Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    a.pump();
    b.pump();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void seed(Member& m, const std::string& tag) {
  m.write("workspace", tag);
}

TEST(Replicator, MutualMembersCatchUpBothWaysAndFollowLiveEdits) {
  Member a, b;
  seed(a, "ws");
  // b joins a's history, then both write while apart, the same key included.
  ASSERT_TRUE(b.doc.merge(a.doc));
  a.write("from-a", "1");
  b.write("from-b", "2");
  a.write("both", "a");
  b.write("both", "b");
  a.add(b);
  b.add(a);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until(a, b, [&] { return a.read("from-b") == "2" && b.read("from-a") == "1"; }));
  ASSERT_TRUE(pump_until(a, b, [&] { return a.doc.get_heads() == b.doc.get_heads(); }));
  EXPECT_EQ(a.read("both"), b.read("both"));  // the same winner on both sides

  // Live edits after the catch-up.
  for (int i = 0; i < 5; ++i) {
    a.write("live-a", std::to_string(i));
    b.write("live-b", std::to_string(i));
    ASSERT_TRUE(pump_until(a, b, [&] {
      return b.read("live-a") == std::to_string(i) && a.read("live-b") == std::to_string(i);
    }));
  }

  // One stops; the other writes; on restart everything arrives.
  b.stop();
  a.write("while-apart-1", "x");
  a.write("while-apart-2", "y");
  a.write("while-apart-3", "z");
  b.start();
  ASSERT_TRUE(pump_until(a, b, [&] { return b.read("while-apart-3") == "z"; }));
  EXPECT_EQ(b.read("while-apart-1"), "x");
  EXPECT_EQ(b.read("while-apart-2"), "y");
}

// A member due the whole document gets it as the store holds it, read off the UI thread, and
// then what the store lacks yet; a store that cannot give it falls back to the document.
TEST(Replicator, AMemberDueTheWholeDocumentGetsTheSavedOneAndThenTheRest) {
  struct Row {
    const char* name;
    int held;         // of the 60 changes, how many the joining member has already
    bool store_fails;
  };
  const Row rows[] = {
      {"newcomer", 0, false},
      {"returning member due most of the history", 6, false},
      {"returning member, the store unreadable", 6, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Member a, b;
    seed(a, "ws");
    automerge::Document b_start;
    for (int i = 1; i < 60; ++i) {
      if (i == row.held) {
        ASSERT_TRUE(b_start.merge(a.doc));
      }
      a.write("k" + std::to_string(i), std::string(40, char('a' + i % 26)));
    }
    if (row.held > 0) b.doc = std::move(b_start);
    // The store lags the document by two changes, as it does between saves.
    const auto stored = a.doc.save();
    a.write("after-save-1", "x");
    a.write("after-save-2", "y");
    std::atomic<int> reads{0};
    a.saved = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
      ++reads;
      if (row.store_fails) return std::unexpected("the store is being replaced");
      return stored;
    };
    a.add(b);
    b.add(a);
    a.start();
    b.start();
    ASSERT_TRUE(pump_until(a, b, [&] { return a.doc.get_heads() == b.doc.get_heads(); }));
    EXPECT_EQ(b.read("k59"), a.read("k59"));
    EXPECT_EQ(b.read("after-save-2"), "y");
    EXPECT_TRUE(b.doc.get_missing_deps({}).empty());
    EXPECT_GE(reads.load(), 1);  // twice when the member's first answer crosses it
  }
}

// A member that ends sends its last changes and waits for them to be taken before its endpoint
// closes; the other takes them in although the connection is gone by then. A lossy path and a
// change larger than one packet make the wait matter.
TEST(Replicator, TheLastChangesOfAMemberThatEndsArrive) {
  Member a, b;
  seed(a, "ws");
  ASSERT_TRUE(b.doc.merge(a.doc));
  a.add(b);
  b.add(a);
  a.drop_rate = 0.2;
  a.start();
  b.start();
  ASSERT_TRUE(pump_until(a, b, [&] { return a.agreed_with(b) && b.agreed_with(a); }, 30s));
  ASSERT_TRUE(pump_until(a, b, [&] { return a.doc.get_heads() == b.doc.get_heads(); }, 30s));
  const std::string last(64 * 1024, 'z');
  a.write("status", "offline");
  a.write("last", last);
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    a.rep->send_final_changes(a.doc, 30s);
    a.stop();
    ended = true;
  });
  // b's UI thread goes on as usual while a ends; a is not pumped any more.
  while (!ended) {
    b.pump();
    std::this_thread::sleep_for(5ms);
  }
  ending.join();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (b.read("last") != last && std::chrono::steady_clock::now() < end) {
    b.pump();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(b.read("status"), "offline");
  EXPECT_EQ(b.read("last"), last);
}

// A relayed address lasts as long as the program holding it: the record of a member takes the
// relay entries the member gives of itself and keeps the direct entries it was given.
TEST(Replicator, AMembersRecordTakesTheRelayEntriesItGives) {
  const auto key = p2p::SecretKey::generate()->public_key();
  const p2p::TransportAddr direct = p2p::IpAddr{*p2p::SocketAddr::parse("198.51.100.7:4000")};
  const p2p::TransportAddr other_direct = p2p::IpAddr{*p2p::SocketAddr::parse("10.0.0.9:4000")};
  const p2p::TransportAddr old_relay = p2p::RelayAddr{"turn:192.0.2.1:3478?relayed=192.0.2.1:50000"};
  const p2p::TransportAddr new_relay = p2p::RelayAddr{"turn:192.0.2.1:3478?relayed=192.0.2.1:50123"};
  struct Case {
    const char* name;
    std::vector<p2p::TransportAddr> recorded, told, expected;
  };
  const Case cases[] = {
      {"a new relayed address replaces the old", {direct, old_relay}, {other_direct, new_relay},
       {direct, new_relay}},
      {"no relay any more", {direct, old_relay}, {other_direct}, {direct}},
      {"a relay entry where there was none", {direct}, {new_relay}, {direct, new_relay}},
      {"the same relay entry twice is kept once", {old_relay}, {old_relay, old_relay}, {old_relay}},
  };
  for (const auto& c : cases) {
    auto out = refresh_relay_entries({key, c.recorded}, {key, c.told});
    EXPECT_EQ(out, (p2p::EndpointAddr{key, c.expected})) << c.name;
  }
}

// Each side's hello says where it is now; a stale relay entry in the record goes.
TEST(Replicator, MembersRecordWhatEachOtherSaysOfThemselves) {
  Member a, b;
  seed(a, "ws");
  auto stale = b.addr();
  stale.addrs.push_back(p2p::RelayAddr{"turn:192.0.2.1:3478?relayed=192.0.2.1:50000"});
  ASSERT_TRUE(add_member(a.dir.path(), stale));
  b.add(a);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until(a, b, [&] { return b.read("workspace") == "ws"; }));
  ASSERT_TRUE(pump_until(a, b, [&] {
    auto members = load_members(a.dir.path());
    return members && members->size() == 1 && members->at(0).addr == b.addr();
  }, 5s));
}

TEST(Replicator, ALargeBatchGoesInOverSeveralTurnsWhileLocalEditsGoOut) {
  Member a, b;
  seed(a, "ws");
  ASSERT_TRUE(b.doc.merge(a.doc));
  for (int i = 0; i < 300; ++i) a.write("k" + std::to_string(i), "v");
  b.budget = std::chrono::microseconds(0);  // one step of changes per turn
  a.add(b);
  b.add(a);
  a.start();
  b.start();
  // b's turns: each applies part of the batch, and b keeps writing between them.
  int partial_turns = 0, edits = 0;
  ASSERT_TRUE(pump_until(a, b, [&] {
    const auto n = b.doc.change_count();
    if (n > 1 && b.read("k299").empty()) {
      ++partial_turns;
      b.write("typed-" + std::to_string(edits++), "while it came in");
    }
    return !b.read("k299").empty();
  }));
  EXPECT_GT(partial_turns, 3) << "the batch went in at once";
  ASSERT_TRUE(pump_until(a, b, [&] { return a.doc.get_heads() == b.doc.get_heads(); }));
  for (int i = 0; i < edits; ++i) EXPECT_EQ(a.read("typed-" + std::to_string(i)), "while it came in");
  for (int i = 0; i < 300; ++i) ASSERT_EQ(b.read("k" + std::to_string(i)), "v") << i;
}

TEST(Replicator, AMemberThatDidNotAddTheOtherIsRefusedUntilItDoes) {
  Member a, b;
  seed(a, "ws");
  a.add(b);  // only a lists b
  a.start();
  b.start();
  EXPECT_FALSE(pump_until(a, b, [&] { return b.read("workspace") == "ws"; }, 1500ms));
  EXPECT_FALSE(a.agreed_with(b));
  // Once b adds a, b's running program notices the file and the two sync.
  b.add(a);
  ASSERT_TRUE(pump_until(a, b, [&] { return b.read("workspace") == "ws"; }, 5s));
}

TEST(Replicator, UnrelatedHistoriesAreRefusedAndNeitherDocumentChanges) {
  Member a, b;
  seed(a, "ws-a");
  seed(b, "ws-b");
  const auto heads_a = a.doc.get_heads(), heads_b = b.doc.get_heads();
  a.add(b);
  b.add(a);
  a.start();
  b.start();
  auto refused = [](Member& m) {
    for (const auto& p : m.rep->peers())
      if (!p.refused.empty()) return true;
    return false;
  };
  ASSERT_TRUE(pump_until(a, b, [&] { return refused(a) && refused(b); }));
  // A while longer: nothing leaks through on a redial either.
  pump_until(a, b, [] { return false; }, 600ms);
  EXPECT_EQ(a.doc.get_heads(), heads_a);
  EXPECT_EQ(b.doc.get_heads(), heads_b);
  EXPECT_EQ(a.read("workspace"), "ws-a");
  EXPECT_EQ(b.read("workspace"), "ws-b");
  b.stop();  // the status file carries the reason for --peers
  auto status = load_status(b.dir.path());
  EXPECT_NE(status[a.id.key.public_key()].note.find("shares no history"), std::string::npos);
}

// An endpoint under a new key that `m` lists as a member (before `m` starts), to dial it with a
// handler of the test's own.
std::unique_ptr<p2p::Endpoint> listed_stranger(const Member& m) {
  auto key = p2p::SecretKey::generate();
  if (!key || !add_member(m.dir.path(), p2p::EndpointAddr{key->public_key(), {}})) return nullptr;
  p2p::EndpointConfig cfg;
  cfg.secret_key = *key;
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  return ep ? std::move(*ep) : nullptr;
}

// A peer that speaks something else on the sync protocol: it opens a stream and writes garbage.
class GarbageSender : public p2p::ConnectionHandler {
 public:
  explicit GarbageSender(std::vector<uint8_t> bytes, std::atomic<bool>* closed)
      : bytes_(std::move(bytes)), closed_(closed) {}
  void on_ready(p2p::Connection& c) override {
    auto s = c.open_uni();
    if (s) c.write(*s, bytes_);
  }
  void on_closed(p2p::Connection&, const p2p::CloseInfo&) override { *closed_ = true; }

 private:
  std::vector<uint8_t> bytes_;
  std::atomic<bool>* closed_;
};

TEST(Replicator, APeerSendingGarbageIsDisconnectedAndTheDocumentUntouched) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  Hello empty_hello;
  auto hello = encode_frame(FrameKind::Hello, encode_hello(empty_hello));
  auto bad_sync = hello;
  auto sync = encode_frame(FrameKind::Sync, std::vector<uint8_t>{1, 2, 3});
  bad_sync.insert(bad_sync.end(), sync.begin(), sync.end());
  const Case cases[] = {
      {"not frames", {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0}},
      {"sync before hello", encode_frame(FrameKind::Sync, std::vector<uint8_t>{0, 0, 0, 0})},
      {"malformed sync", bad_sync},
      {"oversized", {0xff, 0xff, 0xff, 0x7f, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member a;
    seed(a, "ws");
    const auto heads = a.doc.get_heads();
    auto ep = listed_stranger(a);
    ASSERT_TRUE(ep);
    a.start();
    std::atomic<bool> closed{false};
    ep->dial(a.addr(), kSyncAlpn, std::make_unique<GarbageSender>(c.bytes, &closed));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < end) {
      a.pump();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(a.doc.get_heads(), heads);
  }
}

// A program that speaks only the first protocol: it offers that alone, sends the first hello and
// keeps the first frame it is sent.
class FirstProtocolProgram : public p2p::ConnectionHandler {
 public:
  void on_ready(p2p::Connection& c) override {
    auto s = c.open_uni();
    if (s) c.write(*s, encode_frame(FrameKind::Hello, encode_hello(Hello{})));
  }
  void on_readable(p2p::Connection& c, p2p::StreamId s) override {
    std::uint8_t buf[4096];
    for (std::size_t n; (n = c.read(s, buf)) > 0;) reader_.feed(std::span(buf, n));
    if (auto f = reader_.next(); f && *f && !first) {
      std::lock_guard lock(m);
      first = std::move(**f);
    }
  }
  void on_closed(p2p::Connection&, const p2p::CloseInfo&) override { closed = true; }

  std::mutex m;
  std::optional<Frame> first;  // under m
  std::atomic<bool> closed{false};

 private:
  FrameReader reader_;
};

// Each member learns which workspace user runs the other (for --peers), kept across restarts;
// a program that knows only the first protocol is answered in that one and never sent the user.
TEST(Replicator, MembersSayWhoRunsThemAndTheFirstProtocolIsStillSpoken) {
  Member a, b;
  a.user = "u_ada lovelace";
  b.user = "u_josé";
  seed(a, "ws");
  ASSERT_TRUE(b.doc.merge(a.doc));
  a.add(b);
  b.add(a);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until(a, b, [&] { return a.agreed_with(b) && b.agreed_with(a); }));
  a.stop();
  b.stop();
  EXPECT_EQ(load_status(a.dir.path())[b.id.key.public_key()].user, "u_josé");
  EXPECT_EQ(load_status(b.dir.path())[a.id.key.public_key()].user, "u_ada lovelace");
  // A start keeps what the last run learnt until the member says otherwise.
  a.start();
  a.stop();
  EXPECT_EQ(load_status(a.dir.path())[b.id.key.public_key()].user, "u_josé");

  auto ep = listed_stranger(a);
  ASSERT_TRUE(ep);
  a.start();
  auto handler = std::make_unique<FirstProtocolProgram>();
  auto* old = handler.get();
  ep->dial(a.addr(), kSyncAlpn, std::move(handler));
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto answered = [&] {
    std::lock_guard lock(old->m);
    return old->first.has_value();
  };
  while (!answered() && !old->closed && std::chrono::steady_clock::now() < end) {
    a.pump();
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(old->m);
  ASSERT_TRUE(old->first);
  ASSERT_EQ(old->first->kind, FrameKind::Hello);
  ASSERT_FALSE(old->first->payload.empty());
  EXPECT_EQ(old->first->payload[0], kHelloVersion);
  auto hello = decode_hello(old->first->payload);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->roots, a.doc.roots());
  EXPECT_FALSE(old->closed);
}

}  // namespace
}  // namespace vesk_ui::replicate
