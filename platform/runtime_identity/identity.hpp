// The desktop user's signing identity, kept in a small text file under the user's configuration
// directory ($XDG_CONFIG_HOME/vesk/identity, else ~/.config/vesk/identity):
//
//   # comment lines and blank lines are ignored
//   name = Ada Lovelace
//   ed25519-secret-key = <64 hex digits: the 32-byte private key seed>
//   ed25519-public-key = <64 hex digits>      (optional; must match the secret key when given)
//
// The file holds a private key, so, as SSH does with its keys, it is refused when its permissions
// give any access to group or others. Loading hands out only the name and the public key; the
// secret never leaves this module and is wiped from memory after use. Errors never quote it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Some GNU dialects predefine `unix` as a macro; the namespace below needs the name.
#ifdef unix
#undef unix
#endif

namespace runtime_identity {

struct StoredIdentity {
  std::string name;                    // as written in the file (may be empty)
  std::array<std::uint8_t, 32> key{};  // the Ed25519 public key
};

// Parses the content of an identity file. Errors name the line and never quote key material.
std::expected<StoredIdentity, std::string> parse_identity(std::string_view text);

namespace unix {

// Where load looks: $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then "vesk/identity".
std::optional<std::filesystem::path> identity_path();

// Reads and checks the identity file at identity_path().
std::expected<StoredIdentity, std::string> load();

// Reads and checks the identity file at `path`: it must be a regular file of at most 64 KiB
// with no permission bits for group or others.
std::expected<StoredIdentity, std::string> load_from(const std::filesystem::path& path);

}  // namespace unix
}  // namespace runtime_identity
