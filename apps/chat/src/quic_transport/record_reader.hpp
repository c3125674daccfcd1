// Splits a media stream into records: a 4-byte little-endian length, then that many bytes.
// Bytes may arrive in any pieces; the reader keeps what it needs between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace chat {

class RecordReader {
 public:
  enum class Status {
    Ok,       // every byte was taken
    Stopped,  // the record callback asked to stop; later bytes were not looked at
    TooLong,  // a record announced more than the limit; the stream is unusable from here
  };

  explicit RecordReader(std::size_t max_record) : max_record_(max_record) {}

  // Calls on_record for every complete record of non-zero length (zero-length records are
  // skipped). on_record returns false to stop. After TooLong or Stopped the reader takes nothing
  // more.
  Status feed(std::span<const std::uint8_t> bytes,
              const std::function<bool(std::span<const std::uint8_t>)>& on_record);

 private:
  std::size_t max_record_;
  std::uint8_t header_[4] = {};
  std::size_t header_have_ = 0;
  std::vector<std::uint8_t> body_;
  std::size_t body_need_ = 0;
  bool in_body_ = false;
  bool dead_ = false;
};

}  // namespace chat
