// What members send each other on a replication stream: frames of a 4-byte little-endian length,
// a kind byte and the payload. A connection starts with one hello each way, then carries sync
// messages. Everything here is bounded, and nothing a peer sends names a file or a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automerge/types.hpp"

namespace vesk_ui::replicate {

inline constexpr const char* kSyncAlpn = "vesk-chat-sync/0";
inline constexpr std::uint8_t kHelloVersion = 1;

// The largest frame a peer may send: a sync message with a whole workspace fits.
inline constexpr std::size_t kMaxFrame = 64u << 20;
// A hello lists at most this many roots and heads each.
inline constexpr std::size_t kMaxHelloHashes = 4096;
// The longest address a hello may carry.
inline constexpr std::size_t kMaxHelloAddress = 8192;

enum class FrameKind : std::uint8_t { Hello = 1, Sync = 2 };

struct Frame {
  FrameKind kind = FrameKind::Sync;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_frame(FrameKind kind, std::span<const std::uint8_t> payload);

// Cuts a byte stream into frames. An error (a length over the limit, an unknown kind) means the
// peer is not speaking this protocol; the reader then stays failed.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = kMaxFrame) : max_(max_frame) {}
  void feed(std::span<const std::uint8_t> bytes);
  std::expected<std::optional<Frame>, std::string> next();
  // Bytes held, waiting for the rest of their frame.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::optional<std::string> failed_;
};

// Who a member is as a workspace: where its history starts and where it stands. Members whose
// documents both have a history and share no root are strangers: syncing them would mix two
// workspaces.
//
// It also carries the sender's address as it stands now (JSON, empty when not sent): a relayed
// address lasts only as long as the program that holds it, so each side keeps the other's record
// current whenever they meet.
struct Hello {
  std::vector<automerge::ChangeHash> roots;
  std::vector<automerge::ChangeHash> heads;
  std::string address;
  friend bool operator==(const Hello&, const Hello&) = default;
};

std::vector<std::uint8_t> encode_hello(const Hello& hello);
std::expected<Hello, std::string> decode_hello(std::span<const std::uint8_t> bytes);

// True when both histories are non-empty and share no root.
bool unrelated_histories(const Hello& ours, const Hello& theirs);

}  // namespace vesk_ui::replicate
