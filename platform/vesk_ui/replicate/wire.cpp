/*
 * Cuts byte streams into frames and encodes and checks hellos, the message each side sends first.
 * A frame is a four-byte little-endian length, then a kind byte, then the payload; the length
 * counts the kind byte and the payload. FrameReader gathers bytes through feed and hands out whole
 * frames through next; an error stays until the reader is replaced. A hello carries the document's
 * root and head hashes, and in the named version also an address and a user; unrelated_histories
 * compares roots to tell two workspaces apart.
 */
#include "vesk_ui/replicate/wire.hpp"

#include <algorithm>
#include <cstring>

#include "automerge/encoding.hpp"

namespace vesk_ui::replicate {

// Unknown names give 0, so a caller can tell a sync protocol from anything else.
int sync_protocol_of(std::string_view alpn) {
  if (alpn == kSyncAlpnLinks) return 2;
  if (alpn == kSyncAlpnNamed) return 1;
  return 0;
}

// The kinds from Hello to BlobCancel form one run of values; Presence lies outside that run and is
// listed on its own.
bool known_frame_kind(std::uint8_t kind) {
  return (kind >= std::uint8_t(FrameKind::Hello) && kind <= std::uint8_t(FrameKind::BlobCancel)) ||
         kind == std::uint8_t(FrameKind::Presence);
}

// Example: a 3-byte payload gives len 4, header bytes 04 00 00 00, then the kind byte, then the
// payload, 8 bytes in all.
std::vector<std::uint8_t> encode_frame(FrameKind kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(5 + payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) out[std::size_t(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  out[4] = static_cast<std::uint8_t>(kind);
  if (!payload.empty()) std::memcpy(out.data() + 5, payload.data(), payload.size());
  return out;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // Once failed, input is dropped, since next only reports the error from here on.
  if (failed_) return;
  // Drop what was consumed before growing, so the buffer holds at most one frame and a bit.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > (1u << 16))) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Nullopt means more bytes are needed; the loop only repeats after skipping a frame of unknown
// kind.
std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  while (true) {
    if (failed_) return std::unexpected(*failed_);
    if (buffered() < 4) return std::nullopt;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= std::uint32_t(buf_[pos_ + std::size_t(i)]) << (8 * i);
    // A length of 0 would leave no room for the kind byte; `len - 1` is the payload size checked
    // against max_.
    if (len == 0 || len - 1 > max_) {
      failed_ = len == 0 ? "an empty frame" : "a frame of " + std::to_string(len) + " bytes";
      return std::unexpected(*failed_);
    }
    // The kind byte is checked as soon as it is there, before the rest is waited for.
    if (buffered() >= 5 && !skips_unknown_ && !known_frame_kind(buf_[pos_ + 4])) {
      failed_ = "a frame of unknown kind " + std::to_string(buf_[pos_ + 4]);
      return std::unexpected(*failed_);
    }
    // The whole frame must be buffered before anything is taken or skipped.
    if (buffered() < 4 + std::size_t(len)) return std::nullopt;
    const std::uint8_t kind = buf_[pos_ + 4];
    // This is only reached with skips_unknown_ set, because len is at least 1, so the check above
    // has already seen the kind byte.
    if (!known_frame_kind(kind)) {
      pos_ += 4 + std::size_t(len);  // a later program's kind
      continue;
    }
    Frame f;
    f.kind = FrameKind(kind);
    // The payload starts after the four length bytes and the kind byte.
    auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 5);
    f.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(len - 1));
    pos_ += 4 + std::size_t(len);
    return f;
  }
}

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A count, then 32 bytes for each hash, the layout Cursor::hashes reads.
void put_hashes(std::vector<std::uint8_t>& out, const std::vector<automerge::ChangeHash>& hs) {
  put_u32(out, static_cast<std::uint32_t>(hs.size()));
  for (const auto& h : hs) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
}

struct Cursor {
  std::span<const std::uint8_t> in;
  std::optional<std::uint32_t> u32() {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(in[std::size_t(i)]) << (8 * i);
    in = in.subspan(4);
    return v;
  }
  std::optional<std::vector<automerge::ChangeHash>> hashes() {
    auto n = u32();
    // The count is capped before anything is allocated, which also keeps `*n * 32` from
    // overflowing.
    if (!n || *n > kMaxHelloHashes || in.size() < std::size_t(*n) * 32) return std::nullopt;
    std::vector<automerge::ChangeHash> out(*n);
    for (auto& h : out) {
      std::copy_n(in.begin(), 32, h.bytes.begin());
      in = in.subspan(32);
    }
    return out;
  }
  // A u32 length and that many bytes, at most `max`.
  std::optional<std::string> text(std::size_t max) {
    auto n = u32();
    if (!n || *n > max || in.size() < *n) return std::nullopt;
    std::string out(in.begin(), in.begin() + *n);
    in = in.subspan(*n);
    return out;
  }
};

}  // namespace

