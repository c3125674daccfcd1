// The host's own identity among members, kept in the data directory: the Ed25519 key that names
// this member and the UDP port it listens on, so its address stays the same across restarts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "p2p/key.hpp"

namespace vesk_ui::replicate {

inline constexpr const char* kHostKeyFile = "host.key";
inline constexpr const char* kHostPortFile = "host.port";

struct HostIdentity {
  p2p::SecretKey key;
  std::uint16_t port = 0;
};

// Loads the key and port of `dir`, creating either on first use (the key file with mode 0600).
// A key file that others may read or write is refused with a message saying how to fix it.
std::expected<HostIdentity, std::string> load_or_create_host_identity(
    const std::filesystem::path& dir);

// Writes `bytes` to `path` through a temporary file and a rename, with mode 0600, so a reader
// never sees half a file.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace vesk_ui::replicate
