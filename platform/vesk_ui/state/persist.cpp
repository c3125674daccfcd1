#include "vesk_ui/state/persist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

namespace vesk_ui::persist {

namespace fs = std::filesystem;
using automerge::Bytes;

namespace {

constexpr std::uint8_t kMagic[4] = {0x85, 0x6f, 0x4a, 0x83};
constexpr std::uint8_t kDocumentChunk = 0;
// Also rewrite once the appended bytes exceed the size of the last compaction (and a floor, so
// small documents are not rewritten all the time).
constexpr std::uint64_t kCompactBytesFloor = 1u << 20;
// Far above any real workspace; a bigger file is not read into memory.
constexpr std::uint64_t kMaxStoreBytes = std::uint64_t(1) << 30;

std::string sys_error(std::string_view what, const fs::path& p, int err = errno) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path sibling(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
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

bool pread_all(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Copies bytes [from, to) of `in` to the end of `out`.
std::expected<void, std::string> copy_range(int in, std::uint64_t from, std::uint64_t to, int out,
                                            const fs::path& out_path) {
  std::vector<std::uint8_t> buf(1 << 16);
  while (from < to) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), to - from));
    if (!pread_all(in, buf.data(), n, from))
      return std::unexpected("cannot read back the appended chunks of the store");
    if (auto w = write_all(out, std::span(buf.data(), n), out_path); !w) return w;
    from += n;
  }
  return {};
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string seconds_now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Writes `bytes` into a new file beside `p` named p + "." + tag + "-" + time [+ "-n"]; an
// existing file is never replaced.
std::expected<fs::path, std::string> write_aside(const fs::path& p, std::string_view tag,
                                                 std::span<const std::uint8_t> bytes) {
  fs::path base = sibling(p, "." + std::string(tag) + "-" + seconds_now());
  for (int n = 0; n < 1000; ++n) {
    fs::path candidate = n == 0 ? base : sibling(base, "-" + std::to_string(n));
    Fd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(sys_error("create", candidate));
    }
    auto w = write_all(fd.fd, bytes, candidate);
    if (w && ::fsync(fd.fd) != 0) w = std::unexpected(sys_error("fsync", candidate));
    if (!w) {
      ::unlink(candidate.c_str());
      return std::unexpected(w.error());
    }
    return candidate;
  }
  return std::unexpected("no free name beside " + p.string());
}

// Moves `p` to a new name beside it (p + "." + tag + "-" + time [+ "-n"]), never replacing a file.
std::expected<fs::path, std::string> move_aside(const fs::path& p, std::string_view tag) {
  fs::path base = sibling(p, "." + std::string(tag) + "-" + seconds_now());
  for (int n = 0; n < 1000; ++n) {
    fs::path candidate = n == 0 ? base : sibling(base, "-" + std::to_string(n));
    if (::link(p.c_str(), candidate.c_str()) != 0) {
      if (errno == EEXIST) continue;
      // Without hard links: a rename, after checking the name is free.
      std::error_code ec;
      if (fs::exists(candidate, ec)) continue;
      if (::rename(p.c_str(), candidate.c_str()) != 0) return std::unexpected(sys_error("move", p));
      sync_dir(p.parent_path());
      return candidate;
    }
    ::unlink(p.c_str());
    sync_dir(p.parent_path());
    return candidate;
  }
  return std::unexpected("no free name beside " + p.string());
}

// A new file holding `bytes`, flushed, open for appending; renamed into place by the caller.
std::expected<int, std::string> write_new_file(const fs::path& tmp,
                                               std::span<const std::uint8_t> bytes) {
  Fd fd(::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.fd < 0) return std::unexpected(sys_error("create", tmp));
  auto w = write_all(fd.fd, bytes, tmp);
  if (w && ::fdatasync(fd.fd) != 0) w = std::unexpected(sys_error("fsync", tmp));
  if (!w) {
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  return fd.release();
}

// Puts `memo` in place as the store's load memo, or removes the one there when there is none: a
// new file put in place by rename, so a reader never sees half of one. It is a cache, so it is
// not flushed to disk and a failure is no more than a slower next open.
void write_load_memo(const fs::path& dir, const std::optional<automerge::LoadMemo>& memo) {
  const fs::path path = dir / kLoadMemoFileName;
  if (!memo) {
    ::unlink(path.c_str());
    return;
  }
  const fs::path tmp = sibling(path, ".new-" + std::to_string(::getpid()));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.fd < 0) return;
  if (!write_all(fd.fd, memo->encode(), tmp) || ::rename(tmp.c_str(), path.c_str()) != 0)
    ::unlink(tmp.c_str());
}

