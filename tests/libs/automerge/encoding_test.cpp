// LEB128, column encodings, DEFLATE and SHA-256: the byte-level layer on its own.
#include <gtest/gtest.h>

#include <limits>

#include "automerge/encoding.hpp"

namespace am = automerge;
namespace enc = automerge::enc;

namespace {

// Parses hex byte pairs spaced one apart, stepping three characters per byte: "80 01" reads "80"
// at 0 and "01" at 3, then stops at 6. An empty string gives no bytes.
am::Bytes hexb(std::string_view h) {
  am::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(AutomergeLeb128, UnsignedEdgeValues) {
  struct Case {
    std::uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},           {127, "7f"},
               {128, "80 01"},      {16383, "ff 7f"},
               {16384, "80 80 01"}, {UINT64_MAX, "ff ff ff ff ff ff ff ff ff 01"}};
  // Each value must encode to exactly its bytes and decode back, with the reader consuming them
  // all, which ok() && done() checks. 128 needs a second byte because seven bits hold at most 127.
  for (auto& c : cases) {
    am::Bytes out;
    enc::put_uleb(out, c.v);
    EXPECT_EQ(out, hexb(c.hex)) << c.v;
    enc::Reader r(out);
    EXPECT_EQ(r.uleb(), c.v);
    EXPECT_TRUE(r.ok() && r.done());
  }
}

TEST(AutomergeLeb128, SignedEdgeValues) {
  struct Case {
    std::int64_t v;
    const char* hex;
  } cases[] = {{0, "00"},
               {1, "01"},
               {63, "3f"},
               {64, "c0 00"},
               {-1, "7f"},
               {-64, "40"},
               {-65, "bf 7f"},
               {127, "ff 00"},
               {300, "ac 02"},
               {-129, "ff 7e"},
               {INT64_MAX, "ff ff ff ff ff ff ff ff ff 00"},
               {INT64_MIN, "80 80 80 80 80 80 80 80 80 7f"}};
  // Signed encoding stops once bit 0x40 of the last byte matches the sign. 64 would set that bit
  // alone, so it needs "c0 00". 300 gives 0x2c plus the continuation bit (0xac), then 2.
  for (auto& c : cases) {
    am::Bytes out;
    enc::put_sleb(out, c.v);
    EXPECT_EQ(out, hexb(c.hex)) << c.v;
    enc::Reader r(out);
    EXPECT_EQ(r.sleb(), c.v);
    EXPECT_TRUE(r.ok() && r.done());
  }
}

TEST(AutomergeLeb128, RejectsOverflowAndTruncation) {
  const char* bad_u[] = {"ff ff ff ff ff ff ff ff ff 02", "80 80 80 80 80 80 80 80 80 80 01", "80",
                         ""};
  // Refused inputs are a tenth byte carrying bits past 64, an eleventh byte, a continuation byte
  // with nothing after it, and no bytes at all. Each must leave the reader failed with a message.
  for (auto h : bad_u) {
    auto b = hexb(h);
    enc::Reader r(b);
    r.uleb();
    EXPECT_FALSE(r.ok()) << h;
    EXPECT_FALSE(r.error().empty());
  }
  // A tenth byte may only be the sign extension 00 or 7f, as the INT64_MAX and INT64_MIN cases
  // show, so 01 and 7e are refused. A lone continuation byte is refused too.
  const char* bad_s[] = {"ff ff ff ff ff ff ff ff ff 01", "80 80 80 80 80 80 80 80 80 7e", "ff"};
  for (auto h : bad_s) {
    auto b = hexb(h);
    enc::Reader r(b);
    r.sleb();
    EXPECT_FALSE(r.ok()) << h;
  }
}

using OptU = std::optional<std::uint64_t>;

TEST(AutomergeColumns, CanonicalRleExamples) {
  std::vector<OptU> v1 = {0, 0, 0, std::nullopt, std::nullopt, 1, 2, 3};
  // A positive count repeats the next value, 00 and a count give that many nulls, and a negative
  // count opens a literal run. Here 03 00 is three zeros, 00 02 two nulls, and 7d the literals 1,
  // 2, 3.
  EXPECT_EQ(enc::encode_uint_rle(v1), hexb("03 00 00 02 7d 01 02 03"));
  std::vector<OptU> v2 = {1, 1, 2, 2};
  EXPECT_EQ(enc::encode_uint_rle(v2), hexb("02 01 02 02"));
  std::vector<OptU> v3 = {1, 2, 2, 3};
  EXPECT_EQ(enc::encode_uint_rle(v3), hexb("7f 01 02 02 7f 03"));
  std::vector<OptU> v4 = {5, std::nullopt, std::nullopt};
  EXPECT_EQ(enc::encode_uint_rle(v4), hexb("7f 05 00 02"));
  std::vector<OptU> nulls = {std::nullopt, std::nullopt};
  // A column holding only nulls encodes to no bytes at all.
  EXPECT_TRUE(enc::encode_uint_rle(nulls).empty());
  for (auto* v : {&v1, &v2, &v3, &v4}) {
    auto bytes = enc::encode_uint_rle(*v);
    // The second argument caps how many rows the decoder may produce.
    auto back = enc::decode_uint_rle(bytes, 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
  }
}

TEST(AutomergeColumns, StringRle) {
  std::vector<std::optional<std::string_view>> v = {"a", "", std::nullopt, "boo", "boo"};
  auto bytes = enc::encode_string_rle(v);
  // 7e opens a literal run of two length-prefixed strings, "a" and the empty one. 00 01 is one
  // null, and 02 repeats the three-byte "boo" twice.
  EXPECT_EQ(bytes, hexb("7e 01 61 00 00 01 02 03 62 6f 6f"));
  auto back = enc::decode_string_rle(bytes, 10);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 5u);
  EXPECT_EQ((*back)[0], "a");
  EXPECT_FALSE((*back)[2].has_value());
  EXPECT_EQ((*back)[4], "boo");
}

TEST(AutomergeColumns, Delta) {
  std::vector<OptU> v = {3, 4, 5, 6, 9, 7, 8};
  // The differences 3, 1, 1, 1, 3, -2, 1 are run-length coded. 7f 03 is one literal, 03 01 repeats
  // 1 three times, and 7d carries 3, -2 (as 7e) and 1.
  EXPECT_EQ(enc::encode_delta(v), hexb("7f 03 03 01 7d 03 7e 01"));
  std::vector<OptU> w = {1, 2, std::nullopt, 3};
  // A null leaves the running value alone, so the 3 after it is still a difference of 1 from 2.
  EXPECT_EQ(enc::encode_delta(w), hexb("02 01 00 01 7f 01"));
  auto back = enc::decode_delta(enc::encode_delta(w), 10);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[3], 3);
  EXPECT_FALSE((*back)[2].has_value());
  // Signed values wrap in 64 bits.
  std::vector<std::optional<std::int64_t>> s = {INT64_MIN, INT64_MAX, -1, 0};
  // Differences between the extreme values overflow and wrap, yet adding them back restores every
  // value.
  auto sb = enc::decode_delta(enc::encode_delta_signed(s), 10);
  ASSERT_TRUE(sb);
  EXPECT_EQ(*sb, s);
}

