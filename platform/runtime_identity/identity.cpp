/*
 * Reads the user's identity file and turns it into a name and an Ed25519 public key, keeping the
 * secret seed only in buffers that are wiped. load gets the path from identity_path and passes it
 * to load_from. load_from opens the file without blocking, uses fstat to check that it is a
 * regular, owner-only file of at most kMaxFileBytes, reads it into a wiped buffer and hands the
 * text to parse_identity. parse_identity checks each `key = value` line, derives the public key
 * from the seed and compares it with any stated one. Every failure comes back as a message string.
 */
#include "runtime_identity/identity.hpp"

#include <fcntl.h>
#include <nettle/eddsa.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace runtime_identity {
namespace {

// The size is checked twice against this limit: once against fstat and once against the bytes
// actually read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxNameBytes = 256;

// Holds secret bytes and wipes them when it goes away.
template <typename Buffer>
struct Wiped {
  Buffer value{};
  // explicit_bzero is not dropped as a dead store, so the bytes are cleared on every way out,
  // including parse_identity's early error returns.
  ~Wiped() { explicit_bzero(value.data(), value.size()); }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // '\r' is stripped only from the end, so files with CRLF line endings parse the same as files
  // with LF endings.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_key(std::string_view hex, std::array<std::uint8_t, 32>& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Each byte comes from two digits, high digit first: "3F" gives 3 << 4 | 15 = 0x3f. On a bad
    // digit, the earlier bytes of out are already written.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Valid UTF-8 without control characters: the name is shown to people.
bool is_clean_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets the length. Bytes 0x80-0xc1 get 0, which rejects stray continuation bytes
    // and the overlong two-byte leads c0 and c1. Leads above f4 are refused next because they
    // would encode code points past U+10FFFF.
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (len == 0 || c > 0xf4 || i + len > s.size()) return false;
    // 0x7f >> len keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three and 0x07
    // for four. For "é" (c3 a9), cp = 0x03 << 6 | 0x29 = 0xe9.
    std::uint32_t cp = c & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above
    // U+10FFFF. Two-byte overlong forms were already caught by the c2 threshold.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string line_error(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::expected<StoredIdentity, std::string> parse_identity(std::string_view text) {
  StoredIdentity identity;
  bool have_name = false, have_public = false;
  Wiped<std::array<std::uint8_t, 32>> secret;
  bool have_secret = false;
  std::array<std::uint8_t, 32> stated_public{};

  std::size_t line_no = 0;
  while (!text.empty()) {
    // line_no also counts blank and comment lines, so error messages point at the file's own line
    // numbers.
    ++line_no;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. In that case find returns npos, the whole rest is consumed
    // and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(line_error(line_no, "expected `key = value`"));
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // Keys match exactly and case-sensitively, and each may appear only once. The name is optional
    // and stays empty when it is absent.
    if (key == "name") {
      if (have_name) return std::unexpected(line_error(line_no, "`name` given twice"));
      if (value.size() > kMaxNameBytes || !is_clean_utf8(value)) {
        return std::unexpected(
            line_error(line_no, "the name must be UTF-8 text of at most 256 bytes"));
      }
      identity.name = std::string(value);
      have_name = true;
    } else if (key == "ed25519-secret-key") {
      if (have_secret)
        return std::unexpected(line_error(line_no, "`ed25519-secret-key` given twice"));
      if (!decode_key(value, secret.value)) {
        return std::unexpected(line_error(line_no, "the secret key must be 64 hexadecimal digits"));
      }
      have_secret = true;
    } else if (key == "ed25519-public-key") {
      if (have_public)
        return std::unexpected(line_error(line_no, "`ed25519-public-key` given twice"));
      if (!decode_key(value, stated_public)) {
        return std::unexpected(line_error(line_no, "the public key must be 64 hexadecimal digits"));
      }
      have_public = true;
    } else {
      // The key text is the file's own label, never key material.
      std::string shown(key.substr(0, 64));
      // Cutting at 64 bytes can split a multibyte character, and the label may hold control
      // characters. In either case only "?" is shown.
      if (!is_clean_utf8(shown)) shown = "?";
      return std::unexpected(line_error(line_no, "unknown entry `" + shown + "`"));
    }
  }
  if (!have_secret) return std::unexpected("no `ed25519-secret-key` entry");
  // identity.key is always derived from the seed with Nettle. A stated public key serves only as a
  // cross-check and is never copied out.
  ed25519_sha512_public_key(identity.key.data(), secret.value.data());
  if (have_public && stated_public != identity.key) {
    return std::unexpected("the public key does not belong to the secret key");
  }
  return identity;
}

namespace unix {

std::optional<std::filesystem::path> identity_path() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead. An unset or empty HOME gives
  // no path.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "vesk" / "identity";
}

std::expected<StoredIdentity, std::string> load() {
  auto path = identity_path();
  if (!path) return std::unexpected("no configuration directory for the identity file");
  return load_from(*path);
}

std::expected<StoredIdentity, std::string> load_from(const std::filesystem::path& path) {
  std::string where = "identity file " + path.string();
  // Non-blocking so that a FIFO put in the file's place cannot hang start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved before stat can overwrite it. Opening a Unix socket fails with ENXIO, so that
    // case is told apart to give a clearer message.
    int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return std::unexpected(where + " is a socket, not a regular file");
    return std::unexpected(where + ": " + errno_text(err));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(where + ": " + errno_text(errno));
  // The checks use fstat on the open descriptor, so they apply to the very file that is read next.
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)                          ? "a directory"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO (named pipe)"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "something else";
    return std::unexpected(where + " is " + kind + ", not a regular file");
  }
  // Any group or other bit refuses the file: mode 0640 leaves 0040 and fails, while 0600 leaves 0
  // and passes. The message prints the mode as four octal digits, such as 0644.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(where + " has permissions " + mode +
                           ", which give other users access to the private key; it is ignored "
                           "until only its owner can read it (chmod 600 " +
                           path.string() + ")");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::unexpected(where + " is larger than 64 KiB");
  }

  Wiped<std::vector<char>> content;
  // The buffer is one byte larger than the limit. A file that grew after fstat fills that extra
  // byte and is refused below instead of being cut short.
  content.value.resize(kMaxFileBytes + 1);
  std::size_t done = 0;
  while (done < content.value.size()) {
    ssize_t n = ::read(fd, content.value.data() + done, content.value.size() - done);
    // A read interrupted by a signal is retried. A return of 0 means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(where + ": " + errno_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kMaxFileBytes) return std::unexpected(where + " is larger than 64 KiB");

  auto identity = parse_identity(std::string_view(content.value.data(), done));
  if (!identity) return std::unexpected(where + ": " + identity.error());
  return identity;
}

}  // namespace unix
}  // namespace runtime_identity
