/*
 * Makes a random version 4 UUID. It fills 16 bytes from the kernel's getrandom, forces the version
 * and variant bits, and writes the bytes as 32 lowercase hex digits.
 */
#include "identity/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace chat {

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> b{};
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted (EINTR), so it is called until
  // all 16 are filled.
  while (done < b.size()) {
    ssize_t n = ::getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no randomness: an id could collide with another user's
    done += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t byte : b) {
    // The high nibble is written first, so the byte 0x4b gives "4b".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

}  // namespace chat
