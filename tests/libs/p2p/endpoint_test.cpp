#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/watched.hpp"
#include "p2p/endpoint.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlpn = "test/1";

// What one side saw, shared between the loop thread and the test.
struct Inbox : chat::testing::Watched<Inbox> {
  std::vector<uint8_t> bytes;
  bool ready = false;
  bool ended = false;   // the peer's stream ended, or our stream was fully acknowledged
  bool closed = false;  // on_closed ran
  CloseInfo close;
  PublicKey peer;
  int handlers = 0;
};

// Reads every peer stream into the inbox; closes the connection when the stream ends.
class Reader : public ConnectionHandler {
 public:
  explicit Reader(std::shared_ptr<Inbox> inbox, bool read_at_all = true)
      : inbox_(std::move(inbox)), read_(read_at_all) {
    inbox_->update([](Inbox& i) { ++i.handlers; });
  }
  void on_ready(Connection& c) override {
    inbox_->update([&](Inbox& i) {
      i.ready = true;
      i.peer = c.remote_key();
    });
  }
  void on_readable(Connection& c, StreamId s) override {
    if (!read_) return;
    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> got;
    while (size_t n = c.read(s, buf))
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    bool end = c.at_end(s);
    inbox_->update([&](Inbox& i) {
      i.bytes.insert(i.bytes.end(), got.begin(), got.end());
      i.ended = i.ended || end;
    });
    if (end) c.close();
  }
  void on_closed(Connection&, const CloseInfo& info) override {
    inbox_->update([&](Inbox& i) {
      i.closed = true;
      i.close = info;
    });
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  bool read_;
};

// Opens one stream, writes `data` in chunks without letting more than `high_water` wait for
// acknowledgement, finishes it, and closes once everything is acknowledged.
class Writer : public ConnectionHandler {
 public:
  Writer(std::shared_ptr<Inbox> inbox, std::vector<uint8_t> data, size_t chunk = 1000,
         size_t high_water = 1 << 20)
      : inbox_(std::move(inbox)), data_(std::move(data)), chunk_(chunk), high_water_(high_water) {}
  void on_ready(Connection& c) override {
    inbox_->update([&](Inbox& i) {
      i.ready = true;
      i.peer = c.remote_key();
    });
    auto s = c.open_uni();
    ASSERT_TRUE(s.has_value());
    stream_ = *s;
    pump(c);
  }
  void on_writable(Connection& c, StreamId) override { pump(c); }
  void on_stream_closed(Connection& c, StreamId, bool clean) override {
    inbox_->update([&](Inbox& i) { i.ended = clean; });
    c.close();
  }
  void on_closed(Connection&, const CloseInfo& info) override {
    inbox_->update([&](Inbox& i) {
      i.closed = true;
      i.close = info;
    });
  }
  size_t max_buffered = 0;

 private:
  void pump(Connection& c) {
    while (pos_ < data_.size() && c.buffered(stream_) < high_water_) {
      size_t n = std::min(chunk_, data_.size() - pos_);
      ASSERT_TRUE(
          c.write(stream_, std::vector<uint8_t>(data_.begin() + static_cast<long>(pos_),
                                                data_.begin() + static_cast<long>(pos_ + n))));
      pos_ += n;
    }
    if (pos_ == data_.size() && !finished_) finished_ = c.finish(stream_);
  }
  std::shared_ptr<Inbox> inbox_;
  std::vector<uint8_t> data_;
  size_t chunk_, high_water_, pos_ = 0;
  StreamId stream_ = -1;
  bool finished_ = false;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return out;
}

EndpointAddr loopback(const Endpoint& ep, const PublicKey& key) {
  return EndpointAddr{key, {IpAddr{SocketAddr::loopback_v4(ep.port())}}};
}

struct Pair {
  std::shared_ptr<Inbox> server = std::make_shared<Inbox>();
  std::unique_ptr<Endpoint> a, b;  // a dials, b accepts

