#include "vesk_ui/state/persist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <spdlog/spdlog.h>

namespace vesk_ui::persist {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[4] = {0x85, 0x6f, 0x4a, 0x83};
// Rewrite the file after this many appends, or once the appended bytes exceed the size of the
// last compaction (and a floor, so small documents are not rewritten all the time).
constexpr std::uint64_t kCompactAfterAppends = 256;
constexpr std::uint64_t kCompactBytesFloor = 1u << 20;

std::string sys_error(std::string_view what, const fs::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes,
                                           const fs::path& p) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("write", p));
    }
    done += std::size_t(n);
  }
  return {};
}

std::expected<automerge::Bytes, std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(sys_error("open", p));
  automerge::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(sys_error("read", p));
  return data;
}

// Writes `bytes` to `target` through a temporary file and a rename.
std::expected<void, std::string> replace_file(const fs::path& target,
                                              std::span<const std::uint8_t> bytes) {
  fs::path tmp = target;
  tmp += ".compact-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_error("create", tmp));
  auto w = write_all(fd, bytes, tmp);
  if (w && ::fsync(fd) != 0) w = std::unexpected(sys_error("fsync", tmp));
  ::close(fd);
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto e = sys_error("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  sync_dir(target.parent_path());
  return {};
}

// A name beside `p` that does not exist yet: p + "." + tag + "-" + time [+ "-n"].
fs::path aside_name(const fs::path& p, std::string_view tag) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  fs::path base = p;
  base += "." + std::string(tag) + "-" + std::to_string(now);
  fs::path candidate = base;
  for (int n = 1; fs::exists(candidate); ++n) {
    candidate = base;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

}  // namespace

std::size_t whole_chunks_prefix(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t p = pos;
    if (data.size() - p < 9) break;
    if (std::memcmp(data.data() + p, kMagic, 4) != 0) break;
    p += 4 + 4 + 1;  // magic, checksum, chunk type
    std::uint64_t len = 0;
    int shift = 0;
    bool done = false;
    while (p < data.size() && shift < 64) {
      std::uint8_t b = data[p++];
      len |= std::uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done || len > data.size() - p) break;
    pos = p + len;
  }
  return pos;
}

Store::~Store() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

std::expected<void, std::string> Store::append(std::span<const std::uint8_t> chunks) {
  if (chunks.empty()) return {};
  if (auto w = write_all(fd_, chunks, path_); !w) {
    // Cut a partial write back so the file keeps ending on a whole chunk.
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      auto keep = compacted_size_ + appended_bytes_;
      if (std::uint64_t(st.st_size) > keep) (void)::ftruncate(fd_, off_t(keep));
    }
    return w;
  }
  if (::fdatasync(fd_) != 0) return std::unexpected(sys_error("fsync", path_));
  ++appends_;
  appended_bytes_ += chunks.size();
  return {};
}

bool Store::wants_compaction() const {
  return appends_ >= kCompactAfterAppends ||
         appended_bytes_ > std::max(kCompactBytesFloor, compacted_size_);
}

std::expected<void, std::string> Store::compact(std::span<const std::uint8_t> document_bytes) {
  if (auto r = replace_file(path_, document_bytes); !r) return r;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("open", path_));
  ::close(fd_);
  fd_ = fd;
  appends_ = 0;
  appended_bytes_ = 0;
  compacted_size_ = document_bytes.size();
  return {};
}

fs::path default_directory(const OpenContext& ctx) {
  if (!ctx.data_root.empty()) return ctx.data_root;
  std::string app = ctx.app_id.empty() ? "vesk" : ctx.app_id;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / app;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share" / app;
  return fs::current_path() / ("." + app);
}

OpenResult open(const OpenContext& ctx) {
  return open_in(default_directory(ctx), nullptr);
}

OpenResult open_migrating(const OpenContext& ctx, const fs::path& legacy_path) {
  fs::path dir = legacy_path.parent_path();
  if (dir.empty()) dir = default_directory(ctx);
  return open_in(dir, &legacy_path);
}

OpenResult open_in(const fs::path& dir, const fs::path* legacy) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected("cannot create the data directory " + dir.string() + ": " +
                           ec.message());
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->path_ = dir / kStoreFileName;

  fs::path lock_path = dir / kLockFileName;
  store->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (store->lock_fd_ < 0)
    return std::unexpected(sys_error("cannot open the lock file", lock_path));
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected("another instance is already running on the data directory " +
                             dir.string());
    return std::unexpected(sys_error("cannot lock", lock_path));
  }

  Opened out{automerge::Document(), nullptr, {}};
  bool have_store = fs::exists(store->path_, ec);
  bool write_full = false;
  if (have_store) {
    auto data = read_file(store->path_);
    if (!data) return std::unexpected(data.error());
    std::size_t whole = whole_chunks_prefix(*data);
    std::span<const std::uint8_t> good(data->data(), whole);
    auto doc = whole > 0 ? automerge::Document::load(good)
                         : std::expected<automerge::Document, std::string>(
                               std::unexpected(std::string("no whole chunk")));
    if (data->empty()) {
      doc = automerge::Document();  // a store created but never written
    }
    if (doc && whole < data->size()) {
      // A crash tore the last append: keep the torn file for inspection, continue from the whole
      // chunks.
      fs::path torn = aside_name(store->path_, "torn");
      fs::copy_file(store->path_, torn, ec);
      std::string note = "store " + store->path_.string() + ": cut a torn tail of " +
                         std::to_string(data->size() - whole) +
                         " bytes back to the last whole chunk" +
                         (ec ? std::string() : " (torn file kept as " + torn.string() + ")");
      spdlog::warn("{}", note);
      out.notes.push_back(note);
      write_full = true;
    }
    if (!doc) {
      fs::path aside = aside_name(store->path_, "unreadable");
      if (::rename(store->path_.c_str(), aside.c_str()) != 0)
        return std::unexpected("the store " + store->path_.string() + " does not load (" +
                               doc.error() +
                               ") and cannot be moved aside: " + std::strerror(errno));
      sync_dir(dir);
      std::string note = "the store " + store->path_.string() + " does not load (" + doc.error() +
                         "); it was moved to " + aside.string() +
                         " and a new, empty store was started";
      spdlog::error("{}", note);
      out.notes.push_back(note);
      have_store = false;
    } else {
      out.document = std::move(*doc);
      store->compacted_size_ = whole;
    }
  }
  if (!have_store) {
    write_full = true;
    if (legacy && fs::exists(*legacy, ec)) {
      auto data = read_file(*legacy);
      auto doc =
          data ? automerge::Document::load(*data)
               : std::expected<automerge::Document, std::string>(std::unexpected(data.error()));
      if (doc) {
        out.document = std::move(*doc);
        std::string note = "imported the legacy document " + legacy->string();
        spdlog::info("{}", note);
        out.notes.push_back(note);
      } else {
        std::string note = "the legacy document " + legacy->string() + " does not load (" +
                           doc.error() + "); it was left in place";
        spdlog::warn("{}", note);
        out.notes.push_back(note);
      }
    }
  }
  if (write_full) {
    auto bytes = out.document.save();
    if (auto r = replace_file(store->path_, bytes); !r) return std::unexpected(r.error());
    store->compacted_size_ = bytes.size();
  } else {
    // Everything loaded is on disk already.
    (void)out.document.save_incremental();
  }
  store->fd_ = ::open(store->path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (store->fd_ < 0) return std::unexpected(sys_error("open", store->path_));
  out.store = std::move(store);
  return out;
}

}  // namespace vesk_ui::persist
