/*
 * Publishes files so that readers never see half-written data. write_file_atomically writes to a
 * hidden temporary name beside the target, made unique by the pid and a process-wide counter, and
 * retries interrupted writes. It then fsyncs the file, renames it over the target and fsyncs the
 * directory. rename_file performs only the rename and the directory flush. is_valid_utf8 is a
 * strict decoder, and partial_path uses it to choose between the output's own file name and a
 * fallback.
 */
#include "offscreen/publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace offscreen {

namespace fs = std::filesystem;

namespace {
std::string errno_text(int e) {
  return std::strerror(e);
}

// Flushes a directory so a rename inside it survives a crash.
void sync_dir(const fs::path& dir) {
  // An empty parent path means the current directory. Failures are ignored because the rename has
  // already taken place.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // A lead byte that announces n continuation bytes needs all of them inside the string. For
    // example, a three-byte lead at the second-to-last position fails here.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0 with n == 1), UTF-16 surrogates and values above
    // U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

fs::path partial_path(const fs::path& output, std::string_view fallback_name, std::uint64_t pid) {
  fs::path dir = output.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = output.filename().string();
  // An invalid name is replaced whole, so the file-name part of the result comes from
  // fallback_name.
  if (!is_valid_utf8(name)) name = std::string(fallback_name);
  return dir / ("." + name + ".partial-" + std::to_string(pid));
}

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  // Shared by every thread in the process. Together with the pid it gives each call its own
  // temporary name, and O_EXCL refuses to reuse an existing file.
  static std::atomic<std::uint64_t> counter{0};
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  }
  fs::path tmp = (dir.empty() ? fs::path(".") : dir) /
                 ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("create " + tmp.string() + ": " + errno_text(errno));
  // Saves errno before close and unlink can overwrite it, and removes the temporary so a failure
  // leaves no file behind.
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(what + " " + tmp.string() + ": " + errno_text(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted write retries at the same position; short writes are finished by the loop
      // through `done`.
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += std::size_t(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target
  // naming incomplete content.
  if (::fsync(fd) != 0) return fail("fsync");
  // close can report a deferred write error, which is treated as a failure before anything is
  // renamed.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("close " + tmp.string() + ": " + errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("rename " + tmp.string() + " to " + path.string() + ": " +
                           errno_text(e));
  }
  // Flushes the directory so that the rename itself survives a crash.
  sync_dir(dir);
  return {};
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected("rename " + from.string() + " to " + to.string() + ": " +
                           errno_text(errno));
  sync_dir(to.parent_path());
  return {};
}

}  // namespace offscreen
