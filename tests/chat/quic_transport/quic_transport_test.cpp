/*
 * Tests QuicMediaTransport end to end with several transports in one process. It covers frame
 * exchange carrying the sender's key, tickets, refused connects and frames, the per-peer send
 * queue, peer loss and simulated packet loss. The last part dials a receiver from a bare
 * p2p::Endpoint and writes hand-built length-prefixed records, to check how the receiver parses a
 * stream. A receiver only admits dialers whose tickets it was given in set_call_tickets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "media/frame_format.hpp"
#include "test_util.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using test::make_frame;
using test::poll_until;

std::unique_ptr<QuicMediaTransport> start(double drop = 0.0) {
  // Port 0 lets the system choose a free port, and test_drop_rate is the simulated packet loss.
  auto t = QuicMediaTransport::start({.port = 0, .test_drop_rate = drop});
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Checks pred every 5 ms and returns false once the limit has passed; pred always runs at least
// once.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A ticket with the given key and the address of the given ticket.
std::string ticket_with_key(const std::string& ticket, const p2p::PublicKey& key) {
  // The ticket must parse, because the result is dereferenced.
  auto addr = *p2p::EndpointAddr::from_json(ticket);
  // Only the key changes, so a dial reaches that address but expects a different endpoint's key.
  addr.id = key;
  return addr.to_json();
}

TEST(QuicTransportTest, FramesTravelBothWaysWithTheSendersKey) {
  auto a = start();
  auto b = start();
  EXPECT_TRUE(a->is_networked());
  // Each side lists the other, so each accepts the other's connection.
  a->set_call_tickets({*b->ticket()});
  b->set_call_tickets({*a->ticket()});
  ASSERT_TRUE(a->connect(*b->ticket()));
  ASSERT_TRUE(b->connect(*a->ticket()));
  for (std::uint64_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(a->send(make_frame("alice", i, 100)));
    // Large 70000-byte camera frames travel alongside 100-byte frames in the other direction.
    EXPECT_TRUE(b->send(make_frame("bob", i, 70000, MediaKind::Camera)));
  }
  auto at_b = poll_until(*b, 10);
  auto at_a = poll_until(*a, 10);
  ASSERT_EQ(at_b.size(), 10u);
  ASSERT_EQ(at_a.size(), 10u);
  // Frames from one sender arrive in the order they were sent, so the i-th received frame is frame
  // i.
  for (std::uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(at_b[i].frame, make_frame("alice", i, 100));
    EXPECT_EQ(at_b[i].sender_key, a->key().to_string());
    EXPECT_EQ(at_a[i].frame, make_frame("bob", i, 70000, MediaKind::Camera));
    EXPECT_EQ(at_a[i].sender_key, b->key().to_string());
  }
}

TEST(QuicTransportTest, TicketIsAnAddressRecordAndNewAtEveryStart) {
  auto a = start();
  auto b = start();
  EXPECT_NE(*a->ticket(), *b->ticket());
  auto addr = p2p::EndpointAddr::from_json(*a->ticket());
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->id, a->key());
  EXPECT_FALSE(addr->ip_addrs().empty());
}

TEST(QuicTransportTest, ConnectRefusesOwnTicketAndNonAddresses) {
  auto a = start();
  EXPECT_FALSE(a->connect(*a->ticket()));
  // Cases: empty, not JSON, a non-address scheme, an object with no fields, an array, and an
  // address with no addrs.
  for (const char* bad : {"", "not json", "sim://local", "{}", "[1,2]", R"({"id":"x","addrs":[]})"})
    EXPECT_FALSE(a->connect(bad)) << bad;
  EXPECT_EQ(a->peer_count(), 0u);
  EXPECT_FALSE(a->send(make_frame("alice", 1)));  // no peer: nowhere to go
}

TEST(QuicTransportTest, SendRefusesInvalidFrames) {
  auto a = start();
  auto b = start();
  // b lists no tickets here, so these checks concern only what send accepts locally.
  ASSERT_TRUE(a->connect(*b->ticket()));
  EXPECT_FALSE(a->send(make_frame("", 1)));
  // A 257-character sender is refused, while 256 is accepted in LargestFrameIsAccepted.
  EXPECT_FALSE(a->send(make_frame(std::string(257, 'x'), 1)));
  EXPECT_TRUE(a->send(make_frame("alice", 1)));
}

TEST(QuicTransportTest, SecondConnectWithTheSameTicketStartsNothing) {
  auto a = start();
  auto b = start();
  b->set_call_tickets({*a->ticket()});
  EXPECT_TRUE(a->connect(*b->ticket()));
  // The repeated connect still reports true, but peer_count stays at 1.
  EXPECT_TRUE(a->connect(*b->ticket()));
  EXPECT_EQ(a->peer_count(), 1u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(a->send(make_frame("alice", i)));
  auto got = poll_until(*b, 3);
  EXPECT_EQ(got.size(), 3u);
  // The short wait gives any duplicate frame time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b->poll().empty());  // one stream, so no frame came twice
}

TEST(QuicTransportTest, FullPeerQueueRefusesAndKeepsThePeer) {
  auto a = start();
  auto other = start();
  // A peer address that never answers: a socket nobody reads.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  // getsockname fetches the port the system assigned to the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Pairs another transport's key with the silent socket's address, so the ticket parses and
  // connect accepts it.
  p2p::EndpointAddr silent{other->key(),
                           {p2p::IpAddr{p2p::SocketAddr::loopback_v4(ntohs(sa.sin_port))}}};
  ASSERT_TRUE(a->connect(silent.to_json()));
  // With nothing delivered, sends 0 to 127 fill the peer's queue of 128, so send 128 is refused
  // while the peer stays listed.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(a->send(make_frame("alice", i))) << i;
  EXPECT_FALSE(a->send(make_frame("alice", 128)));
  EXPECT_EQ(a->peer_count(), 1u);
  close(fd);
}

TEST(QuicTransportTest, PeerThatWentAwayIsRemovedAndCanBeConnectedAgain) {
  auto a = start();
  auto b = start();
  std::string ticket = *b->ticket();
  b->set_call_tickets({*a->ticket()});
  ASSERT_TRUE(a->connect(ticket));
  ASSERT_TRUE(a->send(make_frame("alice", 0)));
  ASSERT_EQ(poll_until(*b, 1).size(), 1u);
  b.reset();  // the peer's program ends
  std::uint64_t seq = 1;
  // Each pass sends again, so the transport keeps acting on the dead connection until it drops the
  // peer.
  EXPECT_TRUE(wait_for([&] {
    a->send(make_frame("alice", seq++));
    return a->peer_count() == 0;
  }));
  // Once the entry is gone, connecting with the same ticket adds a new peer entry.
  EXPECT_TRUE(a->connect(ticket));  // the next turn's connect starts a new task
  EXPECT_EQ(a->peer_count(), 1u);
}

TEST(QuicTransportTest, WrongKeyInTicketGetsNothingThrough) {
  auto a = start();
  auto b = start();
  auto c = start();
  // b's real key differs from the one in the ticket, so the connection fails, the peer is removed
  // and b receives nothing.
  ASSERT_TRUE(a->connect(ticket_with_key(*b->ticket(), c->key())));
  std::uint64_t seq = 0;
  EXPECT_TRUE(wait_for([&] {
    a->send(make_frame("alice", seq++));
    return a->peer_count() == 0;
  }));
  EXPECT_TRUE(b->poll().empty());
}

TEST(QuicTransportTest, FramesArriveInOrderWithTwentyPercentLoss) {
  // Both sides drop 20% of packets; all 60 frames must still arrive, in order.
  auto a = start(0.2);
  auto b = start(0.2);
  b->set_call_tickets({*a->ticket()});
  ASSERT_TRUE(a->connect(*b->ticket()));
  std::vector<ReceivedMediaFrame> got;
  for (std::uint64_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(a->send(make_frame("alice", i, 1500)));
    // Polling while sending drains b as frames arrive; the remainder is collected afterwards with
    // a 60 s limit.
    for (auto& f : b->poll_authenticated()) got.push_back(std::move(f));
    std::this_thread::sleep_for(2ms);
  }
  for (auto& f : poll_until(*b, 60 - got.size(), 60s)) got.push_back(std::move(f));
  ASSERT_EQ(got.size(), 60u);
  for (std::uint64_t i = 0; i < 60; ++i) EXPECT_EQ(got[i].frame.sequence, i);
}

TEST(QuicTransportTest, CreateMediaTransportUsesThePeerTransportInADesktopSession) {
  // With DBUS_SESSION_BUS_ADDRESS set, even to an empty string, the factory chooses the networked
  // transport. The second call, with it and WAYLAND_DISPLAY unset, gets a transport that is not
  // networked.
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  auto t = create_media_transport(&start_quic_media_transport);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_networked());
  EXPECT_TRUE(p2p::EndpointAddr::from_json(*t->ticket()).has_value());
  EXPECT_FALSE(create_media_transport(&start_quic_media_transport)->is_networked());
}

TEST(QuicTransportTest, PollHandsTheKeyOnWhereTheFrameTypeCarriesIt) {
  struct KeyedFrame {
    std::string sender_key;
  };
  KeyedFrame keyed;
  // attach_sender_key writes the field when the type has one.
  detail::attach_sender_key(keyed, "abc");
  EXPECT_EQ(keyed.sender_key, "abc");
  MediaFrame frame = make_frame("alice", 1);
  detail::attach_sender_key(frame, "abc");
  // The requires check picks a branch by whether MediaFrame has a sender_key field.
  [](auto& f) {
    if constexpr (requires { f.sender_key; }) {
      EXPECT_EQ(f.sender_key, "abc");
    } else {
      EXPECT_EQ(f, make_frame("alice", 1));  // no such field: nothing changes
    }
  }(frame);
}

// ---------------------------------------------------------------------------------------------
// The receiving side against a hand-written stream.

struct RawOutcome {
  // Shared by the test thread and the connection's handler; closed and info are only touched under
  // m.
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  p2p::CloseInfo info;
};

// Dials a transport and writes the given bytes on one stream, then finishes it.
class RawSender : public p2p::ConnectionHandler {
 public:
  RawSender(std::vector<std::vector<std::uint8_t>> pieces, std::shared_ptr<RawOutcome> out)
      : pieces_(std::move(pieces)), out_(std::move(out)) {}
  void on_ready(p2p::Connection& c) override {
    // If the stream cannot open, ASSERT_TRUE returns from on_ready and nothing is written.
    auto s = c.open_uni();
    ASSERT_TRUE(s.has_value());
    // Pieces are written in order and the stream is then finished, so the receiver sees one
    // continuous byte sequence.
    for (auto& p : pieces_) c.write(*s, std::move(p));
    c.finish(*s);
  }
  void on_closed(p2p::Connection&, const p2p::CloseInfo& info) override {
    {
      std::lock_guard lock(out_->m);
      out_->closed = true;
      out_->info = info;
    }
    // Notifies after the lock is released, so the waiter in wait_closed can take it at once.
    out_->cv.notify_all();
  }

 private:
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::shared_ptr<RawOutcome> out_;
};

// Little-endian 4-byte length: 5 gives {5,0,0,0}, and 0x01020304 gives {4,3,2,1}.
std::vector<std::uint8_t> length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::vector<std::uint8_t> rec(const MediaFrame& f) {
  // Assumes the frame encodes; the record is the 4-byte length of the encoding followed by the
  // encoding itself.
  auto bytes = *encode_media_frame(f);
  auto out = length_prefix(static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

class RawStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver = start();
    dialer = *p2p::Endpoint::bind({});
    // The receiver admits only the dialer's key.
    receiver->set_call_tickets({dialer->addr().to_json()});
  }
  void send_raw(std::vector<std::vector<std::uint8_t>> pieces) {
    dialer->dial(*p2p::EndpointAddr::from_json(*receiver->ticket()), std::string(kMediaAlpn),
                 std::make_unique<RawSender>(std::move(pieces), outcome));
  }
  bool wait_closed() {
    std::unique_lock lock(outcome->m);
    // Returns false if no close is seen within 10 s.
    return outcome->cv.wait_for(lock, 10s, [&] { return outcome->closed; });
  }
  std::unique_ptr<QuicMediaTransport> receiver;
  std::unique_ptr<p2p::Endpoint> dialer;
  std::shared_ptr<RawOutcome> outcome = std::make_shared<RawOutcome>();
};

TEST_F(RawStreamTest, ZeroLengthRecordsAreSkipped) {
  // Three empty records around two frames: empty records are passed over without ending the
  // stream.
  send_raw({length_prefix(0), rec(make_frame("x", 1)), length_prefix(0), length_prefix(0),
            rec(make_frame("x", 2))});
  auto got = poll_until(*receiver, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame.sequence, 1u);
  EXPECT_EQ(got[1].frame.sequence, 2u);
  // The frames carry the key the dialer proved.
  EXPECT_EQ(got[0].sender_key, dialer->key().to_string());
}

TEST_F(RawStreamTest, InvalidFrameIsSkippedAndTheNextOneRead) {
  // Corrupts an otherwise valid encoding, and then adds a 5-byte record that is not a frame. Both
  // are dropped, and frame 8 after them still arrives.
  auto bad = *encode_media_frame(make_frame("x", 7));
  bad[0] = 3;  // no such kind
  auto bad_rec = length_prefix(static_cast<std::uint32_t>(bad.size()));
  bad_rec.insert(bad_rec.end(), bad.begin(), bad.end());
  std::vector<std::uint8_t> junk = length_prefix(5);
  junk.insert(junk.end(), {1, 2, 3, 4, 5});
  send_raw({bad_rec, junk, rec(make_frame("x", 8))});
  auto got = poll_until(*receiver, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame.sequence, 8u);
}

TEST_F(RawStreamTest, OversizedAnnouncementEndsTheConnection) {
  std::vector<std::uint8_t> after = rec(make_frame("x", 2));
  // After frame 1 comes a length the receiver will not accept, so it closes the connection. The
  // dialer sees this as closed by the peer, and the two records after it never arrive.
  send_raw({rec(make_frame("x", 1)), length_prefix(2'097'432), after, after});
  ASSERT_TRUE(wait_closed());
  EXPECT_EQ(outcome->info.reason, p2p::CloseInfo::Reason::Peer);
  auto got = poll_until(*receiver, 2, 300ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame.sequence, 1u);
}

TEST_F(RawStreamTest, LargestFrameIsAccepted) {
  // A 256-character sender with the largest payload still fits the receiver's record limit and
  // arrives unchanged.
  auto big = make_frame(std::string(256, 'l'), 1, kMaxMediaPayloadBytes, MediaKind::ScreenSharing);
  send_raw({rec(big)});
  auto got = poll_until(*receiver, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, big);
}

TEST_F(RawStreamTest, FullIncomingQueueEndsTheConnection) {
  std::vector<std::vector<std::uint8_t>> pieces;
  // 200 records with nobody polling: the receiver keeps the first 128, then gives up and closes
  // the connection.
  for (int i = 0; i < 200; ++i)
    pieces.push_back(rec(make_frame("x", static_cast<std::uint64_t>(i))));
  send_raw(std::move(pieces));
  ASSERT_TRUE(wait_closed());  // nobody polled: the handler gave up on this peer
  EXPECT_EQ(outcome->info.reason, p2p::CloseInfo::Reason::Peer);
  auto first = receiver->poll();
  auto second = receiver->poll();
  auto third = receiver->poll();
  // Each poll returns at most 64 frames, so 128 kept frames fill two polls, from sequence 0 to
  // 127, and the third poll is empty.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(second.size(), 64u);
  EXPECT_TRUE(third.empty());
  EXPECT_EQ(first.front().sequence, 0u);
  EXPECT_EQ(second.back().sequence, 127u);
}

}  // namespace
}  // namespace chat
