#pragma once
// The public key that names an endpoint, and its text form.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

// A 32-byte Ed25519 public key. Its text form is 64 lowercase hex digits.
class PublicKey {
 public:
  static constexpr size_t kSize = 32;

  PublicKey() = default;
  explicit PublicKey(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Accepts exactly 64 hex digits (either case); anything else is an error.
  static std::expected<PublicKey, std::string> parse(std::string_view text);
  static std::expected<PublicKey, std::string> from_bytes(std::span<const uint8_t> bytes);

  std::string to_string() const;
  // The first 10 hex digits, for logs and messages.
  std::string short_string() const { return to_string().substr(0, 10); }
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

  auto operator<=>(const PublicKey&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// An Ed25519 secret key kept by its owner so its endpoint keeps one identity across starts: the
// 32-byte seed and the public key it gives.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  // A fresh random key.
  static std::expected<SecretKey, std::string> generate();
  // Seed followed by public key (64 bytes), as `to_bytes` writes them; the pair is checked.
  static std::expected<SecretKey, std::string> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, 2 * kSize> to_bytes() const;

  const std::array<uint8_t, kSize>& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }

 private:
  std::array<uint8_t, kSize> seed_{};
  PublicKey public_;
};

}  // namespace p2p
