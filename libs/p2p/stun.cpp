/*
 * Encodes and decodes STUN and TURN messages and ChannelData frames as plain byte vectors. A
 * Message is built by adding attributes, which the add_* helpers put in network byte order. encode
 * then writes the header, the padded attributes, an optional MESSAGE-INTEGRITY and always a
 * FINGERPRINT. decode does the reverse: it checks each length against the datagram, checks the
 * fingerprint, and records where MESSAGE-INTEGRITY began so check_integrity can recompute the HMAC
 * from the raw bytes with a key. The XOR address helpers use the message's txid at call time, so
 * it must be set before add_xor_address.
 */
#include "p2p/stun.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>

#include <cstring>

namespace p2p::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegritySize = 20;  // HMAC-SHA1

// Big-endian writers and readers; every multi-byte field in STUN and ChannelData is in network
// order.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}
void set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// Reflected CRC-32 with one table lookup per byte; the table is built once, on first use.
uint32_t crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::array<uint8_t, kIntegritySize> hmac_sha1(std::span<const uint8_t> key,
                                              std::span<const uint8_t> data) {
  std::array<uint8_t, kIntegritySize> out{};
  gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), data.data(), data.size(), out.data());
  return out;
}

// Splits the 12-bit method around the two class bits, which land at bits 4 and 8: Binding (0x001)
// as Success (2) becomes 0x0101, and Allocate (0x003) as Error (3) becomes 0x0113.
uint16_t message_type(uint16_t method, Class cls) {
  auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                               ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

// The XOR mask of an address value: the cookie, then the transaction id.
std::array<uint8_t, 16> xor_mask(const TransactionId& txid) {
  // The first four bytes are the magic cookie in network order, so an IPv4 address is masked by
  // the cookie alone and an IPv6 address by the cookie followed by the transaction id.
  std::array<uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xFF;
  mask[2] = (kMagicCookie >> 8) & 0xFF;
  mask[3] = kMagicCookie & 0xFF;
  std::memcpy(mask.data() + 4, txid.data(), txid.size());
  return mask;
}

}  // namespace

TransactionId random_transaction_id() {
  TransactionId id;
  gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
  return id;
}

Message& Message::add(uint16_t type, std::vector<uint8_t> value) {
  // Attributes keep insertion order and duplicates are kept; encode writes them in this order.
  attrs.emplace_back(type, std::move(value));
  return *this;
}

Message& Message::add_text(uint16_t type, std::string_view text) {
  return add(type, std::vector<uint8_t>(text.begin(), text.end()));
}

Message& Message::add_u32(uint16_t type, uint32_t value) {
  std::vector<uint8_t> v;
  put32(v, value);
  return add(type, std::move(v));
}

Message& Message::add_xor_address(uint16_t type, const SocketAddr& addr) {
  auto mask = xor_mask(txid);
  // Value layout: a zero byte, the family (1 IPv4, 2 IPv6), the port XORed with the cookie's high
  // 16 bits, then the masked address bytes; an IPv4 value is 8 bytes, an IPv6 value 20.
  std::vector<uint8_t> v{0, static_cast<uint8_t>(addr.is_v4() ? 1 : 2)};
  put16(v, static_cast<uint16_t>(addr.port() ^ (kMagicCookie >> 16)));
  const uint8_t* ip =
      addr.is_v4()
          ? reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(addr.sockaddr_ptr())->sin_addr)
          : reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(addr.sockaddr_ptr())->sin6_addr);
  size_t n = addr.is_v4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) v.push_back(ip[i] ^ mask[i]);
  return add(type, std::move(v));
}

// Returns a pointer into attrs, valid only while the message is not modified; a later attribute of
// the same type is never seen.
const std::vector<uint8_t>* Message::find(uint16_t type) const {
  for (const auto& [t, v] : attrs)
    if (t == type) return &v;
  return nullptr;
}

