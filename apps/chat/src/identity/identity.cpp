#include "identity/identity.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <system_error>

#include "identity/text.hpp"
#include "identity/uuid.hpp"
#include "runtime_identity/identity.hpp"
#include "vesk_ui/avatar/avatar.hpp"
#include "vesk_ui/state/persist.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPeerIdFile = "peer-id";
// What the file may hold around the id (white space) before it is not read at all.
constexpr std::uint64_t kMaxPeerIdFileBytes = 64 * 1024;

// An environment variable that is set and valid UTF-8; anything else counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir) {
    return fs::path(pw.pw_dir);
  }
  return std::nullopt;
}

// The login name of the account the process runs as, from the password database.
std::optional<std::string> account_login_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !pw.pw_name || !text::is_valid_utf8(pw.pw_name))
    return std::nullopt;
  return std::string(pw.pw_name);
}

// The platform's user data directory: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<fs::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg);
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::string hex_u64(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 15];
  return out;
}

// A small text file, read without blocking on it (a FIFO or a device in its place is refused).
// nullopt inside means there is no such file; an error says what is wrong with it.
std::expected<std::optional<std::string>, std::string> read_small_text_file(const fs::path& path,
                                                                            std::uint64_t max) {
  auto bytes = vesk_ui::persist::read_local_file(path, max);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  std::string text((*bytes)->begin(), (*bytes)->end());
  if (!text::is_valid_utf8(text)) return std::unexpected(path.string() + " is not UTF-8 text");
  return std::optional(std::move(text));
}

// A C0 or C1 control character or DEL, in UTF-8: such an id could not be shown or logged as it
// is. Any other text, spaces and non-ASCII letters included, is the user's to choose.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// Why the trimmed content of the file cannot be an id, or nothing when it can.
std::optional<std::string> peer_id_problem(std::string_view id) {
  if (id.empty()) return "it is empty";
  if (id.size() > kMaxPeerIdBytes)
    return "it holds " + std::to_string(id.size()) + " bytes, more than the " +
           std::to_string(kMaxPeerIdBytes) + " an id may have";
  if (has_control_character(id)) return "it holds a control character (an id is one line of text)";
  return std::nullopt;
}

void warn(const std::string& text) {
  std::fprintf(stderr, "warning: %s\n", text.c_str());
}

// Replaces the file's content in one step, so that a crash never leaves an empty id behind.
bool write_file_atomically(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (!ec) return true;
  fs::remove(tmp, ec);
  return false;
}

LocalIdentity with_name(std::string id, std::string display_name, std::uint64_t color_index) {
  LocalIdentity identity;
  identity.id = std::move(id);
  identity.display_name = std::move(display_name);
  // A user without a name is shown by their id, so their avatar says a part of it too.
  identity.initials = identity.display_name.empty() ? initials_for_id(identity.id)
                                                    : avatar_initials(identity.display_name);
  identity.color_index = color_index;
  return identity;
}

std::optional<LocalIdentity> from_desktop_identity() {
  auto stored = runtime_identity::unix::load();
  if (!stored) {
    // No file is the usual case; a file that is there but refused is worth a word, since the
    // person at this desktop then appears under another id.
    auto path = runtime_identity::unix::identity_path();
    struct stat st {};
    if (path && ::lstat(path->c_str(), &st) == 0) {
      std::string fix = stored.error().find("chmod 600") != std::string::npos
                            ? std::string()
                            : "; correct or remove " + path->string() + " to use it";
      warn("the desktop identity is not used: " + stored.error() + fix);
    }
    return std::nullopt;
  }
  std::string id = "u_";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[stored->key[i] >> 4]);
    id.push_back(kHex[stored->key[i] & 15]);
  }
  std::string name(text::trim(stored->name));
  if (name.empty()) name = local_display_name();
  return with_name(std::move(id), std::move(name), avatar_color_index(stored->key));
}