TEST(AutomergeColumns, Boolean) {
  // Run counts alternate starting with false, so a leading true run needs a count of 0 first: none
  // false, two true, three false.
  EXPECT_EQ(enc::encode_bool({true, true, false, false, false}), hexb("00 02 03"));
  EXPECT_EQ(enc::encode_bool({false, false}), hexb("02"));
  EXPECT_TRUE(enc::encode_bool({}).empty());
  auto back = enc::decode_bool(hexb("00 02 03"), 10);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<bool>{true, true, false, false, false}));
}

TEST(AutomergeColumns, RunLengthsCannotExceedTheRowLimit) {
  // A repeat run claiming 2^40 rows, a null run of 2^62 and a boolean run: all refused.
  auto big_repeat = hexb("80 80 80 80 80 20 01");
  // A run of 2^40 rows exceeds the 1000-row cap, and the error must name the cause.
  auto r1 = enc::decode_uint_rle(big_repeat, 1000);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().find("too many rows"), std::string::npos);
  EXPECT_FALSE(enc::decode_uint_rle(hexb("00 80 80 80 80 80 80 80 80 40"), 1000));
  EXPECT_FALSE(enc::decode_bool(hexb("80 80 80 80 10"), 1000));
  EXPECT_FALSE(enc::decode_string_rle(hexb("7f 05 61"), 10));  // string longer than the data
}

