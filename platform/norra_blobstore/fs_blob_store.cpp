// The filesystem store: one immutable file per blob, written by rename so readers never see a
// partial blob.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <nettle/sha2.h>

#include "norra_blobstore/blobstore.hpp"

namespace norra::blobstore {
namespace {

namespace fs = std::filesystem;

// Owns a descriptor and closes it when the scope ends. release passes ownership on, as open does
// when it builds a FileReader.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// mkdir -p, creating each missing component private to the user.
bool make_private_dirs(const fs::path& dir) {
  fs::path partial;
  // Creates the path one component at a time, so every missing level gets mode 0700 (less the
  // umask). Components that already exist are left as they are.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST when a non-directory has the name, so the final stat confirms the
  // path really is a directory.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The whole content of a regular file of at most `limit` bytes (0: no limit); none otherwise.
std::optional<Bytes> read_small_file(const fs::path& path, std::uint64_t limit) {
  // O_NOFOLLOW refuses a symlink in the blob's place, and fstat checks the descriptor that is
  // actually read rather than the path.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (limit != 0 && size > limit) return std::nullopt;
  Bytes bytes(size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before `size` bytes arrive means the file shrank after fstat; the partial
    // content is discarded.
    if (n <= 0) return std::nullopt;  // shrank underneath us or failed
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

bool is_hex_pair(const std::string& name) {
  // Pads the two characters to an id's length so is_blob_id decides: "a3" passes, while "A3" and
  // "tm" fail.
  return name.size() == 2 && is_blob_id(name + std::string(62, '0'));
}

}  // namespace

FsBlobStore::FsBlobStore(fs::path root, std::uint64_t max_blob_bytes, std::uint64_t max_total_bytes,
                         std::uint64_t max_blob_count, std::uint32_t max_image_side)
    : root_(std::move(root)),
      max_blob_bytes_(max_blob_bytes),
      max_total_bytes_(max_total_bytes),
      max_blob_count_(max_blob_count),
      max_image_side_(max_image_side) {}

fs::path FsBlobStore::default_root() {
  fs::path data;
  // A relative XDG_DATA_HOME is ignored as though it were unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    data = xdg;
  } else {
    fs::path home;
    if (const char* env_home = std::getenv("HOME"); env_home && *env_home) {
      home = env_home;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      // The reentrant lookup fills pw from buf. If the lookup fails, including when buf is too
      // small, home stays empty and the function returns an empty root.
      if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir &&
          *pw.pw_dir) {
        home = pw.pw_dir;
      }
    }
    if (home.empty()) return {};
    data = home / ".local" / "share";
  }
  return data / "norra" / "blobs";
}

fs::path FsBlobStore::blob_path(std::string_view id) const {
  // Shards by the first two digits: an id beginning "ab" lives at <root>/ab/<id>.
  return root_ / std::string(id.substr(0, 2)) / std::string(id);
}

ContentInfo FsBlobStore::sniff(std::span<const std::uint8_t> bytes) const {
  return sniff_content(bytes, max_image_side_);
}

// Counts what the store already holds, once, so that the limits cover blobs of earlier runs.
// Temporary files older than an hour are left-overs of interrupted puts and are removed.
void FsBlobStore::ensure_counted() {
  // Every caller holds put_mutex_. counted_ is set before the scan, so the scan runs at most once
  // per store, even if listing fails.
  if (counted_) return;
  counted_ = true;
  std::error_code ec;
  // If root_ cannot be listed, ec leaves the loop empty and the totals stay 0.
  for (const auto& dir : fs::directory_iterator(root_, ec)) {
    std::string name = dir.path().filename().string();
    if (name == "tmp") {
      auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
      for (const auto& tmp : fs::directory_iterator(dir.path(), ec)) {
        std::error_code time_ec;
        // Only temporaries older than an hour are removed, so a put or fetch that is still writing
        // keeps its file.
        if (tmp.last_write_time(time_ec) < cutoff && !time_ec) fs::remove(tmp.path(), time_ec);
      }
      continue;
    }
    if (!is_hex_pair(name)) continue;
    for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
      std::string id = file.path().filename().string();
      std::error_code size_ec;
      // Counts only regular files named by a valid id and filed under their own two-digit
      // directory.
      if (!is_blob_id(id) || id.compare(0, 2, name) != 0 || !file.is_regular_file(size_ec))
        continue;
      auto size = file.file_size(size_ec);
      if (size_ec) continue;
      total_bytes_ += size;
      ++blob_count_;
    }
  }
}

std::expected<std::string, std::string> FsBlobStore::put(std::span<const std::uint8_t> bytes) {
  if (root_.empty()) return std::unexpected("blob store has no root directory");
  if (max_blob_bytes_ != 0 && bytes.size() > max_blob_bytes_) {
    return std::unexpected("blob of " + std::to_string(bytes.size()) +
                           " bytes exceeds the limit of " + std::to_string(max_blob_bytes_) +
                           " bytes");
  }
  std::string id = blob_id_of(bytes);
  fs::path final_path = blob_path(id);

  // Serialises puts: the existence check, the limit check and the counter update all see the same
  // totals.
  std::lock_guard put_lock(put_mutex_);
  ensure_counted();

  // Already held: done, unless the stored copy is damaged, in which case it is written again.
  std::uint64_t replaced_bytes = 0;
  bool replacing = false;
  struct stat st {};
  // An existing entry is compared byte for byte rather than trusted; identical content returns
  // early without writing.
  if (::lstat(final_path.c_str(), &st) == 0) {
    auto existing = read_small_file(final_path, 0);
    if (existing && existing->size() == bytes.size() &&
        std::equal(existing->begin(), existing->end(), bytes.begin())) {
      return id;
    }
    // A differing or unreadable entry under this id is rewritten. Its size leaves the total and
    // the blob count stays the same.
    replacing = true;
    replaced_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  // For example, 3 blobs and 900 bytes, with a 100-byte damaged copy replaced by 120 bytes, give 3
  // blobs and 920 bytes. These values are stored only after the rename succeeds.
  std::uint64_t count_after = blob_count_ + (replacing ? 0 : 1);
  std::uint64_t total_after = total_bytes_ - replaced_bytes + bytes.size();
  if (over_limits(bytes.size(), replaced_bytes, replacing)) {
    return std::unexpected("blob store is full");
  }

  {
    std::lock_guard lock(writing_mutex_);
    // While the id is in writing_, state() reports Fetching for it.
    writing_.insert(id);
  }
  // Removes the mark on every return path below, including the error paths.
  struct Unmark {
    FsBlobStore* self;
    std::string id;  // a copy: the returned id is moved out before this runs
    ~Unmark() {
      std::lock_guard lock(self->writing_mutex_);
      self->writing_.erase(id);
    }
  } unmark{this, id};

  fs::path tmp_dir = root_ / "tmp";
  fs::path final_dir = final_path.parent_path();
  if (!make_private_dirs(tmp_dir) || !make_private_dirs(final_dir)) {
    return std::unexpected("could not create the blob store directory " + root_.string() + ": " +
                           errno_text(errno));
  }
  std::string tmp_name = (tmp_dir / "put-XXXXXX").string();
  Fd fd(::mkostemp(tmp_name.data(), O_CLOEXEC));  // created 0600
  if (fd.get() < 0) return std::unexpected("could not write blob: " + errno_text(errno));
  // errno is captured right after write_all and fsync, so the message names their failure rather
  // than a later call's.
  bool written = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  int write_errno = errno;
  // close can report a deferred error; it replaces the result only when the data otherwise
  // appeared written.
  if (::close(fd.release()) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  // rename swaps any damaged copy for the new file atomically. On any failure the temporary is
  // unlinked, so tmp keeps nothing.
  if (!written || ::rename(tmp_name.c_str(), final_path.c_str()) != 0) {
    if (written) write_errno = errno;
    ::unlink(tmp_name.c_str());
    return std::unexpected("could not write blob: " + errno_text(write_errno));
  }
  sync_dir(final_dir);

  blob_count_ = count_after;
  total_bytes_ = total_after;
  return id;
}

std::optional<Bytes> FsBlobStore::get(std::string_view id) {
  if (root_.empty() || !is_blob_id(id)) return std::nullopt;
  // max_blob_bytes_ also bounds reads, so an oversized file is never loaded or hashed.
  auto bytes = read_small_file(blob_path(id), max_blob_bytes_);
  // A blob whose content no longer hashes to its id is damaged: report it absent rather than
  // hand out wrong bytes.
  if (!bytes || blob_id_of(*bytes) != id) return std::nullopt;
  return bytes;
}

std::optional<BeginError> FsBlobStore::over_limits(std::uint64_t size,
                                                   std::uint64_t replaced_bytes,
                                                   bool replacing) const {
  // The per-blob limit is tested first, so an oversized blob reports TooLarge, never Full.
  if (max_blob_bytes_ != 0 && size > max_blob_bytes_) return BeginError::TooLarge;
  std::uint64_t count_after = blob_count_ + (replacing ? 0 : 1);
  std::uint64_t total_after = total_bytes_ - replaced_bytes + size;
  // For example, with max_total_bytes_ 1000, a total of 950 and a new 60-byte blob, total_after is
  // 1010 and the result is Full.
  if ((max_blob_count_ != 0 && count_after > max_blob_count_) ||
      (max_total_bytes_ != 0 && total_after > max_total_bytes_)) {
    return BeginError::Full;
  }
  return std::nullopt;
}

// A content streamed to a temporary file and renamed into place once its hash is checked.
class FsBlobStore::FileWriter final : public BlobWriter {
 public:
  // Takes ownership of fd and the temporary file. begin_put has already added id to writing_, and
  // the destructor removes it.
  FileWriter(FsBlobStore& store, std::string id, std::uint64_t size, int fd, std::string tmp)
      : store_(store), id_(std::move(id)), size_(size), fd_(fd), tmp_(std::move(tmp)) {
    sha256_init(&hash_);
  }
  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
    // Without a commit the temporary is removed, whether a write failed, commit refused the
    // content or the writer was simply dropped.
    if (!committed_) ::unlink(tmp_.c_str());
    std::lock_guard lock(store_.writing_mutex_);
    store_.writing_.erase(id_);
  }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return std::unexpected("the blob is already finished");
    // Compares against the remaining room instead of a sum: with size 10 and 8 bytes written, at
    // most 2 more bytes are accepted.
    if (bytes.size() > size_ - written_) return std::unexpected("more bytes than announced");
    if (!write_all(fd_, bytes)) return std::unexpected("could not write blob: " + errno_text(errno));
    // The hash is updated as the bytes go, so commit never rereads the file.
    sha256_update(&hash_, bytes.size(), bytes.data());
    written_ += bytes.size();
    return {};
  }

  std::expected<void, std::string> commit() override {
    // After commit has closed the file, even a commit that then failed, the writer accepts nothing
    // more.
    if (fd_ < 0) return std::unexpected("the blob is already finished");
    if (written_ != size_) return std::unexpected("fewer bytes than announced");
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&hash_, sizeof digest, digest);
    if (blob_id_of_digest(digest) != id_) return std::unexpected("the content does not match its id");
    // Syncs before the rename, so a valid id never names unsynced data.
    bool synced = ::fsync(fd_) == 0;
    int err = errno;
    if (::close(std::exchange(fd_, -1)) != 0 && synced) {
      synced = false;
      err = errno;
    }
    if (!synced) return std::unexpected("could not write blob: " + errno_text(err));

    const fs::path final_path = store_.blob_path(id_);
    // Only the final existence check, the limits, the rename and the counters run under
    // put_mutex_; hashing and fsync happen before it.
    std::lock_guard put_lock(store_.put_mutex_);
    store_.ensure_counted();
    struct stat st {};
    // A regular file of the right size under this id is taken as the same content. committed_
    // stays false, so the destructor removes the temporary.
    if (::lstat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == size_) {
      return {};  // put meanwhile by someone else; the same content by its id
    }
    // Limits are checked again because other puts may have filled the store since begin_put.
    if (store_.over_limits(size_, 0, false)) return std::unexpected("blob store is full");
    if (!make_private_dirs(final_path.parent_path()) ||
        ::rename(tmp_.c_str(), final_path.c_str()) != 0)
      return std::unexpected("could not write blob: " + errno_text(errno));
    // Set after the rename so that the destructor does not unlink the name that no longer holds
    // the file.
    committed_ = true;
    sync_dir(final_path.parent_path());
    store_.blob_count_ += 1;
    store_.total_bytes_ += size_;
    return {};
  }

