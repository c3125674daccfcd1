// The accepting side of the peer transport against members outside the call, floods of
// connections and connections that hold streams open without finishing a record.
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using test::make_frame;
using test::poll_until;

std::unique_ptr<QuicMediaTransport> start(QuicTransportOptions options = {}) {
  auto t = QuicMediaTransport::start(options);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends frames until the peer's entry is gone (its connection ended) or the time is up.
bool peer_dropped(QuicMediaTransport& t) {
  std::uint64_t seq = 0;
  return eventually([&] {
    t.send(make_frame("alice", seq++));
    return t.peer_count() == 0;
  });
}

TEST(QuicAcceptTest, OnlyTheCallsMembersGetTheirFramesThrough) {
  auto alice = start();
  auto bob = start();
  auto mallory = start();
  // Alice's ticket has not reached Bob's document yet: her connection is refused and her entry
  // goes, so the next turn's connect tries again.
  ASSERT_TRUE(alice->connect(*bob->ticket()));
  EXPECT_TRUE(peer_dropped(*alice));
  EXPECT_GE(bob->endpoint_stats().refused_keys, 1u);

  bob->set_call_tickets({*alice->ticket(), "not a ticket", *bob->ticket()});
  ASSERT_TRUE(alice->connect(*bob->ticket()));
  ASSERT_TRUE(mallory->connect(*bob->ticket()));
  EXPECT_TRUE(peer_dropped(*mallory));
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(alice->send(make_frame("alice", i)));
  auto got = poll_until(*bob, 5);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& f : got) EXPECT_EQ(f.sender_key, alice->key().to_string());
  // (A second address of Alice's ticket may have answered too; she closes the slower one.)
  EXPECT_TRUE(eventually([&] { return bob->endpoint_stats().accepted == 1; }));

  // Bob's call is over: the member's connection is closed too.
  bob->set_call_tickets({});
  EXPECT_TRUE(peer_dropped(*alice));
  EXPECT_TRUE(eventually([&] { return bob->endpoint_stats().accepted == 0; }));
}

// A member that opens its stream, announces a record of the largest size, sends most of it and
// then nothing more, and tries a second stream.
class Hoarder : public p2p::ConnectionHandler {
 public:
  explicit Hoarder(std::shared_ptr<std::atomic<int>> ready) : ready_(std::move(ready)) {}
  void on_ready(p2p::Connection& c) override {
    if (auto s = c.open_uni()) {
      std::uint32_t n = kMaxEncodedMediaFrameBytes;
      c.write(*s, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
      c.write(*s, std::vector<std::uint8_t>(n - 1, 0));
    }
    second_stream_ = c.open_uni().has_value();
    ++*ready_;
  }
  bool second_stream_ = false;

 private:
  std::shared_ptr<std::atomic<int>> ready_;
};

// The transport's address on 127.0.0.1 only, so that no dial races a second address.
p2p::EndpointAddr loopback_addr(const QuicMediaTransport& t) {
  auto addr = *p2p::EndpointAddr::from_json(*t.ticket());
  std::erase_if(addr.addrs, [](const p2p::TransportAddr& a) {
    auto* ip = std::get_if<p2p::IpAddr>(&a);
    return !ip || !ip->addr.to_string().starts_with("127.");
  });
  return addr;
}

TEST(QuicAcceptTest, MembersHoldingUnreadStreamsStayWithinTheConnectionLimit) {
  constexpr std::size_t kLimit = 6;
  auto bob = start({.max_connections = kLimit});
  std::vector<std::unique_ptr<p2p::Endpoint>> members;
  std::vector<std::string> tickets;
  for (int i = 0; i < 4; ++i) {
    p2p::EndpointConfig cfg;
    cfg.handshake_timeout = 1500ms;
    members.push_back(*p2p::Endpoint::bind(std::move(cfg)));
    tickets.push_back(members.back()->addr().to_json());
  }
  bob->set_call_tickets(tickets);

  // Streams held open with a record that never completes: no more than the limit get in.
  auto ready = std::make_shared<std::atomic<int>>(0);
  for (auto& m : members)
    for (int i = 0; i < 3; ++i)
      m->dial(loopback_addr(*bob), std::string(kMediaAlpn), std::make_unique<Hoarder>(ready));
  ASSERT_TRUE(eventually([&] { return ready->load() >= static_cast<int>(kLimit); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ready->load(), static_cast<int>(kLimit));
  auto stats = bob->endpoint_stats();
  EXPECT_EQ(stats.accepted, kLimit);
  EXPECT_GT(stats.refused_full, 0u);
  EXPECT_TRUE(bob->poll().empty());
  members.clear();  // they leave: everything they made Bob hold goes with them
  EXPECT_TRUE(eventually([&] { return bob->endpoint_stats().connections == 0; }));
}

TEST(QuicAcceptTest, HandshakeOnlyConnectionsAreClosed) {
  auto bob = start({.first_stream_timeout = 400ms});
  auto idle = *p2p::Endpoint::bind({});
  bob->set_call_tickets({idle->addr().to_json()});
  struct Idle : p2p::ConnectionHandler {};
  for (int i = 0; i < 4; ++i)
    idle->dial(loopback_addr(*bob), std::string(kMediaAlpn), std::make_unique<Idle>());
  EXPECT_TRUE(eventually([&] { return bob->endpoint_stats().closed_no_stream == 4; }));
  EXPECT_TRUE(eventually([&] { return bob->endpoint_stats().connections == 0; }));
}

TEST(QuicAcceptTest, ConnectionLimitSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t expected;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, 64, false}, {"8", 8, false},   {"4096", 4096, false}, {"0", 64, true},
      {"4097", 64, true},   {"12x", 64, true}, {"-3", 64, true},      {"", 64, true},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv(kMaxPeerConnectionsVar, c.value, 1);
    else
      unsetenv(kMaxPeerConnectionsVar);
    testing::internal::CaptureStderr();
    EXPECT_EQ(max_peer_connections_setting(), c.expected) << (c.value ? c.value : "unset");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kMaxPeerConnectionsVar) != std::string::npos, c.warns) << err;
  }
  unsetenv(kMaxPeerConnectionsVar);
}

}  // namespace
}  // namespace chat
