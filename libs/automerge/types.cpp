/*
 * Converts the store's byte-based ids to and from text. One lowercase hex encoder and one strict
 * decoder serve both ActorId and ChangeHash. ActorId::random fills 16 bytes from a per-thread
 * random_device. ObjId::to_string writes an object id using its actor's hex.
 */
#include "automerge/types.hpp"

#include <random>

namespace automerge {

namespace {
const char kHex[] = "0123456789abcdef";

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0x3c becomes "3c".
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> from_hex_bytes(std::string_view hex) {
  // Odd lengths are refused before any work is done. An empty string gives an empty byte vector,
  // not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}
}  // namespace

ActorId ActorId::random() {
  // random_device reads the kernel's CSPRNG on Linux; actor ids must not collide across replicas.
  static thread_local std::random_device rd;
  Bytes b(16);
  for (std::size_t i = 0; i < 16; i += 4) {
    // Each 32-bit draw fills four bytes, least significant first, so four draws cover the 16
    // bytes.
    std::uint32_t r = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  return ActorId(std::move(b));
}

std::optional<ActorId> ActorId::from_hex(std::string_view hex) {
  auto b = from_hex_bytes(hex);
  if (!b) return std::nullopt;
  return ActorId(std::move(*b));
}

std::string ActorId::hex() const {
  return to_hex(bytes_.data(), bytes_.size());
}

std::string ChangeHash::hex() const {
  return to_hex(bytes.data(), bytes.size());
}

std::optional<ChangeHash> ChangeHash::from_hex(std::string_view hex) {
  // The length is checked first because from_hex_bytes accepts any even length, while the array
  // holds exactly 32 bytes.
  if (hex.size() != 64) return std::nullopt;
  auto b = from_hex_bytes(hex);
  if (!b) return std::nullopt;
  ChangeHash h;
  std::copy(b->begin(), b->end(), h.bytes.begin());
  return h;
}

std::string ObjId::to_string() const {
  // Only the counter decides whether an id is the root. An id with counter 0 prints as _root
  // whatever its actor.
  if (is_root()) return "_root";
  return std::to_string(counter) + "@" + actor.hex();
}

}  // namespace automerge
