// What peers can make the accepting side of an endpoint hold: connection counts, keys, streams
// and connections that never open a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/watched.hpp"
#include "p2p/endpoint.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlpn = "limits/1";

// Counts what the handlers of one side saw; shared with the loop thread.
struct Tally : chat::testing::Watched<Tally> {
  int ready = 0;
  int closed = 0;
  std::vector<CloseInfo::Reason> reasons;
  std::vector<std::weak_ptr<Connection>> conns;
};

// Counts, reads whatever arrives, and optionally opens one stream and writes `bytes` on it.
class Counting : public ConnectionHandler {
 public:
  explicit Counting(std::shared_ptr<Tally> tally, bool open_stream = false, size_t bytes = 0)
      : tally_(std::move(tally)), open_(open_stream), bytes_(bytes) {}
  void on_ready(Connection& c) override {
    if (open_) {
      auto s = c.open_uni();
      if (s && bytes_) c.write(*s, std::vector<uint8_t>(bytes_, 0x42));
    }
    tally_->update([&](Tally& t) {
      ++t.ready;
      t.conns.push_back(c.weak());
    });
  }
  void on_readable(Connection& c, StreamId s) override {
    uint8_t buf[4096];
    while (c.read(s, buf) > 0) {
    }
  }
  void on_closed(Connection&, const CloseInfo& info) override {
    tally_->update([&](Tally& t) {
      ++t.closed;
      t.reasons.push_back(info.reason);
    });
  }

 private:
  std::shared_ptr<Tally> tally_;
  bool open_;
  size_t bytes_;
};

struct Server {
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::unique_ptr<Endpoint> ep;
  explicit Server(EndpointConfig cfg) {
    auto t = tally;
    cfg.router.accept(kAlpn, [t](Connection&) { return std::make_unique<Counting>(t); });
    ep = *Endpoint::bind(std::move(cfg));
  }
  EndpointAddr addr() const { return {ep->key(), {IpAddr{SocketAddr::loopback_v4(ep->port())}}}; }
};

