// STUN/TURN messages and the relay client against a scripted server: encoding, integrity, the
// credential challenge, stale nonces, refreshes, channels and error answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "p2p/relay_setting.hpp"
#include "p2p/stun.hpp"
#include "p2p/turn_client.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using stun::Class;
using stun::Message;

// Dereferences the parse result without a check, so each literal passed here must be a valid
// address in the form SocketAddr::parse accepts, with brackets around IPv6 hosts.
SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

TEST(StunTest, KnownResponseDecodesAndVerifies) {
  // A published sample response (IPv4 XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY with a short-term
  // password, FINGERPRINT), so our encoding agrees with other implementations.
  const std::vector<uint8_t> sample = {
      0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
      0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
      0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
      0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
      0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
  // ASSERT stops the test if decoding fails, and prints the decoder's error text, because every
  // later line dereferences the result.
  auto m = stun::decode(sample);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->method, stun::kBinding);
  EXPECT_EQ(m->cls, Class::Success);
  EXPECT_EQ(m->xor_address(stun::kXorMappedAddress)->to_string(), "192.0.2.1:32853");
  std::string password = "VOgYmcXo6WrTqBz/QlBxDz";
  std::vector<uint8_t> key(password.begin(), password.end());
  EXPECT_TRUE(stun::check_integrity(*m, sample, key));
  // Flipping one bit of the key must make the same bytes fail the check, so the check depends on
  // the key and not on the message alone.
  key[0] ^= 1;
  EXPECT_FALSE(stun::check_integrity(*m, sample, key));
}

TEST(StunTest, EncodeDecodeRoundTripsAndRefusesMalformed) {
  Message m;
  m.method = stun::kChannelBind;
  m.cls = Class::Request;
  // A fresh random transaction id makes the round trip compare a value the encoder could not have
  // hard-coded.
  m.txid = stun::random_transaction_id();
  // One IPv4 and one IPv6 address exercise the XOR encoding for both families; the realm text is
  // 10 bytes, not a multiple of four, so its attribute needs padding on the wire.
  m.add_xor_address(stun::kXorPeerAddress, addr("198.51.100.7:4000"))
      .add_xor_address(stun::kXorRelayedAddress, addr("[2001:db8::5]:65000"))
      .add_u32(stun::kLifetime, 600)
      .add_text(stun::kRealm, "odd-length");
  auto key = stun::long_term_key("user", "realm", "pass");
  auto bytes = stun::encode(m, key);
  auto back = stun::decode(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->method, stun::kChannelBind);
  EXPECT_EQ(back->cls, Class::Request);
  EXPECT_EQ(back->txid, m.txid);
  EXPECT_EQ(back->xor_address(stun::kXorPeerAddress)->to_string(), "198.51.100.7:4000");
  EXPECT_EQ(back->xor_address(stun::kXorRelayedAddress)->to_string(), "[2001:db8::5]:65000");
  EXPECT_EQ(back->u32(stun::kLifetime), 600u);
  EXPECT_EQ(back->text(stun::kRealm), "odd-length");
  EXPECT_TRUE(stun::check_integrity(*back, bytes, key));
  // Changing only the password gives a different long-term key, and the integrity check must then
  // fail.
  EXPECT_FALSE(stun::check_integrity(*back, bytes, stun::long_term_key("user", "realm", "x")));

  Message error;
  error.method = stun::kAllocate;
  error.cls = Class::Error;
  // The ERROR-CODE value carries the class (4) in the third byte and the number (38) in the
  // fourth, read back as 4 * 100 + 38 = 438; the scripted server's fail lambda builds codes the
  // same way.
  error.add(stun::kErrorCode, {0, 0, 4, 38});
  // A second attribute of the same type; the test expects the decoder to keep the first one and
  // the lookup to return it.
  error.add_text(stun::kErrorCode, "ignored: only the first counts");
  auto e = stun::decode(stun::encode(error));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cls, Class::Error);
  EXPECT_EQ(e->error()->first, 438);

  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto flipped = bytes;
  // Byte 24 is the first value byte of the first attribute, just past the 20-byte header and the
  // 4-byte attribute header.
  flipped[24] ^= 0x40;  // caught by the fingerprint
  auto longer = bytes;
  // One trailing byte makes the datagram longer than the header's length field says.
  longer.push_back(0);
  auto overrun = bytes;
  // Byte 22 is the high byte of the first attribute's length field, so it now claims at least
  // 0xFF00 bytes.
  overrun[22] = 0xFF;  // first attribute claims more than there is
  auto cookie = bytes;
  // Byte 5 lies inside the magic cookie, which occupies bytes 4 to 7 of the header.
  cookie[5] = 0;
  // The channel-data case starts with the top bits 01, while a STUN message must start with two
  // zero bits.
  std::vector<Bad> bad = {{"empty", {}},
                          {"short header", {0, 1, 0, 0, 0x21, 0x12}},
                          {"bit flipped", flipped},
                          {"datagram longer than length", longer},
                          {"attribute overrun", overrun},
                          {"no magic cookie", cookie},
                          {"channel data is not STUN", {0x40, 0, 0, 0}}};
  // Each case is labelled with its description, so a failure names the input that was wrongly
  // accepted.
  for (const auto& b : bad) EXPECT_FALSE(stun::decode(b.bytes)) << b.what;
}

