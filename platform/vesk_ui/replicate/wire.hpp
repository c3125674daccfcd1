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
#include <string_view>
#include <vector>

#include "automerge/types.hpp"

namespace vesk_ui::replicate {

// The replication protocol. On /1 the hello also says who runs the program (see Hello::user);
// /2 is /1 whose connections may also carry frames of further kinds beside the sync (a reader
// skips a kind it does not know, so programs can add kinds without a new protocol). A program
// offers every revision when dialling and prefers the newest when accepting, so it still speaks
// with programs that know only an older one, and sends them only hellos and sync messages.
inline constexpr const char* kSyncAlpn = "vesk-chat-sync/0";
inline constexpr const char* kSyncAlpnNamed = "vesk-chat-sync/1";
inline constexpr const char* kSyncAlpnLinks = "vesk-chat-sync/2";
// Every revision, newest first: what a dial offers and the order accepting prefers.
inline constexpr const char* kSyncAlpns[] = {kSyncAlpnLinks, kSyncAlpnNamed, kSyncAlpn};

// Which revision a connection speaks: 0, 1 or 2 (kSyncAlpn...), from its ALPN.
int sync_protocol_of(std::string_view alpn);
inline constexpr std::uint8_t kHelloVersion = 1;
inline constexpr std::uint8_t kHelloVersionNamed = 2;

// The largest frame a peer may send: a sync message with a whole workspace fits.
inline constexpr std::size_t kMaxFrame = 64u << 20;
// A hello lists at most this many roots and heads each.
inline constexpr std::size_t kMaxHelloHashes = 4096;
// The longest address a hello may carry.
inline constexpr std::size_t kMaxHelloAddress = 8192;
// The longest user id a hello may carry (as the "peer-id" file allows).
inline constexpr std::size_t kMaxHelloUser = 1024;

// Kinds past Sync are sent only on revision 2 connections. Presence (presence.hpp) is never
// stored: it says which users the sender has a live link with. The blob kinds travel on a
// connection's second stream, beside the sync (blob_transfer.hpp):
//   BlobWant   id: send me this content
//   BlobHave   id, size: it follows as BlobData frames of `size` bytes in all
//   BlobData   a piece of the content being sent
//   BlobNone   id: not sent from here (not held, or not shared with you)
//   BlobCancel id: stop sending it
enum class FrameKind : std::uint8_t {
  Hello = 1,
  Sync = 2,
  BlobWant = 3,
  BlobHave = 4,
  BlobData = 5,
  BlobNone = 6,
  BlobCancel = 7,
  Presence = 8,
};
bool known_frame_kind(std::uint8_t kind);

struct Frame {
  FrameKind kind = FrameKind::Sync;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_frame(FrameKind kind, std::span<const std::uint8_t> payload);

// Cuts a byte stream into frames. An error (a length over the limit, an unknown kind) means the
// peer is not speaking this protocol; the reader then stays failed. A reader that `skips_unknown`
// (revision 2) passes over a frame of a kind it does not know instead, once it is all there.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = kMaxFrame, bool skips_unknown = false)
      : max_(max_frame), skips_unknown_(skips_unknown) {}
  void feed(std::span<const std::uint8_t> bytes);
  std::expected<std::optional<Frame>, std::string> next();
  // Bytes held, waiting for the rest of their frame.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t max_;
  bool skips_unknown_ = false;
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
//
// On the newer protocol it also names the workspace user who runs the sending program (their
// id in the document, empty when not known), so that a member can be shown by name. It is what
// the member says of itself: shown, never trusted for anything else.
struct Hello {
  std::vector<automerge::ChangeHash> roots;
  std::vector<automerge::ChangeHash> heads;
  std::string address;
  std::string user{};
  friend bool operator==(const Hello&, const Hello&) = default;
};

// `named`: the newer form, with the user (for a connection that chose kSyncAlpnNamed); else the
// first form, which has no room for it.
std::vector<std::uint8_t> encode_hello(const Hello& hello, bool named = false);
// Reads either form. A user id that is not UTF-8 text without control characters is refused.
std::expected<Hello, std::string> decode_hello(std::span<const std::uint8_t> bytes);

// True when both histories are non-empty and share no root.
bool unrelated_histories(const Hello& ours, const Hello& theirs);

}  // namespace vesk_ui::replicate