std::unique_ptr<Endpoint> dialer() {
  EndpointConfig cfg;
  cfg.handshake_timeout = 1500ms;
  return *Endpoint::bind(std::move(cfg));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(AcceptLimitsTest, ConnectionsBeyondTheLimitLeaveNothingBehind) {
  EndpointConfig cfg;
  cfg.max_accepted = 5;
  cfg.max_accepted_per_key = 100;
  Server server(cfg);
  auto client = dialer();
  auto tally = std::make_shared<Tally>();
  for (int i = 0; i < 12; ++i)
    client->dial(server.addr(), kAlpn, std::make_unique<Counting>(tally, true));
  // Seven attempts find the door shut and fail at their handshake timeout.
  ASSERT_TRUE(tally->wait([](Tally& t) { return t.ready + t.closed == 12; }));
  EXPECT_EQ(tally->ready, 5);
  EXPECT_EQ(server.ep->stats().accepted, 5u);
  EXPECT_GT(server.ep->stats().refused_full, 0u);
  // Once they are gone the endpoint holds nothing and takes new connections again.
  client.reset();
  EXPECT_TRUE(eventually([&] { return server.ep->stats().connections == 0; }));
  auto again = dialer();
  auto fresh = std::make_shared<Tally>();
  again->dial(server.addr(), kAlpn, std::make_unique<Counting>(fresh, true));
  EXPECT_TRUE(fresh->wait([](Tally& t) { return t.ready == 1; }));
}

// A key never holds more than its share; a newer connection takes the oldest one's place, so a
// peer that comes back is not kept out by the connections it left behind.
TEST(AcceptLimitsTest, OneKeyHoldsAtMostItsShareTheNewestTakingOver) {
  EndpointConfig cfg;
  cfg.max_accepted_per_key = 2;
  Server server(cfg);
  auto greedy = dialer();
  auto tally = std::make_shared<Tally>();
  for (int i = 0; i < 5; ++i) {
    greedy->dial(server.addr(), kAlpn, std::make_unique<Counting>(tally, true));
    ASSERT_TRUE(tally->wait([&](Tally& t) { return t.ready == i + 1; }));
  }
  ASSERT_TRUE(tally->wait([](Tally& t) { return t.closed == 3; }));
  EXPECT_EQ(server.ep->stats().refused_keys, 0u);
  EXPECT_EQ(server.ep->stats().replaced_by_key, 3u);
  EXPECT_TRUE(eventually([&] { return server.ep->stats().accepted == 2; }));
  auto other = dialer();
  auto fair = std::make_shared<Tally>();
  other->dial(server.addr(), kAlpn, std::make_unique<Counting>(fair, true));
  EXPECT_TRUE(fair->wait([](Tally& t) { return t.ready == 1; }));
}

TEST(AcceptLimitsTest, OnlyListedKeysGetIn) {
  EndpointConfig cfg;
  cfg.accept_listed_keys_only = true;
  Server server(cfg);
  auto member = dialer();
  auto stranger = dialer();
  auto dial = [&](Endpoint& from) {
    auto tally = std::make_shared<Tally>();
    from.dial(server.addr(), kAlpn, std::make_unique<Counting>(tally, true));
    EXPECT_TRUE(tally->wait([](Tally& t) { return t.ready + t.closed > 0; }));
    return tally;
  };
  // Nobody is listed yet: even the member is refused in the handshake, and no handler ran.
  auto early = dial(*member);
  EXPECT_EQ(early->ready, 0);
  EXPECT_EQ(server.tally->ready, 0);

  server.ep->set_accepted_keys({member->key()});
  auto admitted = dial(*member);
  EXPECT_EQ(admitted->ready, 1);
  auto refused = dial(*stranger);
  EXPECT_EQ(refused->ready, 0);
  EXPECT_EQ(server.tally->ready, 1);
  EXPECT_EQ(server.ep->stats().refused_keys, 2u);

  // Taking the key off the list closes its connection.
  server.ep->set_accepted_keys({});
  EXPECT_TRUE(admitted->wait([](Tally& t) { return t.closed == 1; }, 5s));
  EXPECT_EQ(admitted->reasons.at(0), CloseInfo::Reason::Peer);
}

TEST(AcceptLimitsTest, ConnectionsThatOpenNoStreamAreClosed) {
  EndpointConfig cfg;
  cfg.first_stream_timeout = 300ms;
  Server server(cfg);
  auto client = dialer();
  auto idle = std::make_shared<Tally>();
  auto busy = std::make_shared<Tally>();
  client->dial(server.addr(), kAlpn, std::make_unique<Counting>(idle, false));
  client->dial(server.addr(), kAlpn, std::make_unique<Counting>(busy, true, 10));
  ASSERT_TRUE(idle->wait([](Tally& t) { return t.closed == 1; }, 5s));
  EXPECT_EQ(idle->ready, 1);
  EXPECT_EQ(idle->reasons.at(0), CloseInfo::Reason::Peer);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(busy->closed, 0);  // it opened its stream in time
  EXPECT_EQ(server.ep->stats().closed_no_stream, 1u);
  EXPECT_TRUE(eventually([&] { return server.ep->stats().accepted == 1; }));
}

TEST(AcceptLimitsTest, OneIncomingStreamAtATime) {
  Server server({});
  auto client = dialer();
  auto tally = std::make_shared<Tally>();
  client->dial(server.addr(), kAlpn, std::make_unique<Counting>(tally));
  ASSERT_TRUE(tally->wait([](Tally& t) { return t.ready == 1; }));
  auto conn = tally->conns.at(0);
  // Runs `fn` on the client's loop with its connection and waits for the answer.
  auto on_loop = [&](auto fn) {
    std::promise<decltype(fn(std::declval<Connection&>()))> answer;
    client->post([&] {
      auto c = conn.lock();
      ASSERT_TRUE(c);
      answer.set_value(fn(*c));
    });
    return answer.get_future().get();
  };
  auto first = on_loop([](Connection& c) { return c.open_uni(); });
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(on_loop([](Connection& c) { return c.open_uni(); }).has_value());
  // Once the first one is finished and read to its end, the next may open.
  EXPECT_TRUE(on_loop([&](Connection& c) { return c.finish(*first); }));
  EXPECT_TRUE(eventually([&] { return on_loop([](Connection& c) { return c.open_uni(); }).has_value(); }));
}

}  // namespace
}  // namespace p2p