TEST(StunTest, ChannelDataFraming) {
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  // The frame is a 4-byte header (channel number, length) followed by the payload.
  auto framed = stun::encode_channel_data(0x4001, payload);
  auto cd = stun::decode_channel_data(framed);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(std::vector<uint8_t>(cd->data.begin(), cd->data.end()), payload);
  // The header still says 5, so the extra byte is treated as padding and not as data.
  framed.push_back(0);  // padding is allowed over UDP
  EXPECT_TRUE(stun::decode_channel_data(framed));
  // The length field claims 9 bytes but only one follows, so the truncated frame is refused.
  EXPECT_FALSE(stun::decode_channel_data(std::vector<uint8_t>{0x40, 0x01, 0x00, 0x09, 1}));
  // Channel 0x5000 is refused, so the decoder accepts no channel number above 0x4FFF.
  EXPECT_FALSE(stun::decode_channel_data(std::vector<uint8_t>{0x50, 0x00, 0x00, 0x00}));
}

// A TURN server that answers by script, checking credentials the way a real one does.
struct ScriptedServer {
  std::string realm = "team.example";
  std::string password = "right";
  std::string nonce = "n1";
  // Decremented by each forced 438; each one also changes the nonce, so the client has to adopt
  // the new value before it is let through.
  int stale_answers = 0;       // next authenticated requests answered 438 with a new nonce
  int error_code = 0;          // answer Allocate with this error
  bool sign_wrong = false;     // success answers carry a bad MESSAGE-INTEGRITY
  bool lost_allocation = false;  // Refresh answered 437
  // Decremented by each refused Allocate; a test sets it to 100 so the client runs out of attempts
  // first.
  int mismatches = 0;  // an earlier run's allocation on this address: Allocate answered 437
  uint32_t lifetime = 600;
  std::vector<Message> seen;

