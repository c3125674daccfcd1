/*
 * Converts an endpoint's public key between its 64-digit hex text and its raw 32 bytes, and
 * returns an error message when the length or a digit is wrong.
 */
#include "p2p/key.hpp"

#include <algorithm>

namespace p2p {
namespace {

// Gives the 4-bit value of one hex digit in either case, or -1 so parse can reject the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  if (text.size() != kSize * 2) return std::unexpected("public key must be 64 hex digits");
  std::array<uint8_t, kSize> bytes{};
  for (size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("public key must be 64 hex digits");
    // The high nibble comes first, so the digits "a7" give 10 << 4 | 7 = 0xa7.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return PublicKey(bytes);
}

std::expected<PublicKey, std::string> PublicKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) return std::unexpected("public key must be 32 bytes");
  std::array<uint8_t, kSize> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return PublicKey(out);
}

std::string PublicKey::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kSize * 2);
  for (uint8_t b : bytes_) {
    // Writes the high nibble, then the low one, in lowercase, which parse reads back to the same
    // key.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace p2p