std::optional<std::string> Message::text(uint16_t type) const {
  auto* v = find(type);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

std::optional<uint32_t> Message::u32(uint16_t type) const {
  auto* v = find(type);
  // Any size other than exactly 4 bytes is treated as absent.
  if (!v || v->size() != 4) return std::nullopt;
  return get32(v->data());
}

std::optional<SocketAddr> Message::xor_address(uint16_t type) const {
  auto* v = find(type);
  if (!v || v->size() < 4) return std::nullopt;
  auto mask = xor_mask(txid);
  uint16_t port = static_cast<uint16_t>(get16(v->data() + 2) ^ (kMagicCookie >> 16));
  // The family byte and the exact size must agree, otherwise nothing is returned; unmasking uses
  // this message's txid, so it must be the one the value was encoded with.
  if ((*v)[1] == 1 && v->size() == 8) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    auto* ip = reinterpret_cast<uint8_t*>(&in.sin_addr);
    for (size_t i = 0; i < 4; ++i) ip[i] = (*v)[4 + i] ^ mask[i];
    return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof(in)).value();
  }
  if ((*v)[1] == 2 && v->size() == 20) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    for (size_t i = 0; i < 16; ++i) in6.sin6_addr.s6_addr[i] = (*v)[4 + i] ^ mask[i];
    return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6)).value();
  }
  return std::nullopt;
}

std::optional<std::pair<int, std::string>> Message::error() const {
  auto* v = find(kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // The hundreds come from the low three bits of byte 2 and the rest from byte 3, so bytes 00 00
  // 04 01 give 401; the reason phrase is the rest of the value.
  int code = ((*v)[2] & 0x7) * 100 + (*v)[3];
  return std::pair{code, std::string(v->begin() + 4, v->end())};
}

std::vector<uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                   std::string_view password) {
  std::string input;
  input.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> out(16);
  gnutls_hash_fast(GNUTLS_DIG_MD5, input.data(), input.size(), out.data());
  return out;
}

// The length field is written twice. It is first set to end after MESSAGE-INTEGRITY, since the
// HMAC covers a header that already counts it, and then set to end after FINGERPRINT before the
// CRC. With a key and no attributes that gives 24, then 32.
std::vector<uint8_t> encode(const Message& m, std::span<const uint8_t> integrity_key) {
  std::vector<uint8_t> out;
  put16(out, message_type(m.method, m.cls));
  put16(out, 0);  // length, set below
  put32(out, kMagicCookie);
  out.insert(out.end(), m.txid.begin(), m.txid.end());
  for (const auto& [type, value] : m.attrs) {
    if (value.size() > 0xFFFF - 64) continue;  // cannot be said in one attribute
    put16(out, type);
    put16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4) out.push_back(0);
  }
  if (!integrity_key.empty()) {
    set16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize + 4 + kIntegritySize));
    auto mac = hmac_sha1(integrity_key, out);
    put16(out, kMessageIntegrity);
    put16(out, kIntegritySize);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  set16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize + 8));
  // The CRC covers everything before the FINGERPRINT attribute, including the header with its
  // final length.
  uint32_t fp = crc32(out) ^ kFingerprintXor;
  put16(out, kFingerprint);
  put16(out, 4);
  put32(out, fp);
  return out;
}

