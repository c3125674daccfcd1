#include "quic_transport/record_reader.hpp"

#include <algorithm>

namespace chat {

RecordReader::Status RecordReader::feed(
    std::span<const std::uint8_t> bytes,
    const std::function<bool(std::span<const std::uint8_t>)>& on_record) {
  if (dead_) return Status::Stopped;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!in_body_) {
      std::size_t take = std::min<std::size_t>(4 - header_have_, bytes.size() - pos);
      std::copy_n(bytes.data() + pos, take, header_ + header_have_);
      header_have_ += take;
      pos += take;
      if (header_have_ < 4) break;
      header_have_ = 0;
      std::uint32_t length = static_cast<std::uint32_t>(header_[0]) |
                             static_cast<std::uint32_t>(header_[1]) << 8 |
                             static_cast<std::uint32_t>(header_[2]) << 16 |
                             static_cast<std::uint32_t>(header_[3]) << 24;
      if (length == 0) continue;
      if (length > max_record_) {
        dead_ = true;
        return Status::TooLong;
      }
      in_body_ = true;
      body_need_ = length;
      body_.clear();
      continue;
    }
    // A record that lies whole in this piece is handed out without copying.
    if (body_.empty() && bytes.size() - pos >= body_need_) {
      auto record = bytes.subspan(pos, body_need_);
      pos += body_need_;
      in_body_ = false;
      if (!on_record(record)) {
        dead_ = true;
        return Status::Stopped;
      }
      continue;
    }
    std::size_t take = std::min(body_need_ - body_.size(), bytes.size() - pos);
    // Reserved once, when the record's bytes start to arrive in pieces: growing step by step
    // would leave a trail of freed buffers behind each large record.
    if (body_.empty()) body_.reserve(body_need_);
    body_.insert(body_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                 bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
    if (body_.size() == body_need_) {
      in_body_ = false;
      std::vector<std::uint8_t> record = std::move(body_);
      body_.clear();
      if (!on_record(record)) {
        dead_ = true;
        return Status::Stopped;
      }
    }
  }
  return Status::Ok;
}

}  // namespace chat
