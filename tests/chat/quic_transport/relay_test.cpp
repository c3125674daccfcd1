// Members reached through a real TURN relay (coturn), in network namespaces made by the test:
// call frames flow through the relay, move to a direct path once one works, and a dial with no
// relay and no route fails clearly within its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/netns_lab.hpp"
#include "quic_transport/quic_transport.hpp"
#include "test_util.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

p2p::RelaySetting relay_for(const std::string& url) {
  p2p::RelaySetting s;
  s.url = url;
  auto host = p2p::parse_turn_url(url).value();
  s.server = *p2p::SocketAddr::parse(host.host + ":" + std::to_string(host.port));
  s.credentials = {::test::NetnsLab::kUser, ::test::NetnsLab::kPassword};
  return s;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = ::test::NetnsLab::create(why);
    if (!lab_) GTEST_SKIP() << why;
  }

  // A media transport living in namespace `ns`.
  std::unique_ptr<QuicMediaTransport> start_in(const std::string& ns, QuicTransportOptions opt) {
    std::unique_ptr<QuicMediaTransport> out;
    lab_->in(ns, [&] {
      auto t = QuicMediaTransport::start(opt);
      ASSERT_TRUE(t) << t.error();
      out = std::move(*t);
    });
    return out;
  }

  std::unique_ptr<::test::NetnsLab> lab_;
};

TEST_F(RelayTest, CallFramesFlowThroughTheRelayThenMoveToTheDirectPath) {
  auto a = start_in(lab_->ns_a(), {.relay = relay_for(lab_->relay_url())});
  auto b = start_in(lab_->ns_b(), {.relay = relay_for(lab_->relay_url_b())});
  ASSERT_TRUE(a->endpoint_stats().relay_ready) << a->endpoint_stats().relay_error;
  ASSERT_TRUE(b->endpoint_stats().relay_ready) << b->endpoint_stats().relay_error;

  // B's ticket says how to reach it through the relay, and nothing of the credentials.
  auto ticket = *b->ticket();
  EXPECT_NE(ticket.find("\"Relay\":\"turn:10.77.2.1:3478?relayed=10.77.1.1:"), std::string::npos)
      << ticket;
  EXPECT_EQ(ticket.find(::test::NetnsLab::kPassword), std::string::npos);
  EXPECT_EQ(ticket.find(::test::NetnsLab::kUser), std::string::npos);

  b->set_call_tickets({*a->ticket()});
  ASSERT_TRUE(a->connect(ticket));
  std::uint64_t seq = 0;
  std::size_t got = 0;
  auto pump = [&](std::chrono::milliseconds for_how_long) {
    auto end = Clock::now() + for_how_long;
    while (Clock::now() < end) {
      a->send(test::make_frame("u_a", ++seq));
      got += b->poll_authenticated().size();
      std::this_thread::sleep_for(10ms);
    }
  };
  auto start = Clock::now();
  while (got < 20 && Clock::now() - start < 8s) pump(100ms);
  ASSERT_GE(got, 20u) << "no frames through the relay";
  EXPECT_GT(b->endpoint_stats().relayed_received, 0u);
  EXPECT_GT(b->endpoint_stats().relayed_sent, 0u);
  EXPECT_EQ(a->endpoint_stats().migrations, 0u);
  // B expects A (its ticket is the call's), so A sends to B's relayed address from its own
  // socket: each datagram passes the relay once, not from A's relayed address as well.
  auto a_relayed = a->endpoint_stats().relayed_sent;
  pump(500ms);
  EXPECT_EQ(a->endpoint_stats().relayed_sent, a_relayed);

  // A direct path starts to work: the connection moves to it and the relay stops carrying it.
  lab_->open_direct();
  start = Clock::now();
  while (a->endpoint_stats().migrations == 0 && Clock::now() - start < 6s) pump(100ms);
  ASSERT_EQ(a->endpoint_stats().migrations, 1u);
  // QUIC may still check the old path for a moment (a few path probes); then it falls silent.
  auto relayed_out = [&] {
    return a->endpoint_stats().relayed_sent + b->endpoint_stats().relayed_sent;
  };
  for (int i = 0; i < 8; ++i) {
    auto before = relayed_out();
    pump(500ms);
    if (relayed_out() == before) break;
  }
  auto relayed_before = b->endpoint_stats().relayed_received;
  auto bytes_before = lab_->relay_bytes();
  auto got_before = got;
  pump(1s);
  EXPECT_GE(got - got_before, 50u) << "frames keep flowing on the direct path";
  EXPECT_EQ(b->endpoint_stats().relayed_received, relayed_before);
  // A hundred frames would have been over 15 kB; what remains is the relay's own upkeep, which
  // can hold a refresh and a retransmitted binding on a busy machine (5 kB seen once).
  EXPECT_LT(lab_->relay_bytes() - bytes_before, 8000u);
}