std::expected<Message, std::string> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected("short STUN message");
  uint16_t type = get16(bytes.data());
  // A STUN type has its two top bits clear, which also sets it apart from ChannelData, whose top
  // bits are 01.
  if (type & 0xC000) return std::unexpected("not a STUN message");
  size_t length = get16(bytes.data() + 2);
  if (get32(bytes.data() + 4) != kMagicCookie) return std::unexpected("no STUN magic cookie");
  // The length must be a multiple of 4 and account for every byte of the datagram, so trailing
  // bytes or a short read refuse the message.
  if (length % 4 || kHeaderSize + length != bytes.size())
    return std::unexpected("STUN length does not match the datagram");
  Message m;
  // Inverts message_type: 0x0113 gives method 0x003 and class 3 (Error).
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) |
                                   ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.txid.data(), bytes.data() + 8, m.txid.size());
  size_t pos = kHeaderSize;
  bool after_integrity = false;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return std::unexpected("truncated STUN attribute");
    uint16_t attr = get16(bytes.data() + pos);
    size_t len = get16(bytes.data() + pos + 2);
    // Values are padded to 4 bytes and the padded size must fit, so a value length of 5 needs 8
    // bytes left after the 4-byte attribute header.
    size_t padded = (len + 3) & ~size_t{3};
    if (bytes.size() - pos - 4 < padded) return std::unexpected("STUN attribute overruns");
    const uint8_t* value = bytes.data() + pos + 4;
    if (attr == kFingerprint) {
      // FINGERPRINT must be exactly 4 bytes and the very last attribute; the loop stops there.
      if (len != 4 || pos + 8 != bytes.size()) return std::unexpected("misplaced FINGERPRINT");
      if ((crc32(bytes.first(pos)) ^ kFingerprintXor) != get32(value))
        return std::unexpected("bad STUN fingerprint");
      break;
    }
    // Anything after MESSAGE-INTEGRITY but the fingerprint is not covered by it: ignore it.
    if (!after_integrity) {
      if (attr == kMessageIntegrity) {
        if (len != kIntegritySize) return std::unexpected("bad MESSAGE-INTEGRITY size");
        // The offset is the attribute's type field, always past the 20-byte header, so 0 can mean
        // absent; the MESSAGE-INTEGRITY attribute itself stays in attrs.
        m.integrity_offset = pos;
        after_integrity = true;
      }
      m.attrs.emplace_back(attr, std::vector<uint8_t>(value, value + len));
    }
    pos += 4 + padded;
  }
  return m;
}

bool check_integrity(const Message& m, std::span<const uint8_t> raw,
                     std::span<const uint8_t> key) {
  size_t at = m.integrity_offset;
  // With no recorded offset, or raw shorter than the attribute, the check fails instead of reading
  // out of range.
  if (at == 0 || raw.size() < at + 4 + kIntegritySize) return false;
  std::vector<uint8_t> covered(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(at));
  // Rewrites the copied header's length to end right after MESSAGE-INTEGRITY, as encode had it
  // when computing the HMAC, so a later FINGERPRINT does not change the result.
  set16(covered, 2, static_cast<uint16_t>(at - kHeaderSize + 4 + kIntegritySize));
  auto mac = hmac_sha1(key, covered);
  // Constant-time compare: the value is a secret's proof.
  uint8_t diff = 0;
  for (size_t i = 0; i < kIntegritySize; ++i) diff |= mac[i] ^ raw[at + 4 + i];
  return diff == 0;
}

bool looks_like_stun(std::span<const uint8_t> bytes) {
  // A cheap test before decode that looks only at size, top bits and cookie; lengths are not
  // checked.
  return bytes.size() >= kHeaderSize && (bytes[0] & 0xC0) == 0 &&
         get32(bytes.data() + 4) == kMagicCookie;
}

bool looks_like_channel_data(std::span<const uint8_t> bytes) {
  // The first byte is 0x40 to 0x7F; decode_channel_data narrows this to the channel range.
  return bytes.size() >= 4 && (bytes[0] & 0xC0) == 0x40;
}

std::vector<uint8_t> encode_channel_data(uint16_t channel, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(4 + data.size());
  put16(out, channel);
  // No padding is appended; the length is the payload size alone.
  put16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<ChannelData> decode_channel_data(std::span<const uint8_t> bytes) {
  if (!looks_like_channel_data(bytes)) return std::nullopt;
  uint16_t channel = get16(bytes.data());
  size_t len = get16(bytes.data() + 2);
  // Over UDP the padding may or may not be there.
  if (channel > kLastChannel || bytes.size() - 4 < len) return std::nullopt;
  // The returned span points into `bytes` and lives only as long as the caller's buffer; bytes
  // past len are dropped.
  return ChannelData{channel, bytes.subspan(4, len)};
}

}  // namespace p2p::stun
