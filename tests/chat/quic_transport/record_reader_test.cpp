/*
 * Tests a reader that splits a byte stream into records, each framed by a four-byte little-endian
 * length. run() feeds the streams built here in fixed-size pieces. The cases check that the output
 * does not depend on where the stream is cut, that a length over the limit ends reading with
 * TooLong, and that a refusing callback stops the reader for good.
 */
#include <gtest/gtest.h>

#include "quic_transport/record_reader.hpp"

namespace chat {
namespace {

std::vector<std::uint8_t> record(std::uint32_t length, std::uint8_t fill) {
  // Lowest byte first, so length 3 gives the header 03 00 00 00.
  std::vector<std::uint8_t> out{
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  out.insert(out.end(), length, fill);
  return out;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Result {
  std::vector<std::vector<std::uint8_t>> records;
  RecordReader::Status status = RecordReader::Status::Ok;
};

// Feeds the stream in pieces of `piece` bytes.
Result run(const std::vector<std::uint8_t>& stream, std::size_t piece, std::size_t limit = 100) {
  RecordReader reader(limit);
  Result r;
  // Feeding stops at the first status that is not Ok, so Result holds the records delivered so far
  // and the status of that feed. The last piece may be short: 124 bytes in pieces of 7 end with a
  // piece of 5.
  for (std::size_t pos = 0; pos < stream.size() && r.status == RecordReader::Status::Ok;
       pos += piece) {
    std::size_t n = std::min(piece, stream.size() - pos);
    r.status = reader.feed({stream.data() + pos, n}, [&](std::span<const std::uint8_t> rec) {
      r.records.emplace_back(rec.begin(), rec.end());
      return true;
    });
  }
  return r;
}

TEST(RecordReaderTest, SplitsRecordsWhateverThePieces) {
  auto stream = join({record(3, 1), record(0, 0), record(100, 2), record(0, 0), record(1, 3)});
  // The stream is 124 bytes, so a piece of 1000 feeds it whole and a piece of 1 splits every
  // header.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 1000u}) {
    auto r = run(stream, piece);
    EXPECT_EQ(r.status, RecordReader::Status::Ok) << piece;
    ASSERT_EQ(r.records.size(), 3u) << piece;  // the zero-length records are skipped
    EXPECT_EQ(r.records[0], std::vector<std::uint8_t>(3, 1));
    EXPECT_EQ(r.records[1], std::vector<std::uint8_t>(100, 2));
    EXPECT_EQ(r.records[2], std::vector<std::uint8_t>(1, 3));
  }
}

TEST(RecordReaderTest, LengthOverTheLimitStopsBeforeReadingIt) {
  auto stream = join({record(2, 1), record(101, 9), record(2, 3)});
  auto r = run(stream, 4096);
  EXPECT_EQ(r.status, RecordReader::Status::TooLong);
  // Only the 2-byte record before the over-long one is delivered, and the record after it is never
  // read.
  ASSERT_EQ(r.records.size(), 1u);
  // The real limit: the largest valid frame passes, one byte more does not.
  RecordReader reader(2'097'431);
  std::uint8_t at_limit[4] = {0x17, 0x01, 0x20, 0x00};  // 2,097,431
  // Only the header is fed, so Ok means the length was accepted and the reader is waiting for the
  // body.
  EXPECT_EQ(reader.feed(at_limit, [](auto) { return true; }), RecordReader::Status::Ok);
  RecordReader over(2'097'431);
  std::uint8_t too_big[4] = {0x18, 0x01, 0x20, 0x00};  // 2,097,432
  EXPECT_EQ(over.feed(too_big, [](auto) { return true; }), RecordReader::Status::TooLong);
}

TEST(RecordReaderTest, StopsWhenTheCallbackRefuses) {
  RecordReader reader(100);
  auto stream = join({record(1, 1), record(1, 2), record(1, 3)});
  int seen = 0;
  auto status = reader.feed(stream, [&](auto) { return ++seen < 2; });
  EXPECT_EQ(status, RecordReader::Status::Stopped);
  EXPECT_EQ(seen, 2);
  // Once stopped, later feeds return Stopped without calling the callback, as the unchanged count
  // shows.
  EXPECT_EQ(reader.feed(record(1, 4), [&](auto) { return ++seen, true; }),
            RecordReader::Status::Stopped);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace chat
