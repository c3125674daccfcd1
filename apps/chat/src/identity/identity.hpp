// Who is at this desktop, and where the program keeps its files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/fnv.hpp"

namespace chat {

struct LocalIdentity {
  std::string id;  // "u_" + lowercase hex, or the content of the "peer-id" file
  std::string display_name;
  std::string initials;
  std::uint64_t color_index = 0;  // 0 to 7

  friend bool operator==(const LocalIdentity&, const LocalIdentity&) = default;
};

// The longest id a "peer-id" file may hold (after trimming).
inline constexpr std::size_t kMaxPeerIdBytes = 1024;

// Works out the local user once at start-up: the desktop's stored signing identity, else the id
// kept in the data directory's "peer-id" file (its trimmed content, or a new id kept there on
// first use), else an id hashed from the user and host names. Fails only when the "peer-id" file
// is there but cannot be read or used as an id (empty, a control character, too long): the
// message says which file and why, and the file is left as it is.
std::expected<LocalIdentity, std::string> load_local_identity();

// load_local_identity for the running program: worked out the first time it is asked and the
// same answer afterwards, so that every start-up step that needs it agrees and warns once.
const std::expected<LocalIdentity, std::string>& program_identity();

// The same, reading the host name from `hostname_file` instead of /etc/hostname.
std::expected<LocalIdentity, std::string> load_local_identity(
    const std::filesystem::path& hostname_file);

// VESK_CHAT_DATA (as raw path bytes, even empty or relative), else the user data directory's
// "vesk-chat", else none.
std::optional<std::filesystem::path> data_dir();

// The legacy document file inside the data directory.
std::filesystem::path workspace_doc_path(const std::filesystem::path& dir);

// VESK_CHAT_ATTACH_DIR unchanged (an empty value too), else "/var/workspace".
std::filesystem::path attachments_dir();

// The login name made presentable ("ada.lovelace" gives "Ada Lovelace"): USER, else USERNAME,
// else the account's name in the password database. Empty when there is none: the user then has
// no name in the document, and others show them by their id.
std::string local_display_name();

// The avatar's initials for a name; "Y" when the name has none.
std::string avatar_initials(std::string_view name);
// The avatar's initials of a user who has no name: the first two ASCII letters or digits of the
// id after its "u_", upper-cased ("u_3fa9…" gives "3F"); "?" when it has none.
std::string initials_for_id(std::string_view id);

// One of the eight avatar colour slots, derived from the bytes.
std::uint64_t avatar_color_index(std::span<const std::uint8_t> bytes);
inline std::uint64_t avatar_color_index(std::string_view bytes) {
  return fnv1a64(bytes) & 7;
}

}  // namespace chat