  // Records every message that decodes, indications included, and answers only requests; nothing
  // comes back for anything else, so run delivers nothing. Binding is answered without
  // credentials. For other methods the checks run in this order: missing integrity or wrong
  // credentials gives 401 with a challenge, a forced-stale or mismatched nonce gives 438, then the
  // Allocate and Refresh errors, and otherwise a signed success.
  std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& bytes) {
    auto m = stun::decode(bytes);
    if (!m) return std::nullopt;
    seen.push_back(*m);
    if (m->cls != Class::Request) return std::nullopt;
    Message out;
    out.method = m->method;
    out.txid = m->txid;
    // The key uses the server's own password, so a client made with "wrong" signs with another key
    // and every attempt gets 401.
    auto key = stun::long_term_key("alice", realm, password);
    if (m->method == stun::kBinding) {
      out.cls = Class::Success;
      out.add_xor_address(stun::kXorMappedAddress, addr("203.0.113.9:50000"));
      return stun::encode(out);
    }
    // For 486 the value bytes are 4 and 86; a challenge adds REALM and NONCE, which the client
    // needs to build its key and retry.
    auto fail = [&](int code, bool challenge) {
      out.cls = Class::Error;
      out.add(stun::kErrorCode,
              {0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)});
      if (challenge) out.add_text(stun::kRealm, realm).add_text(stun::kNonce, nonce);
      return stun::encode(out);
    };
    if (!m->find(stun::kMessageIntegrity)) return fail(401, true);
    if (m->text(stun::kUsername) != "alice" || !stun::check_integrity(*m, bytes, key))
      return fail(401, true);
    if (stale_answers > 0 || m->text(stun::kNonce) != nonce) {
      if (stale_answers > 0) --stale_answers;
      // The new nonce is the old one with "x" appended (n1 becomes n1x), so it never matches a
      // nonce the client already holds.
      nonce += "x";
      return fail(438, true);
    }
    if (m->method == stun::kAllocate && error_code) return fail(error_code, false);
    if (m->method == stun::kAllocate && mismatches > 0) {
      --mismatches;
      return fail(437, false);
    }
    if (m->method == stun::kRefresh && lost_allocation) return fail(437, false);
    out.cls = Class::Success;
    if (m->method == stun::kAllocate) {
      out.add_xor_address(stun::kXorRelayedAddress, addr("192.0.2.50:49152"));
      out.add_xor_address(stun::kXorMappedAddress, addr("203.0.113.9:50000"));
    }
    if (m->method == stun::kAllocate || m->method == stun::kRefresh)
      out.add_u32(stun::kLifetime, lifetime);
    // With sign_wrong the success is signed with an unrelated key; the test expects the client to
    // stay Allocating, so it must not act on such an answer.
    return stun::encode(out, sign_wrong ? stun::long_term_key("x", "y", "z") : key);
  }

  // Delivers everything the client has to say, and the answers back, until it is quiet.
  void run(TurnClient& client, TurnClient::Time now) {
    // Ten rounds bound a client that never goes quiet; every answer in a call is delivered at the
    // same time value.
    for (int round = 0; round < 10; ++round) {
      auto out = client.take_outgoing();
      if (out.empty()) return;
      for (auto& d : out)
        if (auto a = answer(d)) client.receive(*a, now);
    }
  }

  // Counts only requests, so Send and Data indications are left out and each retransmission or
  // retry adds one.
  size_t count(uint16_t method) const {
    return std::count_if(seen.begin(), seen.end(), [&](const Message& m) {
      return m.method == method && m.cls == Class::Request;
    });
  }
};

// The default password is the one the scripted server expects.
TurnClient make_client(std::string password = "right") {
  return TurnClient(addr("192.0.2.1:3478"), {"alice", std::move(password)});
}