// The [begin, end) of every whole chunk at the start of `data`, by their framing.
std::vector<std::pair<std::size_t, std::size_t>> chunk_bounds(std::span<const std::uint8_t> data) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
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
    out.emplace_back(pos, p + len);
    pos = p + len;
  }
  return out;
}

// Adds one chunk to `doc`; false when it does not load or does not fit.
bool apply_chunk(automerge::Document& doc, std::span<const std::uint8_t> chunk) {
  if (chunk.size() > 8 && chunk[8] == kDocumentChunk) {
    auto other = automerge::Document::load(chunk);
    return other && doc.merge(*other).has_value();
  }
  Bytes one(chunk.begin(), chunk.end());
  return doc.apply_changes(std::span(&one, 1)).has_value();
}

}  // namespace

std::size_t whole_chunks_prefix(std::span<const std::uint8_t> data) {
  auto bounds = chunk_bounds(data);
  return bounds.empty() ? 0 : bounds.back().second;
}

std::expected<std::vector<std::uint8_t>, std::string> read_saved_store(const fs::path& dir,
                                                                       std::uint64_t max_bytes) {
  auto bytes = read_local_file(dir / kStoreFileName, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected("there is no store in " + dir.string());
  auto& data = **bytes;
  data.resize(whole_chunks_prefix(data));
  if (data.empty()) return std::unexpected("the store in " + dir.string() + " holds no chunk yet");
  return std::move(data);
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_local_file(
    const fs::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hang start-up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    if (err == ELOOP) return std::unexpected(path.string() + " is a symbolic link that loops");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(path.string() + " is " + kind_of(st.st_mode) + ", not a regular file");
    return std::unexpected(sys_error("cannot open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(sys_error("cannot examine", path));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(path.string() + " is " + kind_of(st.st_mode) + ", not a regular file");
  if (std::uint64_t(st.st_size) > max_bytes)
    return std::unexpected(path.string() + " is larger than " + size_text(max_bytes));
  std::vector<std::uint8_t> data(std::size_t(st.st_size));
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      // The file may have grown since fstat.
      if (data.size() > max_bytes)
        return std::unexpected(path.string() + " is larger than " + size_text(max_bytes));
      data.resize(std::max<std::size_t>(4096, data.size() * 2));
    }
    ssize_t n = ::read(fd.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_error("cannot read", path));
    if (n == 0) break;
    done += std::size_t(n);
  }
  if (done > max_bytes)
    return std::unexpected(path.string() + " is larger than " + size_text(max_bytes));
  data.resize(done);
  return std::optional(std::move(data));
}

std::expected<Recovered, std::string> load_intact_prefix(std::span<const std::uint8_t> data,
                                                        automerge::LoadMemo* memo) {
  auto bounds = chunk_bounds(data);
  if (bounds.empty()) return std::unexpected("no whole chunk at its start");
  // Nearly always every chunk is intact and one load does it.
  std::size_t end = bounds.back().second;
  if (auto all = automerge::Document::load(data.first(end), {}, memo))
    return Recovered{std::move(*all), end, bounds.size()};
  auto [b0, e0] = bounds[0];
  auto first = automerge::Document::load(data.subspan(b0, e0 - b0), {}, memo);
  if (!first) return std::unexpected(first.error());
  Recovered out{std::move(*first), e0, 1};
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    auto [b, e] = bounds[i];
    if (!apply_chunk(out.document, data.subspan(b, e - b))) break;
    out.kept_bytes = e;
    ++out.chunks;
  }
  return out;
}

Store::~Store() {
  stop_worker(true);
  if (syncer_.joinable()) {
    hold_syncer_ = false;
    stop_syncer_ = true;
    wake_syncer();
    syncer_.join();
  }
  // Everything handed over is in the file and on disk: the area is not needed for recovery.
  if (stage_ && pending_.empty() && !write_failed_ && released_.load() == stage_->head() &&
      synced_ >= written_)
    stage_->remove();
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void Store::stop_worker(bool quit) {
  cancel_ = true;
  running_.wait(true);
  cancel_ = false;
  if (quit && worker_.joinable()) {
    quit_worker_ = true;
    worker_wake_.fetch_add(1);
    worker_wake_.notify_one();
    worker_.join();
  }
}

void Store::set_background_error(std::string e) {
  std::lock_guard lock(error_mutex_);
  background_error_ = std::move(e);
}

void Store::wake_syncer() {
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

void Store::hold_syncer_for_testing(bool hold) {
  hold_syncer_ = hold;
  if (!hold) wake_syncer();
}

void Store::wait_handed_over() {
  if (!stage_) return;
  const std::uint64_t target = stage_->head();
  wake_syncer();
  std::unique_lock lock(mutex_);
  synced_changed_.wait(lock, [&] { return released_.load() >= target || write_failed_.load(); });
}

// Writes handed-over chunks to the file; called with mutex_ held.
std::expected<void, std::string> Store::write_to_file(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t records) {
  if (tail_dirty_) {
    if (::ftruncate(fd_, off_t(written_)) != 0)
      return std::unexpected(sys_error("truncate", path_));
    tail_dirty_ = false;
  }
  auto w = write_all(fd_, bytes, path_);
  if (!w) {
    // Cut a partial write back so the file keeps ending on a whole chunk.
    if (::ftruncate(fd_, off_t(written_)) != 0) tail_dirty_ = true;
    return w;
  }
  appends_.fetch_add(records);
  written_ += bytes.size();
  appended_bytes_.fetch_add(bytes.size());
  return {};
}

std::expected<void, std::string> Store::append(std::span<const std::uint8_t> chunks) {
  // Only this thread touches pending_.
  if (chunks.empty() && pending_.empty()) return {};
  std::span<const std::uint8_t> bytes = chunks;
  if (!pending_.empty()) {
    pending_.insert(pending_.end(), chunks.begin(), chunks.end());
    bytes = pending_;
  }
  if (stage_ && Stage::fits_empty(bytes.size())) {
    // The usual road: a copy into the hand-over area, no system call.
    for (;;) {
      const std::uint32_t seen = progress_.load();
      if (stage_->try_put(bytes)) break;
      // Full: the syncer is behind (a slow disk) or cannot write (a full disk).
      if (write_failed_) {
        if (pending_.empty()) pending_.assign(chunks.begin(), chunks.end());
        auto e = take_background_error();
        return std::unexpected(e ? *e : "the store cannot be written");
      }
      wake_syncer();
      progress_.wait(seen);
    }
    pending_.clear();
    wake_syncer();
    return {};
  }
  // Without a hand-over area, or chunks too large for it: written here, after whatever was
  // handed over before them.
  wait_handed_over();
  std::lock_guard lock(mutex_);
  auto w = write_to_file(bytes, 1);
  if (!w) {
    if (pending_.empty()) pending_.assign(chunks.begin(), chunks.end());
    return w;
  }
  pending_.clear();
  wake_syncer();
  return {};
}

void Store::start_syncer() {
  syncer_ = std::thread([this] { run_syncer(); });
}

void Store::run_syncer() {
  std::vector<std::uint8_t> buf;
  std::uint64_t consumed = stage_ ? stage_->tail() : 0;
  for (;;) {
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    const bool stopping = stop_syncer_.load();
    bool failed = false;
    const std::uint64_t head = stage_ && !hold_syncer_ ? stage_->head() : consumed;
    if (head != consumed) {
      buf.clear();
      const std::size_t records = stage_->read(consumed, head, buf);
      {
        std::lock_guard lock(mutex_);
        if (auto w = write_to_file(buf, records); w) {
          // In the file's page cache now, where a crash of the program cannot lose it: the
          // records' room may be reused.
          consumed = head;
          stage_->release(head);
          released_.store(head);
          write_failed_ = false;
        } else {
          set_background_error(w.error());
          write_failed_ = true;
          failed = true;
        }
        synced_changed_.notify_all();
      }
      // An append waiting for room tries again, or gives up on a failure.
      progress_.fetch_add(1);
      progress_.notify_all();
    }

    // One fdatasync covers everything written so far; the writes go on meanwhile.
    int fd = -1;
    std::uint64_t target = 0, generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (synced_ < written_) {
        fd = ::dup(fd_);
        target = written_;
        generation = generation_;
        if (fd < 0) {
          set_background_error(sys_error("dup", path_));
          synced_ = written_;  // nothing to wait for that could ever come
          synced_changed_.notify_all();
        }
      }
    }
    if (fd >= 0) {
      int rc = ::fdatasync(fd);
      int err = errno;
      ::close(fd);
      if (rc != 0) set_background_error(sys_error("fsync", path_, err));
      std::lock_guard lock(mutex_);
      if (generation == generation_) synced_ = std::max(synced_, target);
      synced_changed_.notify_all();
      continue;  // more may have come meanwhile
    }
    const bool drained = !stage_ || consumed == stage_->head() || hold_syncer_;
    if (stopping && (drained || failed)) break;  // what is left stays in the area for next time
    if (failed) {
      // A full or failing disk: try again a little later, not in a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (drained) wake_.wait(seen, std::memory_order_acquire);
  }
}

std::expected<void, std::string> Store::sync() {
  wait_handed_over();
  {
    std::unique_lock lock(mutex_);
    synced_changed_.wait(lock, [this] { return synced_ >= written_; });
  }
  if (auto e = take_background_error()) return std::unexpected(*e);
  if (write_failed_) return std::unexpected("the store cannot be written");
  return {};
}

bool Store::wants_compaction() const {
  if (running_) return false;
  const std::uint64_t appends = appends_.load(), retry = retry_after_.load();
  if (retry != 0 && appends < retry) return false;
  return appends >= compact_after_ ||
         appended_bytes_.load() > std::max(kCompactBytesFloor, compacted_size_.load());
}

void Store::start_compaction() {
  if (running_) return;
  running_ = true;
  // One worker for the store's life: the UI thread never waits for a finished worker to exit.
  if (!worker_.joinable()) worker_ = std::thread([this] { run_worker(); });
  worker_wake_.fetch_add(1);
  worker_wake_.notify_one();
}

std::expected<void, std::string> Store::wait_for_compaction() {
  running_.wait(true);
  if (auto e = take_background_error()) return std::unexpected(*e);
  return {};
}

void Store::run_worker() {
  // A low processor priority: on a busy machine the worker yields the processor to the UI thread.
  (void)::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
  std::uint32_t seen = 0;
  for (;;) {
    worker_wake_.wait(seen);
    seen = worker_wake_.load();
    if (quit_worker_) return;
    if (running_) run_compaction();
  }
}

std::optional<std::string> Store::take_background_error() {
  std::lock_guard lock(error_mutex_);
  return std::exchange(background_error_, std::nullopt);
}

void Store::run_compaction() {
  auto r = compact_in_background();
  if (r) {
    retry_after_ = 0;
  } else if (!cancel_) {
    set_background_error(r.error());
    retry_after_ = appends_.load() + compact_after_;
  }
  if (r && !cancel_) compactions_.fetch_add(1);
  running_ = false;
  running_.notify_all();
}

std::expected<void, std::string> Store::compact_in_background() {
  Fd in;
  std::uint64_t start = 0, start_appends = 0;
  {
    std::lock_guard lock(mutex_);
    in.fd = ::dup(fd_);
    start = written_;
    start_appends = appends_.load();
  }
  if (in.fd < 0) return std::unexpected(sys_error("dup", path_));
  Bytes compacted;
  std::optional<automerge::LoadMemo> memo;
  {
    Bytes data(start);
    if (!pread_all(in.fd, data.data(), data.size(), 0))
      return std::unexpected("cannot read the store " + path_.string());
    auto doc = automerge::Document::load(data);
    if (!doc)
      return std::unexpected("the store " + path_.string() + " does not load: " + doc.error());
    compacted = doc->save();
    memo = doc->memo_of_save(compacted);
  }
  if (cancel_) return {};
  const fs::path tmp = sibling(path_, ".compact-" + std::to_string(::getpid()));
  auto made = write_new_file(tmp, compacted);
  if (!made) return std::unexpected(made.error());
  Fd out(*made);
  auto abandon = [&](std::string why) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  // Catch up with the appends made meanwhile without holding the lock, so the part done under
  // it stays short.
  std::uint64_t copied = start;
  {
    std::uint64_t now;
    {
      std::lock_guard lock(mutex_);
      now = written_;
    }
    if (auto c = copy_range(in.fd, copied, now, out.fd, tmp); !c) return abandon(c.error());
    copied = now;
    if (::fdatasync(out.fd) != 0) return abandon(sys_error("fsync", tmp));
  }
  if (cancel_) return abandon("cancelled");
  const fs::path prev_tmp = sibling(path_, ".prev-" + std::to_string(::getpid()));
  ::unlink(prev_tmp.c_str());
  // The file being replaced becomes the previous store now, outside the lock: replacing the older
  // previous store frees its blocks, which may take the disk a while. The store file keeps its
  // name and its appends meanwhile, so a crash here leaves both files whole.
  if (::link(path_.c_str(), prev_tmp.c_str()) == 0 &&
      ::rename(prev_tmp.c_str(), (dir_ / kPreviousFileName).c_str()) != 0)
    ::unlink(prev_tmp.c_str());

  {
    // Short: the appends since the catch-up, the rename and the swap. The disk flushes happen
    // outside, so the appends of the UI thread never wait for them.
    std::lock_guard lock(mutex_);
    if (copied < written_) {
      if (auto c = copy_range(in.fd, copied, written_, out.fd, tmp); !c) return abandon(c.error());
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return abandon(sys_error("rename", tmp));
    ::close(fd_);
    fd_ = out.release();
    std::uint64_t tail = written_ - start;
    written_ = compacted.size() + tail;
    // Flushed already: the full save and the catch-up; the syncer flushes the rest.
    synced_ = compacted.size() + (copied - start);
    ++generation_;
    synced_changed_.notify_all();
    tail_dirty_ = false;
    compacted_size_ = compacted.size();
    appended_bytes_ = tail;
    appends_.fetch_sub(start_appends);
  }
  wake_syncer();
  sync_dir(dir_);
  write_load_memo(dir_, memo);
  return {};
}

std::expected<void, std::string> Store::compact(std::span<const std::uint8_t> document_bytes,
                                               const automerge::LoadMemo* memo) {
  stop_worker();
  // The full save holds what was handed over too; it must not follow the save into the new file.
  wait_handed_over();
  const fs::path tmp = sibling(path_, ".compact-" + std::to_string(::getpid()));
  auto made = write_new_file(tmp, document_bytes);
  if (!made) return std::unexpected(made.error());
  Fd out(*made);
  std::lock_guard lock(mutex_);
  const fs::path prev_tmp = sibling(path_, ".prev-" + std::to_string(::getpid()));
  ::unlink(prev_tmp.c_str());
  if (::link(path_.c_str(), prev_tmp.c_str()) == 0 &&
      ::rename(prev_tmp.c_str(), (dir_ / kPreviousFileName).c_str()) != 0)
    ::unlink(prev_tmp.c_str());
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    auto e = sys_error("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  sync_dir(dir_);
  ::close(fd_);
  fd_ = out.release();
  written_ = synced_ = compacted_size_ = document_bytes.size();
  ++generation_;
  synced_changed_.notify_all();
  tail_dirty_ = false;
  appends_ = 0;
  appended_bytes_ = 0;
  retry_after_ = 0;
  pending_.clear();  // the full save holds them
  write_load_memo(dir_, memo ? std::optional(*memo) : std::nullopt);
  return {};
}

fs::path default_directory(const OpenContext& ctx) {
  if (!ctx.data_root.empty()) return ctx.data_root;
  std::string app = ctx.app_id.empty() ? "vesk" : ctx.app_id;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / app;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share" / app;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return (ec ? fs::path(".") : cwd) / ("." + app);
}

OpenResult open(const OpenContext& ctx) {
  return open_in(default_directory(ctx), nullptr);
}

OpenResult open_migrating(const OpenContext& ctx, const fs::path& legacy_path) {
  fs::path dir = legacy_path.parent_path();
  if (dir.empty()) dir = default_directory(ctx);
  return open_in(dir, &legacy_path);
}

namespace {

constexpr std::size_t kStoreIdLength = 32;

// The store id kept in the lock file, when it holds one.
std::optional<std::string> read_store_id(int lock_fd) {
  char buf[kStoreIdLength + 1] = {};
  if (::pread(lock_fd, buf, kStoreIdLength, 0) != ssize_t(kStoreIdLength)) return std::nullopt;
  std::string id(buf, kStoreIdLength);
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return id;
}

// A new random store id, written to the lock file.
std::expected<std::string, std::string> new_store_id(int lock_fd, const fs::path& lock_path) {
  std::uint8_t raw[kStoreIdLength / 2];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(sys_error("getrandom for", lock_path));
    got += std::size_t(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  if (::ftruncate(lock_fd, 0) != 0 || ::pwrite(lock_fd, id.data(), id.size(), 0) != ssize_t(id.size()) ||
      ::fdatasync(lock_fd) != 0)
    return std::unexpected(sys_error("cannot write", lock_path));
  return id;
}

// The store's hand-over area, named by the id in the lock file (made when missing). A copy of
// the data directory running at the same time holds the area of the same id: this store then
// takes a new id. Without a memory file system there is none.
std::unique_ptr<Stage> open_stage(int lock_fd, const fs::path& lock_path) {
  auto id = read_store_id(lock_fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!id) {
      auto made = new_store_id(lock_fd, lock_path);
      if (!made) {
        spdlog::warn("appends are written on the UI thread: {}", made.error());
        return nullptr;
      }
      id = *made;
    }
    auto stage = Stage::open(*id);
    if (stage) return std::move(*stage);
    if (stage.error() != "busy") {
      spdlog::info("appends are written on the UI thread: {}", stage.error());
      return nullptr;
    }
    id.reset();
  }
  return nullptr;
}

// Temporary files of a compaction or a memo that a crash interrupted; the lock is held, so none
// is in use.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  const std::string compact = std::string(kStoreFileName) + ".compact-";
  const std::string prev = std::string(kStoreFileName) + ".prev-";
  const std::string memo = std::string(kLoadMemoFileName) + ".new-";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(compact) || name.starts_with(prev) || name.starts_with(memo))
      ::unlink(it->path().c_str());
  }
}

// The load memo kept for the store, if there is one that reads back whole (`on_disk` says so).
automerge::LoadMemo read_load_memo(const fs::path& dir, bool& on_disk) {
  auto bytes = read_local_file(dir / kLoadMemoFileName, kMaxStoreBytes);
  on_disk = false;
  if (bytes && *bytes)
    if (auto memo = automerge::LoadMemo::decode(**bytes)) {
      on_disk = true;
      return std::move(*memo);
    }
  return {};
}

// Keeps the memo a load filled, or took from another load than the file's, and removes one that
// no longer serves.
void keep_load_memo(const fs::path& dir, const automerge::LoadMemo& memo, bool on_disk) {
  if (memo.state == automerge::LoadMemo::State::kTaken && on_disk) return;
  write_load_memo(dir, memo.state == automerge::LoadMemo::State::kUnused
                           ? std::nullopt
                           : std::optional<automerge::LoadMemo>(memo));
}

// Enough actors to cover every open since the store's first chunk was written, many times over.
constexpr std::size_t kLocalActorsKept = 1024;

// The actors this store's user wrote as, oldest first; none when the file is missing or unread.
std::vector<automerge::ActorId> read_local_actors(const fs::path& dir) {
  std::vector<automerge::ActorId> out;
  auto bytes = read_local_file(dir / kLocalActorsFile, kLocalActorsKept * 80);
  if (!bytes || !*bytes) return out;
  std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by a crash
    if (auto a = automerge::ActorId::from_hex(text.substr(0, end)); a && !a->bytes().empty())
      out.push_back(std::move(*a));
    text.remove_prefix(end + 1);
  }
  return out;
}

// Records `actor` as the user's before anything is written as it; the oldest go once there are
// too many.
std::expected<void, std::string> record_local_actor(const fs::path& dir,
                                                    std::vector<automerge::ActorId> known,
                                                    const automerge::ActorId& actor) {
  const fs::path path = dir / kLocalActorsFile;
  if (known.size() < kLocalActorsKept) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) return std::unexpected(sys_error("cannot open", path));
    const std::string line = actor.hex() + "\n";
    auto w = write_all(fd.fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                       path);
    if (!w) return w;
    if (::fdatasync(fd.fd) != 0) return std::unexpected(sys_error("fsync", path));
    return {};
  }
  known.erase(known.begin(), known.end() - std::ptrdiff_t(kLocalActorsKept / 2));
  known.push_back(actor);
  std::string text;
  for (auto& a : known) text += a.hex() + "\n";
  const fs::path tmp = sibling(path, ".new-" + std::to_string(::getpid()));
  auto made = write_new_file(tmp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()));
  if (!made) return std::unexpected(made.error());
  Fd fd(*made);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = sys_error("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  sync_dir(dir);
  return {};
}

