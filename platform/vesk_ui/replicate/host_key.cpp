/*
 * Gives this host a lasting identity: a secret key and a UDP port, each kept in its own file in
 * the data directory. `load_or_create_host_identity` creates the directory, then loads or makes
 * the key, then loads or picks the port. `read_key` turns away a key file that is a symlink, is
 * not a regular file, or has any group or other permission bit. New files go through
 * `write_private_file`, which writes a temporary file and renames it. The key is written before
 * the port is looked at, so if the port step fails, the next run finds the same key and only
 * redoes the port.
 */
#include "vesk_ui/replicate/host_key.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "vesk_ui/state/persist.hpp"

namespace vesk_ui::replicate {

namespace fs = std::filesystem;

namespace {

// Reads `errno` when it is called, so it must run before any other call that could change it; see
// the write path, which builds the message before `unlink`.
std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Closes the descriptor on every return path; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::optional<p2p::SecretKey>, std::string> read_key(const fs::path& path) {
  Fd f;
  // O_NOFOLLOW makes the open fail on a symlink. O_NONBLOCK keeps the open from waiting on a FIFO,
  // which `fstat` then turns away as not a regular file.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) {
    // A missing file is not an error: nullopt tells the caller to make a new key.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_text("cannot open the host key", path));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text("cannot read the host key", path));
  if (!S_ISREG(st.st_mode))
    return std::unexpected("the host key " + path.string() + " is not a regular file");
  // Any group or other bit refuses the file. Mode 0644 is refused with "(mode 0644)"; 0600 and
  // 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    char mode[8];
    // "%04o" of at most 07777 is four digits plus the NUL, which fits in 8 bytes.
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return std::unexpected("the host key " + path.string() + " may be read or changed by other " +
                           "users (mode " + mode + "); keep it private with: chmod 600 " +
                           path.string());
  }
  // One read, at most this many bytes. `from_bytes` gets exactly the bytes read and judges whether
  // their length and content make a key.
  std::uint8_t buf[2 * p2p::SecretKey::kSize + 1];
  ssize_t n = ::read(f.fd, buf, sizeof buf);
  if (n < 0) return std::unexpected(errno_text("cannot read the host key", path));
  auto key = p2p::SecretKey::from_bytes(std::span(buf, std::size_t(n)));
  // The copy on the stack is wiped whether or not the bytes made a key.
  std::memset(buf, 0, sizeof buf);
  if (!key)
    return std::unexpected("the host key " + path.string() + " is damaged (" + key.error() +
                           "); move it aside to make a new one (this member's address changes)");
  return *key;
}

// A UDP port nothing listens on now, to keep from then on.
std::expected<std::uint16_t, std::string> free_udp_port() {
  // A zeroed address binds any interface on port 0, so the kernel picks a port, and `getsockname`
  // reads it back. The socket closes on return, so the number is recorded but not held.
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::unexpected(std::string("getsockname: ") + std::strerror(errno));
  return ntohs(a.sin_port);
}

// Reads at most 64 bytes. An existing file is used as it stands, and a new port is picked only
// when there is no file.
std::expected<std::uint16_t, std::string> load_or_create_port(const fs::path& path) {
  auto text = persist::read_local_file(path, 64);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    const auto& b = **text;
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    // The whole trimmed text must be the number. "4242\n" gives 4242, while "0", "70000", "42x"
    // and an empty file are refused.
    if (ec != std::errc() || p != s.data() + s.size() || port == 0 || port > 65535)
      return std::unexpected("the port file " + path.string() +
                             " does not hold a port number (1 to 65535)");
    return std::uint16_t(port);
  }
  auto port = free_udp_port();
  if (!port) return port;
  if (auto w = write_private_file(path, std::to_string(*port) + "\n"); !w)
    return std::unexpected(w.error());
  return port;
}

}  // namespace

// The temporary name adds the process id, for example "host.key.tmp-4242", so two processes do not
// write the same temporary file. O_TRUNC clears anything left under that name, and 0600 is the
// mode when the file is created.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd < 0) return std::unexpected(errno_text("cannot write", tmp));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // `write` may take fewer bytes than asked, so the loop goes on from where it stopped. EINTR
  // retries, and a return of 0 counts as a failure rather than looping.
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = errno_text("cannot write", tmp);
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
    p += n;
    left -= std::size_t(n);
  }
  // `fsync` comes before `rename`, so the name never points at contents that are not yet on disk.
  // If either fails, the temporary file is removed and `path` keeps what it held.
  if (::fsync(f.fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = errno_text("cannot write", path);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

std::expected<HostIdentity, std::string> load_or_create_host_identity(const fs::path& dir) {
  std::error_code ec;
  // Already existing is not an error for `create_directories`.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create the data directory " + dir.string() + ": " +
                                 ec.message());
  const fs::path key_path = dir / kHostKeyFile;
  auto existing = read_key(key_path);
  if (!existing) return std::unexpected(existing.error());
  HostIdentity out;
  if (*existing) {
    out.key = **existing;
  } else {
    // A new key is saved before it is used, so the member's address stays the same on the next
    // run.
    auto made = p2p::SecretKey::generate();
    if (!made) return std::unexpected("cannot make the host key: " + made.error());
    auto bytes = made->to_bytes();
    auto w = write_private_file(key_path,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                 bytes.size()));
    // The serialized key is wiped before the write result is checked, so it is wiped on failure
    // too.
    std::memset(bytes.data(), 0, bytes.size());
    if (!w) return std::unexpected(w.error());
    out.key = *made;
  }
  auto port = load_or_create_port(dir / kHostPortFile);
  if (!port) return std::unexpected(port.error());
  out.port = *port;
  return out;
}

}  // namespace vesk_ui::replicate