  explicit Pair(double drop = 0.0, bool server_reads = true, EndpointConfig base = {}) {
    EndpointConfig ca = base;
    ca.test_drop_rate = drop;
    a = *Endpoint::bind(std::move(ca));
    EndpointConfig cb = base;
    cb.test_drop_rate = drop;
    auto inbox = server;
    cb.router.accept(kAlpn, [inbox, server_reads](Connection&) {
      return std::make_unique<Reader>(inbox, server_reads);
    });
    b = *Endpoint::bind(std::move(cb));
  }
};

TEST(EndpointTest, BindGivesNewKeyAndUsableAddress) {
  auto one = Endpoint::bind({});
  auto two = Endpoint::bind({});
  ASSERT_TRUE(one && two);
  EXPECT_NE((*one)->key(), (*two)->key());
  auto addr = (*one)->addr();
  EXPECT_EQ(addr.id, (*one)->key());
  ASSERT_FALSE(addr.ip_addrs().empty());
  for (const auto& a : addr.ip_addrs()) EXPECT_EQ(a.port(), (*one)->port());
  // The ticket text parses back to the same record.
  EXPECT_EQ(*EndpointAddr::from_json(addr.to_json()), addr);
}

TEST(EndpointTest, KeptSecretKeyKeepsTheIdentityAndIsChecked) {
  auto secret = SecretKey::generate();
  ASSERT_TRUE(secret);
  auto bytes = secret->to_bytes();
  auto again = SecretKey::from_bytes(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), secret->public_key());
  // A public half that does not belong to the seed, and a short record, are refused.
  auto wrong = bytes;
  wrong[40] ^= 1;
  EXPECT_FALSE(SecretKey::from_bytes(wrong));
  EXPECT_FALSE(SecretKey::from_bytes(std::span(bytes).first(63)));

  // Two binds with the kept key are one identity, and peers that pin it get through.
  Pair p;
  EndpointConfig config;
  config.secret_key = *again;
  auto inbox = std::make_shared<Inbox>();
  config.router.accept(kAlpn, [inbox](Connection&) { return std::make_unique<Reader>(inbox); });
  auto kept = Endpoint::bind(std::move(config));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->key(), secret->public_key());
  auto client = std::make_shared<Inbox>();
  p.a->dial((*kept)->addr(), kAlpn, std::make_unique<Writer>(client, pattern(100)));
  ASSERT_TRUE(inbox->wait([](Inbox& i) { return i.ended; }));
  EXPECT_EQ(inbox->bytes.size(), 100u);
  EXPECT_EQ(client->peer, secret->public_key());
}

TEST(EndpointTest, StreamCarriesDataAndBothSidesLearnTheKeys) {
  Pair p;
  auto client = std::make_shared<Inbox>();
  auto data = pattern(300000);
  // The full ticket: every interface address is dialled and one wins.
  p.a->dial(p.b->addr(), kAlpn, std::make_unique<Writer>(client, data));
  ASSERT_TRUE(p.server->wait([&](Inbox& i) { return i.ended && i.bytes.size() == data.size(); }));
  EXPECT_EQ(p.server->bytes, data);
  EXPECT_EQ(p.server->peer, p.a->key());
  ASSERT_TRUE(client->wait([](Inbox& i) { return i.closed; }));
  EXPECT_EQ(client->peer, p.b->key());
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.closed; }));
}

TEST(EndpointTest, OneSocketDialsAndAcceptsOverIpv6) {
  Pair p;
  auto client = std::make_shared<Inbox>();
  EndpointAddr v6{p.b->key(), {IpAddr{SocketAddr::loopback_v6(p.b->port())}}};
  p.a->dial(v6, kAlpn, std::make_unique<Writer>(client, pattern(5000)));
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.ended; }));
  EXPECT_EQ(p.server->bytes.size(), 5000u);
}

TEST(EndpointTest, WrongPinnedKeyGetsNothingThrough) {
  Pair p;
  auto other = *Endpoint::bind({});
  auto client = std::make_shared<Inbox>();
  p.a->dial(loopback(*p.b, other->key()), kAlpn, std::make_unique<Writer>(client, pattern(1000)));
  ASSERT_TRUE(client->wait([](Inbox& i) { return i.closed; }));
  EXPECT_FALSE(client->ready);
  EXPECT_EQ(client->close.reason, CloseInfo::Reason::HandshakeFailed);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p.server->ready);
  EXPECT_TRUE(p.server->bytes.empty());
}

TEST(EndpointTest, UnknownAlpnIsRefused) {
  Pair p;
  auto client = std::make_shared<Inbox>();
  p.a->dial(loopback(*p.b, p.b->key()), "other/9", std::make_unique<Writer>(client, pattern(1000)));
  ASSERT_TRUE(client->wait([](Inbox& i) { return i.closed; }));
  EXPECT_FALSE(client->ready);
  EXPECT_EQ(p.server->handlers, 0);
}

TEST(EndpointTest, DialWithoutReachableAddressFailsAtOnce) {
  Pair p;
  auto client = std::make_shared<Inbox>();
  EndpointAddr none{p.b->key(), {RelayAddr{"https://relay.example/"}}};
  p.a->dial(none, kAlpn, std::make_unique<Writer>(client, pattern(10)));
  ASSERT_TRUE(client->wait([](Inbox& i) { return i.closed; }, 2s));
  EXPECT_EQ(client->close.reason, CloseInfo::Reason::HandshakeFailed);
}