// A peer that does not know our addresses lets in only its relay's own: the dial falls back to
// sending from our relayed address.
TEST_F(RelayTest, APeerThatDoesNotExpectUsIsReachedFromOurRelayedAddress) {
  auto a = start_in(lab_->ns_a(), {.relay = relay_for(lab_->relay_url())});
  auto b = start_in(lab_->ns_b(), {.relay = relay_for(lab_->relay_url_b())});
  auto key_only = *p2p::EndpointAddr::from_json(*a->ticket());
  key_only.addrs.clear();
  b->set_call_tickets({key_only.to_json()});
  ASSERT_TRUE(a->connect(*b->ticket()));
  std::uint64_t seq = 0;
  std::size_t got = 0;
  auto start = Clock::now();
  while (got < 20 && Clock::now() - start < 10s) {
    a->send(test::make_frame("u_a", ++seq));
    got += b->poll_authenticated().size();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(got, 20u) << "no frames through the relay";
  EXPECT_GT(a->endpoint_stats().relayed_sent, 0u);
  EXPECT_GT(b->endpoint_stats().relayed_received, 0u);
}

TEST_F(RelayTest, WithoutRelayOrRouteTheDialFailsClearlyInBoundedTime) {
  auto b = start_in(lab_->ns_b(), {.relay = relay_for(lab_->relay_url_b())});
  std::unique_ptr<p2p::Endpoint> a;
  lab_->in(lab_->ns_a(), [&] {
    p2p::EndpointConfig config;
    config.handshake_timeout = 2s;
    a = std::move(*p2p::Endpoint::bind(std::move(config)));
  });
  struct Watch : p2p::ConnectionHandler {
    std::promise<p2p::CloseInfo> closed;
    void on_closed(p2p::Connection&, const p2p::CloseInfo& info) override {
      closed.set_value(info);
    }
  };
  auto handler = std::make_unique<Watch>();
  auto closed = handler->closed.get_future();
  auto start = Clock::now();
  a->dial(*p2p::EndpointAddr::from_json(*b->ticket()), std::string(kMediaAlpn),
          std::move(handler));
  ASSERT_EQ(closed.wait_for(6s), std::future_status::ready) << "the dial never ended";
  auto info = closed.get();
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_NE(info.detail.find("no relay is set"), std::string::npos) << info.detail;
}

TEST_F(RelayTest, AnUnusableRelayEntryIsNotRedialledEveryTurn) {
  auto a = start_in(lab_->ns_a(),
                    {.relay = relay_for(lab_->relay_url()), .handshake_timeout = 1s});
  // A ticket whose only way in is a relayed address nobody holds.
  p2p::EndpointAddr ghost;
  lab_->in(lab_->ns_b(), [&] {
    ghost = (*p2p::Endpoint::bind({}))->addr();  // a key, and the endpoint gone again
  });
  ghost.addrs = {p2p::RelayAddr{"turn:10.77.1.1:3478?relayed=10.77.1.1:49400"}};
  auto ticket = ghost.to_json();
  // Sixty turns a second for three seconds: the call code offers the ticket every turn.
  auto start = Clock::now();
  while (Clock::now() - start < 3s) {
    a->connect(ticket);
    a->send(test::make_frame("u_a", 1));
    std::this_thread::sleep_for(16ms);
  }
  // Dialled at 0 s and again when that failed at about 1 s (the relay entry itself now waits),
  // then after 1 s and 2 s: a handful, where every turn would be almost two hundred.
  EXPECT_LE(a->endpoint_stats().dials, 4u);
  EXPECT_GE(a->endpoint_stats().dials, 1u);
}

}  // namespace
}  // namespace chat