TEST(TurnClientTest, AllocationOutcomes) {
  struct Case {
    const char* name;
    std::string password;
    int stale_answers;
    int error_code;
    bool sign_wrong;
    TurnClient::State state;
    std::string error;  // a part of the error text
  };
  // "nonces keep going stale" has nine forced 438s, more than the client retries before it gives
  // up with 438 in its error.
  const Case cases[] = {
      {"challenge then success", "right", 0, 0, false, TurnClient::State::Ready, ""},
      {"stale nonce then success", "right", 1, 0, false, TurnClient::State::Ready, ""},
      {"wrong password", "wrong", 0, 0, false, TurnClient::State::Failed, "refused the credentials"},
      {"quota reached", "right", 0, 486, false, TurnClient::State::Failed, "486"},
      {"answer not signed with our key", "right", 0, 0, true, TurnClient::State::Allocating, ""},
      {"nonces keep going stale", "right", 9, 0, false, TurnClient::State::Failed, "438"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.stale_answers = c.stale_answers;
    server.error_code = c.error_code;
    server.sign_wrong = c.sign_wrong;
    auto client = make_client(c.password);
    auto t0 = TurnClient::Clock::now();
    client.start(t0);
    server.run(client, t0);
    EXPECT_EQ(client.state(), c.state);
    // An empty expected fragment matches any error text, because find("") returns 0.
    EXPECT_NE(client.error().find(c.error), std::string::npos) << client.error();
    // Checks that the password is never part of the error text, even when credentials are refused.
    EXPECT_EQ(client.error().find(c.password), std::string::npos) << "the password is never shown";
    // Expected even when no Allocate succeeds, so the reflexive address must come from the Binding
    // answer, which the server gives without credentials.
    EXPECT_EQ(client.reflexive()->to_string(), "203.0.113.9:50000");
    if (c.state == TurnClient::State::Ready) {
      EXPECT_EQ(client.relayed()->to_string(), "192.0.2.50:49152");
    } else {
      EXPECT_FALSE(client.relayed());
    }
  }
}

// A run before this one on the same local port left its allocation at the server (a crash), or
// the server keeps the session of one that gave it back for a moment: the client gives it back
// once and asks again a second apart, for a while.
TEST(TurnClientTest, AnAllocationHeldForThisAddressIsGivenBackAndAskedForAgain) {
  struct Case {
    int mismatches;
    int seconds;  // timer turns, one a second
    TurnClient::State state;
  };
  // One refusal reaches Ready with no timer turn, while four need three turns. So the first new
  // request goes out at once and later ones wait a second each; 100 refusals outlast twelve
  // seconds and the client fails.
  const Case cases[] = {
      {1, 0, TurnClient::State::Ready},
      {4, 3, TurnClient::State::Ready},
      {100, 12, TurnClient::State::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mismatches);
    ScriptedServer server;
    server.mismatches = c.mismatches;
    auto client = make_client();
    auto t = TurnClient::Clock::now();
    client.start(t);
    server.run(client, t);
    for (int i = 1; i <= c.seconds; ++i) {
      client.on_timer(t + std::chrono::seconds(i));
      server.run(client, t + std::chrono::seconds(i));
    }
    EXPECT_EQ(client.state(), c.state) << client.error();
    // In every case exactly one Refresh is seen, so the client gives the allocation back only
    // once, however often it is refused.
    EXPECT_EQ(server.count(stun::kRefresh), 1u) << "given back once";
    if (c.state == TurnClient::State::Failed) {
      EXPECT_NE(client.error().find("437"), std::string::npos) << client.error();
    }
  }
}

// No server answers, so the client is driven only by its own timer until it stops Allocating or 40
// steps pass.
TEST(TurnClientTest, UnansweredRequestsAreResentThenGivenUp) {
  auto client = make_client();
  auto t = TurnClient::Clock::now();
  client.start(t);
  size_t allocates = 0;
  for (int step = 0; step < 40 && client.state() == TurnClient::State::Allocating; ++step) {
    // Assumes every outgoing datagram decodes as STUN, and counts only the Allocates among them.
    for (auto& d : client.take_outgoing()) allocates += stun::decode(d)->method == stun::kAllocate;
    // Assumes a timer is always pending while the client is Allocating; each step jumps straight
    // to it.
    t = *client.next_timer();
    client.on_timer(t);
  }
  // Every send of the Allocate, the first one included, counts toward kMaxSends before the client
  // gives up.
  EXPECT_EQ(allocates, static_cast<size_t>(TurnClient::kMaxSends));
  EXPECT_EQ(client.state(), TurnClient::State::Failed);
  EXPECT_EQ(client.error(), "the relay did not answer");
}

// The server's port answered "unreachable": an allocation being asked for fails at once, for good
// (also one waiting to be asked for again); one already held is kept.
TEST(TurnClientTest, AClosedPortFailsAnAllocationButNotOneHeld) {
  struct Case {
    const char* name;
    bool answered;   // the server answers before the port closes
    int mismatches;  // Allocate refused with 437 this often
    TurnClient::State state;
  };
  const Case cases[] = {
      {"no answer yet", false, 0, TurnClient::State::Failed},
      {"waiting to ask again", true, 4, TurnClient::State::Failed},
      {"allocation held", true, 0, TurnClient::State::Ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.mismatches = c.mismatches;
    auto client = make_client();
    auto t = TurnClient::Clock::now();
    client.start(t);
    if (c.answered) server.run(client, t);
    // Discards whatever the client queued, so only the port_unreachable call decides the outcome.
    client.take_outgoing();
    client.port_unreachable();
    EXPECT_EQ(client.state(), c.state);
    if (c.state == TurnClient::State::Failed) {
      EXPECT_EQ(client.error(), "nothing listens at the relay's port 192.0.2.1:3478");
      // After failing, no timer is pending, and a later timer turn asks for nothing.
      EXPECT_FALSE(client.next_timer());
      client.on_timer(t + 60s);
      EXPECT_TRUE(client.take_outgoing().empty()) << "nothing is asked for after failing";
      EXPECT_EQ(client.state(), TurnClient::State::Failed);
    } else {
      EXPECT_TRUE(client.error().empty());
      EXPECT_TRUE(client.relayed());
    }
  }
}

TEST(TurnClientTest, RefreshesBeforeExpiryAndReallocatesWhenForgotten) {
  ScriptedServer server;
  auto client = make_client();
  auto t = TurnClient::Clock::now();
  client.start(t);
  server.run(client, t);
  ASSERT_EQ(client.state(), TurnClient::State::Ready);
  // A second run delivers what the client queues once it is Ready, the permissions for the relay's
  // own address.
  server.run(client, t);  // the permissions for the relay's own address
  auto generation = client.generation();

  // Nothing before a minute ahead of expiry; then a Refresh, which a stale nonce does not stop.
  client.on_timer(t + 530s);
  server.run(client, t + 530s);
  EXPECT_EQ(server.count(stun::kRefresh), 0u);
  server.stale_answers = 1;
  client.on_timer(t + 540s);
  server.run(client, t + 540s);
  EXPECT_EQ(server.count(stun::kRefresh), 2u);  // the stale one and its retry
  EXPECT_EQ(client.state(), TurnClient::State::Ready);
  // A successful Refresh keeps the same allocation, so the generation does not change.
  EXPECT_EQ(client.generation(), generation);

  // The server forgot the allocation: a new one is made.
  server.lost_allocation = true;
  // The refresh at 540 s renewed the lifetime to expire at 1140 s, so the next refresh falls due
  // at 1080 s; the server answers it with 437.
  client.on_timer(t + 1080s);
  server.run(client, t + 1080s);
  EXPECT_EQ(client.state(), TurnClient::State::Ready);
  EXPECT_GT(client.generation(), generation);
  // The new Allocate needs no fresh challenge, because the client still holds the nonce it learned
  // in the stale answer.
  EXPECT_EQ(server.count(stun::kAllocate), 3u);  // challenge, success, and the new allocation
}

TEST(TurnClientTest, PeersGetChannelsAndTheirDataComesBack) {
  ScriptedServer server;
  auto client = make_client();
  auto t = TurnClient::Clock::now();
  client.start(t);
  server.run(client, t);
  ASSERT_EQ(client.state(), TurnClient::State::Ready);
  auto peer = addr("198.51.100.7:4000");
  std::vector<uint8_t> payload = {9, 8, 7};

  // Before the channel is bound: a Send indication; the bind goes out with it.
  auto first = client.wrap(peer, payload, t);
  auto send = stun::decode(first);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->method, stun::kSend);
  EXPECT_EQ(send->cls, Class::Indication);
  EXPECT_EQ(send->xor_address(stun::kXorPeerAddress), peer);
  EXPECT_EQ(*send->find(stun::kDataAttr), payload);
  server.run(client, t);
  EXPECT_EQ(server.count(stun::kChannelBind), 1u);

  // Once the ChannelBind is answered, the same call frames the payload as ChannelData.
  auto framed = client.wrap(peer, payload, t);
  auto cd = stun::decode_channel_data(framed);
  ASSERT_TRUE(cd);
  // The client's own frame is fed back as if the server had sent it.
  auto got = client.receive(framed, t);  // the server's ChannelData has the same form
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, peer);
  EXPECT_EQ(std::vector<uint8_t>(got->data.begin(), got->data.end()), payload);

  // Data indications: only from peers we let in.
  auto data_from = [&](const SocketAddr& from) {
    Message m;
    m.method = stun::kData;
    m.cls = Class::Indication;
    m.txid = stun::random_transaction_id();
    m.add_xor_address(stun::kXorPeerAddress, from).add(stun::kDataAttr, payload);
    return stun::encode(m);
  };
  // A different port on a permitted IP is accepted, because TURN permissions cover an IP address
  // and not a port.
  EXPECT_TRUE(client.receive(data_from(addr("198.51.100.7:4001")), t));
  EXPECT_FALSE(client.receive(data_from(addr("198.51.100.99:4000")), t));
  // Channel 0x4FFF was never bound, so its data is dropped.
  EXPECT_FALSE(client.receive(stun::encode_channel_data(0x4FFF, payload), t));

  // The channel is renewed before the server lets it lapse.
  client.on_timer(t + 541s);
  server.run(client, t + 541s);
  EXPECT_EQ(server.count(stun::kChannelBind), 2u);

  // Unused for ten minutes, the peer is let go: neither its channel nor its address passes.
  client.on_timer(t + 601s);
  EXPECT_FALSE(client.receive(framed, t + 601s));
  EXPECT_FALSE(client.receive(data_from(addr("198.51.100.7:4001")), t + 601s));
}