TEST(EndpointTest, DataArrivesInOrderWithTwentyPercentLoss) {
  // Losing a fifth of the handshake's packets costs several backed-off retries, which on a
  // loaded machine can outlast the default timeouts; the timeouts are not what is tested here.
  EndpointConfig patient;
  patient.handshake_timeout = 120s;
  patient.first_stream_timeout = 120s;
  patient.idle_timeout = 120s;
  Pair p(0.2, true, patient);
  auto client = std::make_shared<Inbox>();
  auto data = pattern(200000);
  p.a->dial(loopback(*p.b, p.b->key()), kAlpn, std::make_unique<Writer>(client, data));
  ASSERT_TRUE(p.server->wait([&](Inbox& i) { return i.ended || i.closed; }, 180s));
  ASSERT_TRUE(p.server->ended) << "closed early: " << static_cast<int>(p.server->close.reason);
  EXPECT_EQ(p.server->bytes, data);
  EXPECT_GT(p.a->stats().datagrams_dropped_by_test, 0u);
}

TEST(EndpointTest, CreditComesBackOnlyAsTheReaderConsumes) {
  EndpointConfig small;
  small.stream_window = 64 * 1024;
  small.connection_window = 128 * 1024;
  Pair p(0.0, /*server_reads=*/false, small);
  auto client = std::make_shared<Inbox>();
  p.a->dial(loopback(*p.b, p.b->key()), kAlpn,
            std::make_unique<Writer>(client, pattern(1 << 20), 4096, 8 << 20));
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.ready; }));
  std::this_thread::sleep_for(300ms);
  // Nothing was read, so nothing beyond the window can have been acknowledged.
  EXPECT_TRUE(p.server->bytes.empty());
  EXPECT_FALSE(client->ended);
}

TEST(EndpointTest, LargeTransferNeedsCreditGivenBack) {
  EndpointConfig small;
  small.stream_window = 64 * 1024;
  small.connection_window = 128 * 1024;
  Pair p(0.0, true, small);
  auto client = std::make_shared<Inbox>();
  auto data = pattern(4 << 20);
  p.a->dial(loopback(*p.b, p.b->key()), kAlpn, std::make_unique<Writer>(client, data, 16384));
  ASSERT_TRUE(p.server->wait([&](Inbox& i) { return i.ended; }));
  EXPECT_EQ(p.server->bytes, data);
}

TEST(EndpointTest, ClosingTellsThePeerAtOnce) {
  Pair p;
  auto client = std::make_shared<Inbox>();
  std::weak_ptr<Connection> conn;
  struct Holder : Reader {
    using Reader::Reader;
    std::weak_ptr<Connection>* out = nullptr;
    void on_ready(Connection& c) override {
      *out = c.weak();
      Reader::on_ready(c);
    }
  };
  auto h = std::make_unique<Holder>(client);
  h->out = &conn;
  p.a->dial(loopback(*p.b, p.b->key()), kAlpn, std::move(h));
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.ready; }));
  ASSERT_TRUE(client->wait([](Inbox& i) { return i.ready; }));
  auto start = std::chrono::steady_clock::now();
  p.a->post([&] {
    if (auto c = conn.lock()) c->close(0, "bye");
  });
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.closed; }, 5s));
  EXPECT_EQ(p.server->close.reason, CloseInfo::Reason::Peer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the 30 s idle timeout
  ASSERT_TRUE(client->wait([](Inbox& i) { return i.closed; }));
  EXPECT_EQ(client->close.reason, CloseInfo::Reason::Local);
}

TEST(EndpointTest, DestroyingAnEndpointClosesItsConnections) {
  Pair p;
  auto client = std::make_shared<Inbox>();
  p.a->dial(loopback(*p.b, p.b->key()), kAlpn, std::make_unique<Reader>(client));
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.ready; }));
  p.a.reset();
  EXPECT_TRUE(client->closed);
  EXPECT_EQ(client->close.reason, CloseInfo::Reason::Shutdown);
  ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.closed; }, 5s));
  EXPECT_EQ(p.server->close.reason, CloseInfo::Reason::Peer);
}

// Opens a stream and writes nothing more: the connection only stays up if keep-alive works.
class IdleStream : public Reader {
 public:
  IdleStream(std::shared_ptr<Inbox> inbox, bool open) : Reader(std::move(inbox)), open_(open) {}
  void on_ready(Connection& c) override {
    Reader::on_ready(c);
    if (open_) {
      ASSERT_TRUE(c.open_uni().has_value());
    }
  }

 private:
  bool open_;
};

TEST(EndpointTest, KeepAliveHoldsAnOpenStreamAndIdleConnectionsTimeOut) {
  for (bool open : {true, false}) {
    EndpointConfig quick;
    quick.idle_timeout = 600ms;
    quick.keep_alive = 150ms;
    Pair p(0.0, true, quick);
    auto client = std::make_shared<Inbox>();
    p.a->dial(loopback(*p.b, p.b->key()), kAlpn, std::make_unique<IdleStream>(client, open));
    ASSERT_TRUE(client->wait([](Inbox& i) { return i.ready; }));
    bool closed = client->wait([](Inbox& i) { return i.closed; }, 2000ms);
    EXPECT_EQ(closed, !open) << (open ? "with" : "without") << " an open stream";
    if (closed) {
      EXPECT_EQ(client->close.reason, CloseInfo::Reason::Timeout);
    }
  }
}

