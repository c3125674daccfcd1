// Frames and hellos of the replication stream: round trips and what a peer must not get past.
#include <gtest/gtest.h>

#include "vesk_ui/replicate/wire.hpp"

namespace vesk_ui::replicate {
namespace {

// Sets every byte to b, so equal arguments give equal hashes and different arguments give
// different ones; the tests need nothing more of a hash.
automerge::ChangeHash hash_of(uint8_t b) {
  automerge::ChangeHash h;
  h.bytes.fill(b);
  return h;
}

TEST(ReplicationWire, FramesSurviveAnySplitOfTheStream) {
  std::vector<uint8_t> stream;
  // An empty payload, a small one and one of 70000 bytes; the default-built reader must take the
  // large one, so its limit is at least that.
  std::vector<std::vector<uint8_t>> payloads{{}, {1, 2, 3}, std::vector<uint8_t>(70000, 9)};
  for (const auto& p : payloads) {
    auto f = encode_frame(FrameKind::Sync, p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // A step of 1 splits the length prefix itself, 7 cuts headers and payloads at odd places, 4096
  // cuts the large payload many times, and the full size feeds everything at once; each must give
  // back the same three payloads.
  for (size_t step : {size_t(1), size_t(7), size_t(4096), stream.size()}) {
    FrameReader r;
    std::vector<std::vector<uint8_t>> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      r.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      // next() gives an error, an empty inner value when more bytes are needed, or one whole
      // frame; draining it after every feed picks up each frame that chunk completed.
      while (auto f = r.next()) {
        ASSERT_TRUE(f.has_value());
        if (!*f) break;
        EXPECT_EQ((*f)->kind, FrameKind::Sync);
        got.push_back((*f)->payload);
      }
    }
    EXPECT_EQ(got, payloads) << "step " << step;
    // Nothing is left half-read once the last frame has come out.
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(ReplicationWire, GarbageStopsTheReader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty frame", {0, 0, 0, 0}},
      {"unknown kind", {2, 0, 0, 0, 99, 1}},
      {"unknown kind before the rest", {200, 0, 0, 0, 9}},
      {"over the limit", {0x02, 0x10, 0, 0, 2}},  // 4098 bytes against a limit of 4096
      {"text", {'G', 'E', 'T', ' ', '/', ' '}},
  };
  for (const auto& c : cases) {
    // A 4096-byte limit, which the over-the-limit case exceeds by two.
    FrameReader r(4096);
    r.feed(c.bytes);
    auto f = r.next();
    EXPECT_FALSE(f.has_value()) << c.name;
    r.feed(encode_frame(FrameKind::Sync, std::vector<uint8_t>{1}));
    // A failure is sticky: a well-formed frame fed afterwards is still refused, so a stream that
    // once went wrong is never read again from later bytes.
    EXPECT_FALSE(r.next().has_value()) << c.name << ": stays failed";
  }
}

// A revision-2 reader passes over kinds a later program may send, and still stops at what is not
// the protocol at all.
TEST(ReplicationWire, ExtensibleReaderSkipsUnknownKinds) {
  std::vector<uint8_t> stream{3, 0, 0, 0, 200, 1, 2};  // kind 200, two bytes
  auto sync = encode_frame(FrameKind::Sync, std::vector<uint8_t>{5});
  stream.insert(stream.end(), sync.begin(), sync.end());
  // Byte by byte and all at once, so skipping must work whether the unknown frame's body arrives
  // in pieces or whole.
  for (size_t step : {size_t(1), stream.size()}) {
    // The second argument makes the reader pass over frames of unknown kind instead of failing on
    // them.
    FrameReader r(4096, true);
    std::vector<std::vector<uint8_t>> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      r.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      while (true) {
        auto f = r.next();
        ASSERT_TRUE(f.has_value()) << f.error();
        if (!*f) break;
        got.push_back((*f)->payload);
      }
    }
    // Only the Sync frame comes out; the kind-200 frame is dropped without an error.
    EXPECT_EQ(got, std::vector<std::vector<uint8_t>>{{5}}) << "step " << step;
  }
  FrameReader r(4096, true);
  // Skipping does not lift the limit: an unknown kind whose frame is longer than 4096 bytes still
  // stops the reader.
  r.feed(std::vector<uint8_t>{0x02, 0x10, 0, 0, 200});
  EXPECT_FALSE(r.next().has_value()) << "an unknown kind over the limit";
  // Each protocol name maps to a revision number; kSyncAlpnLinks is revision 2, the revision whose
  // reader the comment above describes.
  EXPECT_EQ(sync_protocol_of(kSyncAlpnLinks), 2);
  EXPECT_EQ(sync_protocol_of(kSyncAlpnNamed), 1);
  EXPECT_EQ(sync_protocol_of(kSyncAlpn), 0);
}

TEST(ReplicationWire, HellosRoundTripAndMalformedOnesAreRefused) {
  // Two hash lists and an address; the second hello has an address but an empty second list, so
  // both shapes must round-trip.
  Hello h{{hash_of(1)}, {hash_of(2), hash_of(3)}, ""};
  Hello with_address{{hash_of(1)}, {}, R"({"id":"ab","addrs":[]})"};
  for (const auto& hello : {h, with_address}) EXPECT_EQ(*decode_hello(encode_hello(hello)), hello);
  auto bytes = encode_hello(h);
  auto truncated = bytes;
  truncated.pop_back();
  auto extra = bytes;
  extra.push_back(0);
  auto version = bytes;
  // The first byte is the version, as the named-hello test also checks; any other value is
  // refused.
  version[0] = 9;
  // A valid version followed by a length field claiming far more than the input holds.
  std::vector<uint8_t> huge{kHelloVersion, 0xff, 0xff, 0xff, 0xff};
  // An address whose length says more, or less, than follows; one over the limit.
  auto address_short = encode_hello(with_address);
  address_short.pop_back();
  auto address_long = encode_hello(with_address);
  address_long.push_back('x');
  // encode_hello writes an address longer than kMaxHelloAddress without complaint; only decoding
  // refuses it.
  auto address_huge = encode_hello(Hello{{}, {}, std::string(kMaxHelloAddress + 1, 'a')});
  for (const auto& bad : {truncated, extra, version, huge, std::vector<uint8_t>{}, address_short,
                          address_long, address_huge})
    EXPECT_FALSE(decode_hello(bad));
}

// The newer hello also names the user; the first form has no room for one, so a program that
// reads only that form is never sent it.
TEST(ReplicationWire, NamedHellosCarryTheUserAndRefuseWhatIsNotAnId) {
  const Hello named{{hash_of(1)}, {hash_of(2)}, R"({"id":"ab","addrs":[]})", "u_josé lovelace"};
  const Hello no_user{{hash_of(1)}, {}, "", ""};
  // The true argument picks the newer form that carries the user; a filled and an empty user must
  // both round-trip.
  for (const auto& hello : {named, no_user})
    EXPECT_EQ(*decode_hello(encode_hello(hello, true)), hello);
  // The first form drops the user and reads as it always did.
  auto first = encode_hello(named);
  EXPECT_EQ(first[0], kHelloVersion);
  Hello without = named;
  without.user.clear();
  // Decoding the first form gives the hello with its user cleared, since that form holds none.
  EXPECT_EQ(*decode_hello(first), without);

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A newer-form hello whose only content is the given user, so each row below that uses it fails
  // on the user alone.
  auto with_user = [&](std::string user) { return encode_hello(Hello{{}, {}, "", user}, true); };
  auto cut = encode_hello(named, true);
  cut.pop_back();
  auto extra = encode_hello(named, true);
  extra.push_back(0);
  const Bad rows[] = {
      {"a control character", with_user("u_ada\nroot")},
      {"a C1 control character", with_user("u_ada\xc2\x9b" "2J")},
      {"DEL", with_user("u_ada\x7f")},
      {"not UTF-8", with_user("u_\xff\xfe")},
      {"an overlong encoding", with_user("u_\xc0\xaf")},
      {"a character cut short", with_user("u_\xe2\x82")},
      {"over the limit", with_user(std::string(kMaxHelloUser + 1, 'a'))},
      {"cut short", cut},
      {"a byte after the user", extra},
  };
  // Every row must be refused: C0 and C1 controls, DEL, bytes that are not UTF-8, overlong or
  // cut-short characters, a user over the limit, and a hello cut short or with a byte after it.
  for (const auto& row : rows) EXPECT_FALSE(decode_hello(row.bytes)) << row.name;
  // The limit is inclusive: a user of exactly kMaxHelloUser bytes is accepted.
  EXPECT_TRUE(decode_hello(with_user(std::string(kMaxHelloUser, 'a'))));
}

// Unrelated only when both first lists are non-empty and share no hash: an empty hello is related
// to anything, a hello to itself, and ab shares hash 2 with b.
TEST(ReplicationWire, OnlyTwoHistoriesWithNoSharedRootAreUnrelated) {
  Hello empty;
  Hello a{{hash_of(1)}, {}, ""};
  Hello b{{hash_of(2)}, {}, ""};
  Hello ab{{hash_of(1), hash_of(2)}, {}, ""};
  EXPECT_FALSE(unrelated_histories(empty, a));
  EXPECT_FALSE(unrelated_histories(a, empty));
  EXPECT_FALSE(unrelated_histories(a, a));
  EXPECT_FALSE(unrelated_histories(ab, b));
  EXPECT_TRUE(unrelated_histories(a, b));
}

}  // namespace
}  // namespace vesk_ui::replicate