TEST(RelaySettingTest, UrlsCredentialsAndEntries) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // A missing port defaults to 3478, and brackets are stripped from an IPv6 host. The turns and
  // stun schemes, an empty host, port 0, a port above 65535, user info and a query are all
  // refused.
  const Case cases[] = {
      {"turn:relay.example:3479", true, "relay.example", 3479},
      {"turn:192.0.2.1", true, "192.0.2.1", 3478},
      {"turn:[2001:db8::1]:5000", true, "2001:db8::1", 5000},
      {"turns:relay.example:5349", false, "", 0},
      {"stun:relay.example", false, "", 0},
      {"turn:", false, "", 0},
      {"turn:relay.example:0", false, "", 0},
      {"turn:relay.example:70000", false, "", 0},
      {"turn:user:pw@relay.example", false, "", 0},
      {"turn:relay.example?transport=tcp", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_turn_url(c.url);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.url;
    // Host and port are compared only for URLs meant to parse; a wrongly accepted URL is reported
    // by the has_value check alone.
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    }
  }

  // The process id in the directory name keeps concurrent test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("relay-setting-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / kRelayCredentialsFile;
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its mode is changed.
  std::ofstream(file) << "username=alice\npassword=s3cret\n";
  ::chmod(file.c_str(), 0644);
  // Mode 0644 lets other users read the file, so it is refused with a hint to use chmod 600.
  auto open = read_relay_credentials(file);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("chmod 600"), std::string::npos);
  ::chmod(file.c_str(), 0600);
  auto creds = read_relay_credentials(file);
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->username, "alice");
  EXPECT_EQ(creds->password, "s3cret");

  // The candidate files are tried in order: the absent one is skipped and the second one supplies
  // the credentials. The outer result is a success that holds a setting.
  auto setting = relay_setting("turn:127.0.0.1:3478", {dir / "absent", file});
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ((*setting)->server.to_string(), "127.0.0.1:3478");
  // With no URL the result is a success holding no relay, even when a credentials file exists.
  EXPECT_TRUE(relay_setting(nullptr, {file}) && !*relay_setting(nullptr, {file}));
  // A URL with no readable credentials file is an error that mentions credentials.
  auto missing = relay_setting("turn:127.0.0.1", {dir / "absent"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("credentials"), std::string::npos);
  std::filesystem::remove_all(dir);

  // The relayed address is appended to the server URL as a relayed= query.
  RelayAddr entry{relay_entry("turn:relay.example:3478", addr("192.0.2.50:49152"))};
  EXPECT_EQ(entry.url, "turn:relay.example:3478?relayed=192.0.2.50:49152");
  EXPECT_EQ(relayed_address(entry), addr("192.0.2.50:49152"));
  // A URL without that query yields no relayed address.
  EXPECT_FALSE(relayed_address(RelayAddr{"https://relay.example/"}));
}

}  // namespace
}  // namespace p2p