TEST(EndpointTest, GarbageDatagramsLeaveNoConnections) {
  auto ep = *Endpoint::bind({});
  auto local = SocketAddr::loopback_v4(ep->port());
  auto remote = SocketAddr::loopback_v4(9);
  std::vector<uint8_t> junk(1300, 0);
  junk[0] = 0xc0;  // long header, Initial
  junk[1] = junk[2] = junk[3] = 0;
  junk[4] = 1;  // version 1
  junk[5] = 8;  // dcid length
  for (int i = 0; i < 20; ++i) {
    junk[10] = static_cast<uint8_t>(i);
    ep->inject_datagram(local, remote, junk);
  }
  EXPECT_EQ(ep->stats().connections, 0u);
}

// A UDP socket on a loopback address: kept open it takes datagrams and never answers; closed, its
// port is one where nothing listens.
struct LoopbackUdp {
  int fd = -1;
  SocketAddr addr;
  explicit LoopbackUdp(bool v6) {
    auto any = v6 ? SocketAddr::loopback_v6(0) : SocketAddr::loopback_v4(0);
    fd = ::socket(any.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, any.sockaddr_ptr(), any.length()) != 0) return;
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    addr = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), len);
  }
  ~LoopbackUdp() { close(); }
  bool ok() const { return addr.length() != 0; }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A relay whose port is closed is told by its cause, not as a relay that does not answer; one that
// takes datagrams and never answers still is. Either way the endpoint keeps working, and a peer
// address that answers "port unreachable" is not taken for the relay's.
TEST(EndpointTest, RelayThatCannotBeUsedIsToldByItsCause) {
  struct Case {
    const char* name;
    bool v6;
    bool listening;
    std::string error;  // after the relay URL and ": "; PORT stands for the relay's port
  };
  const Case cases[] = {
      {"closed port, IPv4", false, false, "nothing listens at the relay's port 127.0.0.1:PORT"},
      {"closed port, IPv6", true, false, "nothing listens at the relay's port [::1]:PORT"},
      {"silent relay", false, true, "the relay did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackUdp relay(c.v6);
    if (!relay.ok()) {
      ASSERT_TRUE(c.v6) << "no IPv4 loopback";
      continue;  // this machine has no ::1
    }
    if (!c.listening) relay.close();
    auto url = "turn:" + relay.addr.to_string();
    EndpointConfig config;
    config.relay = RelaySetting{url, relay.addr, {"alice", "s3cret"}};
    config.relay_wait = 0ms;  // the test waits below
    auto a = Endpoint::bind(std::move(config));
    ASSERT_TRUE(a) << a.error();

    // A peer port where nothing listens, dialled while the relay is being asked: its "port
    // unreachable" answers must neither end the relay nor stop the endpoint.
    LoopbackUdp gone(false);
    gone.close();
    Pair p;
    auto lost = std::make_shared<Inbox>();
    (*a)->dial(EndpointAddr{p.b->key(), {IpAddr{gone.addr}}}, kAlpn,
               std::make_unique<Writer>(lost, pattern(10)));
    auto client = std::make_shared<Inbox>();
    (*a)->dial(loopback(*p.b, p.b->key()), kAlpn, std::make_unique<Writer>(client, pattern(5000)));
    ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.ended; }));
    EXPECT_EQ(p.server->bytes.size(), 5000u);
    ASSERT_TRUE(lost->wait([](Inbox& i) { return i.closed; }, 60s));
    EXPECT_FALSE(lost->ready);

    ASSERT_TRUE(eventually([&] { return !(*a)->stats().relay_error.empty(); }));
    auto stats = (*a)->stats();
    auto error = c.error;
    if (auto at = error.find("PORT"); at != std::string::npos)
      error.replace(at, 4, std::to_string(relay.addr.port()));
    EXPECT_EQ(stats.relay_error, url + ": " + error);
    EXPECT_FALSE(stats.relay_ready);
    for (const auto& entry : (*a)->addr().addrs)
      EXPECT_FALSE(std::holds_alternative<RelayAddr>(entry)) << "no relay entry";

    // Still working after the relay failed.
    auto again = std::make_shared<Inbox>();
    (*a)->dial(loopback(*p.b, p.b->key()), kAlpn, std::make_unique<Writer>(again, pattern(100)));
    ASSERT_TRUE(p.server->wait([](Inbox& i) { return i.bytes.size() == 5100; }));
  }
}

}  // namespace
}  // namespace p2p