std::vector<std::uint8_t> encode_hello(const Hello& hello, bool named) {
  // The first byte is the version, and it decides whether the address and user fields follow.
  std::vector<std::uint8_t> out{named ? kHelloVersionNamed : kHelloVersion};
  put_hashes(out, hello.roots);
  put_hashes(out, hello.heads);
  auto put_text = [&](const std::string& text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  };
  if (named) {
    // Both always there, each possibly empty.
    put_text(hello.address);
    put_text(hello.user);
  } else if (!hello.address.empty()) {
    // Optional, at the end, so that a hello without it reads as before.
    put_text(hello.address);
  }
  return out;
}

namespace {

// UTF-8 text without control characters: none of C0, DEL or C1 (U+0080 to U+009F, the bytes
// C2 80 to C2 9F), as a "peer-id" file must hold.
bool plain_text(std::string_view s) {
  if (!automerge::enc::valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // After the UTF-8 check, C2 can only be a lead byte, and a follower of 9F or less encodes
    // U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

}  // namespace

std::expected<Hello, std::string> decode_hello(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || (bytes[0] != kHelloVersion && bytes[0] != kHelloVersionNamed))
    return std::unexpected("a hello of another version");
  const bool named = bytes[0] == kHelloVersionNamed;
  Cursor c{bytes.subspan(1)};
  Hello h;
  auto roots = c.hashes();
  // Heads are read only when the roots parsed, so the cursor never reads past a failure.
  auto heads = roots ? c.hashes() : std::nullopt;
  if (!roots || !heads) return std::unexpected("a malformed hello");
  if (named) {
    auto address = c.text(kMaxHelloAddress);
    auto user = address ? c.text(kMaxHelloUser) : std::nullopt;
    // Bytes left over after the user make the hello malformed.
    if (!user || !c.in.empty()) return std::unexpected("a malformed hello");
    if (!plain_text(*user)) return std::unexpected("a hello whose user is not plain text");
    h.address = std::move(*address);
    h.user = std::move(*user);
  } else if (!c.in.empty()) {
    auto address = c.text(kMaxHelloAddress);
    // An empty address is refused here because encode_hello leaves it out when it is empty.
    if (!address || address->empty() || !c.in.empty()) return std::unexpected("a malformed hello");
    h.address = std::move(*address);
  }
  h.roots = std::move(*roots);
  h.heads = std::move(*heads);
  return h;
}

bool unrelated_histories(const Hello& ours, const Hello& theirs) {
  // An empty root list on either side counts as shared history, and so does any one root found in
  // both lists.
  if (ours.roots.empty() || theirs.roots.empty()) return false;
  for (const auto& r : theirs.roots)
    if (std::find(ours.roots.begin(), ours.roots.end(), r) != ours.roots.end()) return false;
  return true;
}

}  // namespace vesk_ui::replicate
