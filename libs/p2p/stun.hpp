#pragma once
// STUN messages (RFC 8489) with the TURN methods and attributes (RFC 8656), and TURN's ChannelData
// framing. Pure encoding: no sockets, no clocks. Everything here reads bytes from the network, so
// decoding checks every length before it looks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/addr.hpp"

namespace p2p::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : uint8_t { Request, Indication, Success, Error };

enum Attr : uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kDataAttr = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedTransport = 0x0019,
  kXorMappedAddress = 0x0020,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
};

using TransactionId = std::array<uint8_t, 12>;
TransactionId random_transaction_id();

struct Message {
  uint16_t method = kBinding;
  Class cls = Class::Request;
  TransactionId txid{};
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs;
  // Decoding only: where MESSAGE-INTEGRITY starts in the raw bytes (0: absent).
  size_t integrity_offset = 0;

  Message& add(uint16_t type, std::vector<uint8_t> value);
  Message& add_text(uint16_t type, std::string_view text);
  Message& add_u32(uint16_t type, uint32_t value);
  Message& add_xor_address(uint16_t type, const SocketAddr& addr);

  // The first attribute of a type.
  const std::vector<uint8_t>* find(uint16_t type) const;
  std::optional<std::string> text(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<SocketAddr> xor_address(uint16_t type) const;
  // ERROR-CODE as (code, reason).
  std::optional<std::pair<int, std::string>> error() const;
};

// The long-term credential key: MD5(username ":" realm ":" password).
std::vector<uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                   std::string_view password);

// Encodes `m`; with a key, MESSAGE-INTEGRITY is appended, and FINGERPRINT always is.
std::vector<uint8_t> encode(const Message& m, std::span<const uint8_t> integrity_key = {});
// Refuses anything that is not a well-formed STUN message: the two top bits, the magic cookie,
// lengths, attribute bounds and, when present, the fingerprint.
std::expected<Message, std::string> decode(std::span<const uint8_t> bytes);
// True when `raw` (the bytes `m` was decoded from) carries a MESSAGE-INTEGRITY made with `key`.
bool check_integrity(const Message& m, std::span<const uint8_t> raw,
                     std::span<const uint8_t> key);

// What the first bytes of a datagram from a TURN server say it is.
bool looks_like_stun(std::span<const uint8_t> bytes);
bool looks_like_channel_data(std::span<const uint8_t> bytes);

inline constexpr uint16_t kFirstChannel = 0x4000;
inline constexpr uint16_t kLastChannel = 0x4FFF;
std::vector<uint8_t> encode_channel_data(uint16_t channel, std::span<const uint8_t> data);
struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};
std::optional<ChannelData> decode_channel_data(std::span<const uint8_t> bytes);

}  // namespace p2p::stun