// The previous store plus the later chunks of `data` (whose first chunk is damaged) that load.
std::optional<std::pair<Recovered, std::string>> restore_from_previous(
    const fs::path& dir, std::span<const std::uint8_t> data) {
  const fs::path prev = dir / kPreviousFileName;
  auto bytes = read_local_file(prev, kMaxStoreBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto base = load_intact_prefix(**bytes);
  if (!base) return std::nullopt;
  auto bounds = chunk_bounds(data);
  std::size_t later = 0;
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    auto [b, e] = bounds[i];
    if (!apply_chunk(base->document, data.subspan(b, e - b))) break;
    ++later;
  }
  std::string how = "restored the previous store " + prev.string() + " (" +
                    std::to_string(base->chunks) + " chunks) and " + std::to_string(later) +
                    " of the " + std::to_string(bounds.empty() ? 0 : bounds.size() - 1) +
                    " later chunks";
  return std::pair(std::move(*base), std::move(how));
}

}  // namespace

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
  store->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (store->lock_fd_ < 0)
    return std::unexpected(sys_error("cannot open the lock file", lock_path));
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected("another instance is already running on the data directory " +
                             dir.string());
    return std::unexpected(sys_error("cannot lock", lock_path));
  }
  remove_stale_temporaries(dir);

  Opened out{automerge::Document(), nullptr, {}};
  auto warn = [&out](std::string text) {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
    out.notes.push_back(std::move(text));
  };
  const std::string store_name = store->path_.string();

  auto data = read_local_file(store->path_, kMaxStoreBytes);
  if (!data)
    return std::unexpected("cannot open the workspace store: " + data.error() +
                           "; move it out of " + dir.string() + " and start again");
  bool have_store = data->has_value();
  bool rewrite = false, keep_previous = false;
  std::uint64_t chunks = 0, first_chunk = 0;
  if (have_store && (*data)->empty()) {
    rewrite = true;  // created but never written
  } else if (have_store) {
    std::span<const std::uint8_t> bytes(**data);
    bool memo_on_disk = false;
    automerge::LoadMemo memo = read_load_memo(dir, memo_on_disk);
    auto rec = load_intact_prefix(bytes, &memo);
    keep_load_memo(dir, memo, memo_on_disk);
    if (rec && rec->kept_bytes == bytes.size()) {
      out.document = std::move(rec->document);
      chunks = rec->chunks;
      first_chunk = chunk_bounds(bytes).front().second;
      if (chunks > kCompactOnOpenChunks) {
        rewrite = keep_previous = true;
        std::string note =
            "compacted the store " + store_name + " of " + std::to_string(chunks) + " chunks";
        spdlog::info("{}", note);
        out.notes.push_back(note);
      }
    } else if (rec) {
      auto aside = write_aside(store->path_, "torn", bytes.subspan(rec->kept_bytes));
      if (!aside)
        return std::unexpected("the store " + store_name +
                               " is damaged and its damaged part cannot be kept: " + aside.error());
      warn("the store " + store_name + " is damaged after its first " +
           std::to_string(rec->chunks) + " chunks: loaded those (" +
           std::to_string(rec->kept_bytes) + " bytes) and set the remaining " +
           std::to_string(bytes.size() - rec->kept_bytes) + " bytes aside in " + aside->string());
      out.document = std::move(rec->document);
      rewrite = true;
    } else if (auto prev = restore_from_previous(dir, bytes)) {
      auto aside = write_aside(store->path_, "torn", bytes);
      if (!aside) return std::unexpected("cannot keep the damaged store: " + aside.error());
      warn("the first chunk of the store " + store_name + " is damaged (" + rec.error() +
           "): " + prev->second + "; the damaged store (" + std::to_string(bytes.size()) +
           " bytes) was set aside in " + aside->string());
      out.document = std::move(prev->first.document);
      rewrite = true;
    } else {
      auto aside = move_aside(store->path_, "unreadable");
      if (!aside)
        return std::unexpected("the store " + store_name + " does not load (" + rec.error() +
                               ") and cannot be moved aside: " + aside.error());
      std::string note = "the store " + store_name + " does not load (" + rec.error() +
                         "); it was moved to " + aside->string() +
                         " and a new, empty store was started";
      std::fprintf(
          stderr,
          "error: nothing of the workspace store could be loaded (%s).\n"
          "  data directory: %s\n"
          "  the store was moved, unchanged, to %s and is kept there;\n"
          "  the program starts with a new, empty workspace.\n"
          "  To recover: quit the program, keep that file, and look into it with "
          "`am-dump %s`;\n"
          "  a copy of %s from a backup or another machine can be put back in its place.\n",
          rec.error().c_str(), dir.c_str(), aside->c_str(), aside->c_str(), kStoreFileName);
      out.notes.push_back(note);
      have_store = false;
    }
  }
  if (!have_store) {
    rewrite = true;
    if (legacy) {
      auto legacy_bytes = read_local_file(*legacy, kMaxStoreBytes);
      if (!legacy_bytes) {
        warn("the legacy document was not imported: " + legacy_bytes.error());
      } else if (*legacy_bytes) {
        auto doc = automerge::Document::load(**legacy_bytes);
        if (doc) {
          out.document = std::move(*doc);
          std::string note = "imported the legacy document " + legacy->string();
          spdlog::info("{}", note);
          out.notes.push_back(note);
        } else {
          warn("the legacy document " + legacy->string() + " does not load (" + doc.error() +
               "); it was left in place");
        }
      }
    }
  }
  // What a killed program handed over and its syncer had not yet written. Changes the store
  // already holds are skipped.
  Bytes recovered;
  std::unique_ptr<Stage> stage = open_stage(store->lock_fd_, lock_path);
  if (stage) {
    const std::size_t before = out.document.change_count();
    for (const auto& record : stage->leftover()) {
      for (auto [b, e] : chunk_bounds(record))
        (void)apply_chunk(out.document, std::span(record).subspan(b, e - b));
    }
    const std::size_t added = out.document.change_count() - before;
    if (added > 0) {
      std::string note = "recovered " + std::to_string(added) +
                         " changes that the program had saved and the store file did not hold "
                         "yet, from " + stage->path().string();
      spdlog::info("{}", note);
      out.notes.push_back(note);
      if (!rewrite) recovered = out.document.save_incremental();
    }
  }
  // Changes that wait for dependencies the store lacks. The user's own (history before them was
  // lost with a damaged store) exist nowhere else: they stay, queued, in the store and out of
  // what is sent, until a member sends what they build on. Another member's (an earlier version
  // kept a member's incomplete changes this way) are not history of ours: sharing them would
  // leave every member who joins waiting for what no one has, and their author holds them.
  const auto local_actors = read_local_actors(dir);
  if (out.document.queued_count() > 0) {
    const std::size_t dropped = out.document.drop_queued_except(local_actors);
    if (dropped > 0) {
      std::string note = "dropped " + std::to_string(dropped) + " change(s) of other members in the store " +
                         store_name + " whose earlier changes were never received";
      spdlog::info("{}", note);
      out.notes.push_back(note);
      rewrite = true;
    }
    if (const std::size_t kept = out.document.queued_count(); kept > 0) {
      warn("kept " + std::to_string(kept) + " of this user's own change(s) in the store " +
           store_name + " that wait for earlier changes the store lost; they are sent to members "
           "once one of them provides those changes");
      // What the hand-over area gave is in the store only once it is written whole.
      if (stage && !stage->leftover().empty()) rewrite = true;
    }
  }
  // This run's changes are the user's: recorded before any is made.
  if (auto r = record_local_actor(dir, local_actors, out.document.actor()); !r)
    warn("this user's changes may not be told from others' after a damaged store: " + r.error());
  if (rewrite) {
    auto bytes = out.document.save();
    const fs::path tmp = sibling(store->path_, ".compact-" + std::to_string(::getpid()));
    auto made = write_new_file(tmp, bytes);
    if (!made) return std::unexpected(made.error());  // the area keeps what it recovered
    Fd fd(*made);
    if (keep_previous) {
      const fs::path prev_tmp = sibling(store->path_, ".prev-" + std::to_string(::getpid()));
      if (::link(store->path_.c_str(), prev_tmp.c_str()) == 0 &&
          ::rename(prev_tmp.c_str(), (dir / kPreviousFileName).c_str()) != 0)
        ::unlink(prev_tmp.c_str());
    }
    if (::rename(tmp.c_str(), store->path_.c_str()) != 0) {
      auto e = sys_error("rename", tmp);
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
    sync_dir(dir);
    write_load_memo(dir, out.document.memo_of_save(bytes));
    store->fd_ = fd.release();
    store->written_ = store->synced_ = store->compacted_size_ = bytes.size();
  } else {
    store->fd_ = ::open(store->path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (store->fd_ < 0) return std::unexpected(sys_error("open", store->path_));
    struct stat st {};
    if (::fstat(store->fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        std::uint64_t(st.st_size) != (*data)->size())
      return std::unexpected("the store " + store_name + " changed while it was opened");
    store->written_ = store->synced_ = (*data)->size();
    store->compacted_size_ = first_chunk;
    store->appended_bytes_ = store->written_ - first_chunk;
    store->appends_ = chunks > 0 ? chunks - 1 : 0;
    if (!recovered.empty()) {
      if (auto w = store->write_to_file(recovered, 1); !w) return std::unexpected(w.error());
      if (::fdatasync(store->fd_) != 0) return std::unexpected(sys_error("fsync", store->path_));
      store->synced_ = store->written_;
    }
  }
  // Everything the area held is on disk in the store now.
  if (stage) stage->reset();
  store->stage_ = std::move(stage);
  store->start_syncer();
  out.store = std::move(store);
  return out;
}

fs::path stage_path_of(const fs::path& dir) {
  Fd fd(::open((dir / kLockFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return {};
  auto id = read_store_id(fd.fd);
  return id ? Stage::path_for(*id) : fs::path();
}

}  // namespace vesk_ui::persist