// The id kept in the data directory, made on first use. nullopt when there is no data directory or
// a new id cannot be kept there; an error when the file is there but cannot be used as it is: the
// file is the user's, so it is never replaced.
std::expected<std::optional<LocalIdentity>, std::string> from_peer_id_file() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  const fs::path file = *dir / kPeerIdFile;
  const std::string fix = "; correct it, or remove it to start under a new id";
  std::error_code ec;
  // Not found covers a data directory that is not there, or not a directory, as well.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    auto content = read_small_text_file(file, kMaxPeerIdFileBytes);
    if (!content)
      return std::unexpected("cannot use " + file.string() + ": " + content.error() + fix);
    if (!*content)
      return std::unexpected("cannot use " + file.string() + ": it leads to no file" + fix);
    std::string_view id = text::trim(**content);
    if (auto problem = peer_id_problem(id))
      return std::unexpected(file.string() + " does not hold an id: " + *problem + fix);
    return with_name(std::string(id), local_display_name(), avatar_color_index(id));
  }
  std::string id = "u_" + random_uuid_hex();
  ec.clear();
  // An empty path is the current directory, which is there already.
  if (!dir->empty()) fs::create_directories(*dir, ec);
  if (ec || !write_file_atomically(file, id)) return std::nullopt;
  return with_name(id, local_display_name(), avatar_color_index(id));
}

LocalIdentity from_host_key(const fs::path& hostname_file) {
  std::string user = env_text("USER").value_or(env_text("USERNAME").value_or(""));
  std::string host;
  if (auto env_host = env_text("HOSTNAME"); env_host && !env_host->empty()) {
    host = *env_host;
  } else if (auto content = read_small_text_file(hostname_file, 4096); content && *content) {
    host = std::string(text::trim(**content));
  }
  std::string key = user + "@" + host;
  // Without any name there is nothing stable to hash; a fresh id is better than one that every
  // such machine shares.
  std::string id = key == "@" ? "u_" + random_uuid_hex() : "u_" + hex_u64(fnv1a64(key));
  return with_name(id, local_display_name(), avatar_color_index(id));
}

}  // namespace

std::expected<LocalIdentity, std::string> load_local_identity() {
  return load_local_identity("/etc/hostname");
}

const std::expected<LocalIdentity, std::string>& program_identity() {
  static const std::expected<LocalIdentity, std::string> identity = load_local_identity();
  return identity;
}

std::expected<LocalIdentity, std::string> load_local_identity(const fs::path& hostname_file) {
  if (auto identity = from_desktop_identity()) return *identity;
  auto kept = from_peer_id_file();
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return **kept;
  return from_host_key(hostname_file);
}

std::optional<fs::path> data_dir() {
  if (const char* raw = std::getenv("VESK_CHAT_DATA")) return fs::path(raw);
  if (auto dir = user_data_dir()) return *dir / "vesk-chat";
  if (auto home = home_dir()) return *home / ".local" / "share" / "vesk-chat";
  return std::nullopt;
}

fs::path workspace_doc_path(const fs::path& dir) {
  return dir / "workspace.automerge";
}

fs::path attachments_dir() {
  if (auto dir = env_text("VESK_CHAT_ATTACH_DIR")) return fs::path(*dir);
  return "/var/workspace";
}

std::string local_display_name() {
  auto login = env_text("USER");
  if (!login) login = env_text("USERNAME");
  if (!login) login = account_login_name();
  if (!login) return {};
  std::string_view rest = text::trim(*login);
  std::string result;
  while (!rest.empty()) {
    std::size_t cut = rest.find_first_of("._- ");
    std::string_view piece = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    if (piece.empty()) continue;
    // Upper-case the first character only; its UTF-8 length comes from its lead byte.
    auto lead = static_cast<unsigned char>(piece[0]);
    std::size_t first = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    first = std::min(first, piece.size());
    if (!result.empty()) result += ' ';
    result += text::to_upper(piece.substr(0, first));
    result += piece.substr(first);
  }
  return result;
}

std::string avatar_initials(std::string_view name) {
  std::string initials = vesk_ui::widget::avatar::Avatar::initials_for_name(name);
  return initials.empty() ? "Y" : initials;
}

std::string initials_for_id(std::string_view id) {
  std::string_view rest = id.starts_with("u_") && id.size() > 2 ? id.substr(2) : id;
  std::string initials;
  for (char c : rest) {
    if (initials.size() == 2) break;
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b)) initials += static_cast<char>(std::toupper(b));
  }
  return initials.empty() ? "?" : initials;
}

std::uint64_t avatar_color_index(std::span<const std::uint8_t> bytes) {
  return fnv1a64(bytes) & 7;
}

}  // namespace chat
