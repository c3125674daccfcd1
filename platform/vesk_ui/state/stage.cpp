#include "vesk_ui/state/stage.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesk_ui::persist {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMagic = 0x3147545345534b56;  // "VKSESTG1"
constexpr std::size_t kHeaderSize = 4096;
constexpr std::uint32_t kData = 1;
constexpr std::uint32_t kWrap = 2;  // the rest of the ring is unused; the next record is at 0
constexpr std::size_t kRecordHead = 8;

std::size_t record_size(std::size_t payload) { return kRecordHead + ((payload + 7) & ~std::size_t(7)); }

bool on_memory_fs(const char* dir) {
  struct statfs s {};
  if (::statfs(dir, &s) != 0) return false;
  return s.f_type == TMPFS_MAGIC || s.f_type == RAMFS_MAGIC;
}

fs::path memory_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/' && on_memory_fs(x)) return x;
  if (on_memory_fs("/dev/shm")) return "/dev/shm";
  return {};
}

std::uint64_t load(const std::uint64_t& field) {
  return std::atomic_ref(const_cast<std::uint64_t&>(field)).load(std::memory_order_acquire);
}
void store(std::uint64_t& field, std::uint64_t value) {
  std::atomic_ref(field).store(value, std::memory_order_release);
}

}  // namespace

struct Stage::Header {
  std::uint64_t magic;
  std::uint64_t capacity;
  alignas(64) std::uint64_t head;  // written by the producer
  alignas(64) std::uint64_t tail;  // written by the consumer
};

Stage::Header* Stage::header() const {
  static_assert(sizeof(Header) <= kHeaderSize);
  return reinterpret_cast<Header*>(map_);
}
std::uint8_t* Stage::data() const { return map_ + kHeaderSize; }

fs::path Stage::path_for(const std::string& store_id) {
  fs::path dir = memory_dir();
  if (dir.empty()) return {};
  return dir / ("workspace-store-" + store_id + ".stage");
}

std::expected<std::unique_ptr<Stage>, std::string> Stage::open(const std::string& store_id) {
  const fs::path p = path_for(store_id);
  if (p.empty()) return std::unexpected("no memory file system for the hand-over area");
  std::unique_ptr<Stage> s(new Stage());
  s->path_ = p;
  s->fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (s->fd_ < 0) return std::unexpected("cannot open " + p.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(s->fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1)
    return std::unexpected(p.string() + " is not a private regular file");
  if (::flock(s->fd_, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(errno == EWOULDBLOCK ? "busy" : "cannot lock " + p.string());
  const std::size_t size = kHeaderSize + kCapacity;
  const bool fresh = std::size_t(st.st_size) != size;
  if (fresh && ::ftruncate(s->fd_, 0) != 0)
    return std::unexpected("cannot size " + p.string() + ": " + std::strerror(errno));
  // Every page allocated and mapped now, so a put never faults.
  if (int err = ::posix_fallocate(s->fd_, 0, off_t(size)); err != 0) {
    ::unlink(p.c_str());
    return std::unexpected("no room for " + p.string() + ": " + std::strerror(err));
  }
  // The lock is held by `fd_` alone; the mapping is made through a description of its own. A
  // killed process's mappings can outlive it for a moment after it was reaped, and a lock held
  // through them would keep a program restarted at once out of its predecessor's records.
  const int map_fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (map_fd < 0) return std::unexpected("cannot open " + p.string() + ": " + std::strerror(errno));
  struct stat mapped {};
  if (::fstat(map_fd, &mapped) != 0 || mapped.st_dev != st.st_dev || mapped.st_ino != st.st_ino) {
    ::close(map_fd);
    return std::unexpected(p.string() + " was replaced while it was opened");
  }
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, map_fd, 0);
  const int map_errno = errno;
  ::close(map_fd);
  if (m == MAP_FAILED)
    return std::unexpected("cannot map " + p.string() + ": " + std::strerror(map_errno));
  s->map_ = static_cast<std::uint8_t*>(m);
  s->map_size_ = size;
  (void)::mlock(m, size);  // keeps it out of swap where the limit allows; not needed otherwise
  Header* h = s->header();
  const std::uint64_t head = load(h->head), tail = load(h->tail);
  if (fresh || h->magic != kMagic || h->capacity != kCapacity || tail > head ||
      head - tail > kCapacity) {
    std::memset(s->map_, 0, kHeaderSize);
    h->magic = kMagic;
    h->capacity = kCapacity;
  }
  return s;
}

Stage::~Stage() {
  if (map_) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Walks the records in [from, to) of `ring`, calling `take(payload)` for each; stops at the first
// that does not read.
template <typename Take>
std::size_t walk(const std::uint8_t* ring, std::uint64_t from, std::uint64_t to, Take take) {
  std::size_t n = 0;
  std::uint64_t pos = from;
  while (pos < to) {
    const std::size_t off = std::size_t(pos % Stage::kCapacity);
    const std::size_t room = Stage::kCapacity - off;
    if (room < kRecordHead) break;
    std::uint32_t len = 0, kind = 0;
    std::memcpy(&len, ring + off, 4);
    std::memcpy(&kind, ring + off + 4, 4);
    if (kind == kWrap) {
      pos += room;
      continue;
    }
    if (kind != kData || record_size(len) > room || pos + record_size(len) > to) break;
    take(std::span(ring + off + kRecordHead, len));
    pos += record_size(len);
    ++n;
  }
  return n;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> Stage::leftover() const {
  std::vector<std::vector<std::uint8_t>> out;
  walk(data(), load(header()->tail), load(header()->head),
       [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  return out;
}

void Stage::reset() {
  store(header()->tail, 0);
  store(header()->head, 0);
}

void Stage::remove() { ::unlink(path_.c_str()); }

bool Stage::fits_empty(std::size_t size) { return record_size(size) <= kCapacity / 2; }

bool Stage::try_put(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > UINT32_MAX) return false;
  Header* h = header();
  std::uint64_t head = h->head;  // only this thread writes it
  const std::uint64_t tail = load(h->tail);
  const std::size_t need = record_size(bytes.size());
  const std::size_t off = std::size_t(head % kCapacity);
  const std::size_t room = kCapacity - off;
  const std::size_t skip = room < need ? room : 0;
  if (skip + need > kCapacity - (head - tail)) return false;
  std::uint8_t* ring = data();
  if (skip) {
    const std::uint32_t wrap[2] = {0, kWrap};
    std::memcpy(ring + off, wrap, sizeof wrap);
    head += skip;
  }
  std::uint8_t* at = ring + std::size_t(head % kCapacity);
  const std::uint32_t rec[2] = {std::uint32_t(bytes.size()), kData};
  std::memcpy(at, rec, sizeof rec);
  if (!bytes.empty()) std::memcpy(at + kRecordHead, bytes.data(), bytes.size());
  // Published only once the bytes are in place: a process killed before this leaves no record.
  store(h->head, head + need);
  return true;
}

std::uint64_t Stage::head() const { return load(header()->head); }
std::uint64_t Stage::tail() const { return load(header()->tail); }

std::size_t Stage::read(std::uint64_t from, std::uint64_t to,
                        std::vector<std::uint8_t>& out) const {
  return walk(data(), from, to,
              [&](std::span<const std::uint8_t> p) { out.insert(out.end(), p.begin(), p.end()); });
}

void Stage::release(std::uint64_t to) { store(header()->tail, to); }

}  // namespace vesk_ui::persist