 private:
  FsBlobStore& store_;
  std::string id_;
  std::uint64_t size_;
  int fd_;
  std::string tmp_;
  sha256_ctx hash_{};
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

namespace {

class FileReader final : public BlobReader {
 public:
  // Takes ownership of fd; the size is fixed when the blob is opened.
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileReader() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, std::string> read(std::uint64_t offset,
                                               std::span<std::uint8_t> out) override {
    if (offset >= size_) return 0;
    std::size_t want = std::min<std::uint64_t>(out.size(), size_ - offset);
    while (true) {
      // pread leaves the file offset untouched, so any offset needs no seek. A short count is
      // returned as it is, and the caller asks for the rest.
      ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // 0 before size_ means the file shrank after it was opened.
      if (n <= 0) return std::unexpected("could not read blob");  // shrank underneath us
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

std::expected<std::unique_ptr<BlobWriter>, BeginError> FsBlobStore::begin_put(std::string_view id,
                                                                              std::uint64_t size) {
  if (root_.empty() || !is_blob_id(id)) return std::unexpected(BeginError::Failed);
  // The per-blob limit needs no lock, so it is tested before put_mutex_ is taken.
  if (max_blob_bytes_ != 0 && size > max_blob_bytes_) return std::unexpected(BeginError::TooLarge);
  {
    std::lock_guard put_lock(put_mutex_);
    ensure_counted();
    // This only checks the limits and reserves nothing; commit checks them again.
    if (auto over = over_limits(size, 0, false)) return std::unexpected(*over);
  }
  fs::path tmp_dir = root_ / "tmp";
  if (!make_private_dirs(tmp_dir)) return std::unexpected(BeginError::Failed);
  std::string tmp_name = (tmp_dir / "fetch-XXXXXX").string();
  int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(BeginError::Failed);
  {
    std::lock_guard lock(writing_mutex_);
    // The mark is added only once the temporary file exists, so the earlier failures leave no
    // Fetching mark.
    writing_.insert(std::string(id));
  }
  return std::make_unique<FileWriter>(*this, std::string(id), size, fd, std::move(tmp_name));
}

std::optional<BeginError> FsBlobStore::room_for(std::uint64_t size) {
  // Same order as over_limits: TooLarge is tested before the store totals.
  if (max_blob_bytes_ != 0 && size > max_blob_bytes_) return BeginError::TooLarge;
  std::lock_guard put_lock(put_mutex_);
  ensure_counted();
  return over_limits(size, 0, false);
}

std::unique_ptr<BlobReader> FsBlobStore::open(std::string_view id) {
  if (root_.empty() || !is_blob_id(id)) return nullptr;
  // O_NOFOLLOW and the fstat that follows refuse anything but a regular file in the blob's place.
  Fd fd(::open(blob_path(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // An oversized file counts as not held, consistent with get.
  if (max_blob_bytes_ != 0 && size > max_blob_bytes_) return nullptr;
  return std::make_unique<FileReader>(fd.release(), size);
}

BlobState FsBlobStore::state(std::string_view id) {
  if (root_.empty() || !is_blob_id(id)) return BlobState::Unavailable;
  {
    std::lock_guard lock(writing_mutex_);
    // A write under way takes precedence over any file already on disk.
    if (writing_.contains(id)) return BlobState::Fetching;
  }
  // Cheap: views ask every frame, so the content is checked only when it is read.
  struct stat st {};
  // Missing or not a regular file: the answer is whatever the program last set through
  // set_remote_state.
  if (::lstat(blob_path(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return remote_state(id);
  }
  // A file above the per-blob limit reads as Unavailable, because get would refuse to read it.
  if (max_blob_bytes_ != 0 && static_cast<std::uint64_t>(st.st_size) > max_blob_bytes_) {
    return BlobState::Unavailable;
  }
  return BlobState::Ready;
}

}  // namespace norra::blobstore