TEST(AutomergeValues, RoundTripEveryKind) {
  std::vector<am::ScalarValue> vals = {am::Null{},
                                       true,
                                       false,
                                       std::int64_t{-5},
                                       std::uint64_t{1} << 63,
                                       1.5,
                                       std::string("héllo"),
                                       am::Bytes{1, 2, 3},
                                       am::Counter{-7},
                                       am::Timestamp{-1000},
                                       am::UnknownScalar{12, {9, 9}}};
  // Each kind encodes into a metadata word and raw bytes. Decoding must give the same value and
  // use up every raw byte.
  for (auto& v : vals) {
    std::uint64_t meta;
    am::Bytes raw;
    enc::encode_value(v, meta, raw);
    enc::Reader r(raw);
    auto back = enc::decode_value(meta, r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(r.done());
  }
  std::uint64_t meta;
  am::Bytes raw;
  enc::encode_value(std::int64_t{1}, meta, raw);
  // The low four bits hold the type code and the higher bits the raw length, as the malformed
  // cases below build them. 0x14 is one byte of type 4, and 0x56 is five bytes of type 6 for
  // "hello".
  EXPECT_EQ(meta, 0x14u);
  enc::encode_value(std::string("hello"), meta, raw);
  EXPECT_EQ(meta, 0x56u);
}

TEST(AutomergeValues, RejectsMalformed) {
  // Each case reads the same two bytes with a fresh reader, so only the metadata differs between
  // them.
  am::Bytes raw = {0xff, 0xfe};
  enc::Reader r1(raw);
  EXPECT_FALSE(enc::decode_value((2 << 4) | 6, r1));  // invalid UTF-8
  enc::Reader r2(raw);
  EXPECT_FALSE(enc::decode_value((2 << 4) | 5, r2));  // f64 of 2 bytes
  enc::Reader r3(raw);
  EXPECT_FALSE(enc::decode_value((9 << 4) | 7, r3));  // longer than the column
}

TEST(AutomergeDeflate, RoundTripAndBombCap) {
  am::Bytes data(100000, 'x');
  auto z = enc::deflate_raw(data);
  // 100000 repeated bytes must shrink below 1000.
  EXPECT_LT(z.size(), 1000u);
  auto back = enc::inflate_raw(z, 1 << 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // A cap below the 100000 inflated bytes must fail instead of returning a prefix.
  auto capped = enc::inflate_raw(z, 50000);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("inflates too far"), std::string::npos);
  am::Bytes junk = {0xff, 0xff, 0xff};
  EXPECT_FALSE(enc::inflate_raw(junk, 1000));
  // Halving the compressed stream cuts it short, so inflating must fail rather than give partial
  // output.
  z.resize(z.size() / 2);
  EXPECT_FALSE(enc::inflate_raw(z, 1 << 20));
}

TEST(AutomergeDeflate, OneDeflaterForManyInputsGivesWhatAFreshOneGives) {
  // Larger and smaller inputs in turn: the reused tables and room must not leak between them.
  std::vector<am::Bytes> inputs = {am::Bytes(300000, 'a'), am::Bytes(), am::Bytes(1000, 'b')};
  am::Bytes noise(70000);
  std::uint32_t x = 1;
  // A fixed-seed linear congruential step keeps the top byte of each state, so the noise is the
  // same on every run.
  for (auto& c : noise) c = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  inputs.push_back(noise);
  inputs.push_back(am::Bytes(5000, 'a'));
  enc::Deflater deflate;
  for (auto& in : inputs) {
    auto z = deflate(in);
    // The reused deflater must match a fresh one byte for byte, including for the empty input.
    EXPECT_EQ(z, enc::deflate_raw(in)) << in.size() << " bytes";
    auto back = enc::inflate_raw(z, 1 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
}

TEST(AutomergeSha256, KnownVector) {
  auto h = enc::sha256(enc::as_bytes("abc"));
  am::ChangeHash ch{h};
  // The expected digest is the standard SHA-256 test vector for "abc". Hashing "a" then "bc" must
  // give that same digest.
  EXPECT_EQ(ch.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Split input hashes like the joined input.
  EXPECT_EQ(enc::sha256(enc::as_bytes("a"), enc::as_bytes("bc")), h);
}

TEST(AutomergeUtf8, Validation) {
  // The accepted string mixes one-, two- and four-byte sequences.
  EXPECT_TRUE(enc::valid_utf8("plain é 😀"));
  EXPECT_FALSE(enc::valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(enc::valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(enc::valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(enc::valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
