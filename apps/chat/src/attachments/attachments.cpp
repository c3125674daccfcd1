/*
 * Imports a file chosen by the user as a chat attachment, and lists the files the picker may
 * offer. An import opens the file by walking down from the attachments folder one component at a
 * time, checks its type and size, reads it with a cap, stores the bytes in the blobstore and reads
 * them back to compare, then sends one ImportReply carrying the request id. Listing walks the
 * folder and at most one level of subfolders, keeps only regular files (or links to them) that
 * resolve inside the folder, sorts them by lowercased name and trims the result. Both jobs report
 * through a ReplySender and never throw failures back to the caller.
 */
#include "attachments/attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "identity/identity.hpp"
#include "identity/text.hpp"
#include "norra_blobstore/blobstore.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kImageExtensions = {"png",  "jpg", "jpeg",
                                                              "webp", "gif", "bmp"};
constexpr std::array<std::string_view, 7> kVideoExtensions = {"mp4", "webm", "mov", "mkv",
                                                              "m4v", "avi",  "ogv"};

// Only 'A' to 'Z' are folded, so "PNG" matches "png" but other bytes must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool has_extension(std::string_view name, const std::array<std::string_view, N>& extensions) {
  // Only the text after the last dot counts: "clip.tar.mp4" is a video, "archive.tar.gz" has
  // extension "gz", and a name with no dot has none.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view e) { return equals_ascii_nocase(ext, e); });
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Owns one file descriptor and closes it on destruction; -1 means none, and a moved-from Fd holds
// -1 after move construction, so it never closes the moved descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path with every symlink, "." and ".." resolved; none when it does not exist.
std::optional<std::string> real_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  char buf[PATH_MAX];
  // realpath fails for a missing file or a dangling link, and both give none here.
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The part of `real` below the folder `root` (both resolved), or none when `real` is not inside.
std::optional<std::string_view> below(std::string_view root, std::string_view real) {
  // Under "/" every absolute path except "/" itself is inside, e.g. "/a/b" gives "a/b".
  if (root == "/") return real.size() > 1 ? std::optional(real.substr(1)) : std::nullopt;
  // The path must go on past `root` with a '/': for root "/srv/att", "/srv/att/x/y.png" gives
  // "x/y.png", but "/srv/attic/y.png" and "/srv/att" itself give none.
  if (real.size() <= root.size() + 1 || !real.starts_with(root) || real[root.size()] != '/')
    return std::nullopt;
  return real.substr(root.size() + 1);
}

enum class OpenFailure {
  Unavailable,  // no metadata
  Outside,      // does not resolve inside the attachments folder
  NotShareable, // not a regular file, or over the limit
  Unreadable,
};

// Opens `path` for reading only when it resolves to a regular file inside `folder`. The walk from
// the folder goes through openat with O_NOFOLLOW at every step, so a link swapped in after the
// path was resolved cannot lead the read outside.
std::expected<Fd, OpenFailure> open_inside(const fs::path& folder, const fs::path& path,
                                           struct stat& st) {
  auto root = real_path(folder);
  auto real = real_path(path);
  if (!real) {
    // A dangling link or a missing file; a path outside the folder is refused either way.
    return std::unexpected(OpenFailure::Unavailable);
  }
  // A folder that does not resolve also yields Outside, since nothing can be shown to lie inside
  // it.
  auto rel = root ? below(*root, *real) : std::nullopt;
  if (!rel) return std::unexpected(OpenFailure::Outside);

  Fd dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(OpenFailure::Unavailable);
  std::string_view rest = *rel;
  std::size_t slash;
  // Each directory component is opened relative to the previous one; e.g. "x/y.png" opens "x"
  // under the root, then leaves "y.png" for the last step.
  while ((slash = rest.find('/')) != std::string_view::npos) {
    std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // ELOOP or ENOTDIR means the component is now a link or not a directory, which is reported
      // as Outside; any other error counts as Unavailable.
      return std::unexpected(errno == ELOOP || errno == ENOTDIR ? OpenFailure::Outside
                                                                 : OpenFailure::Unavailable);
    }
    dir = std::move(next);
  }
  std::string last(rest);
  // The last component is checked without following links, and the size check uses this stat; the
  // caller reuses `st` as the size hint for reading.
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(OpenFailure::Unavailable);
  if (S_ISLNK(st.st_mode)) return std::unexpected(OpenFailure::Outside);  // swapped in since
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kAttachmentSizeLimit)
    return std::unexpected(OpenFailure::NotShareable);
  // Non-blocking: a FIFO swapped in after the type check must not hang the worker.
  Fd fd(::openat(dir.get(), last.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errno == ELOOP ? OpenFailure::Outside : OpenFailure::Unreadable);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(OpenFailure::Unreadable);
  // The opened file must be the same inode on the same device as the one checked, so a file
  // replaced between fstatat and openat is refused.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
    return std::unexpected(OpenFailure::NotShareable);  // replaced between the checks
  return fd;
}

// The last component of the path, the way a user names the file; none for "/" or "..".
std::string file_name_of(const std::string& path) {
  std::string_view p = path;
  while (true) {
    // Trailing slashes and "/." are stripped repeatedly, so "docs/a.txt/" and "docs/a.txt/." both
    // end in "a.txt"; the last component must then be valid UTF-8 or is made so by utf8_lossy.
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // An empty, "." or ".." last component, as for "/" or "x/..", yields the name "file".
  if (last.empty() || last == "." || last == "..") return "file";
  return text::utf8_lossy(last);
}

enum class ReadFailure { Unreadable };

// Reads at most limit + 1 bytes of an open regular file, so that a file that grew past the limit
// is noticed without reading all of it.
std::expected<std::vector<std::uint8_t>, ReadFailure> read_capped(const Fd& fd, off_t size_hint,
                                                                  std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  std::uint64_t cap = limit + 1;
  // The first buffer is the expected size plus one byte, capped at limit + 1; e.g. with limit 100
  // and a 10-byte hint the buffer is 11 bytes, and a read of 0 after 10 bytes ends with 10.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
      cap, static_cast<std::uint64_t>(std::max<off_t>(size_hint, 0)) + 1)));
  std::size_t done = 0;
  while (true) {
    if (done == bytes.size()) {
      // A file that keeps growing fills the buffer up to limit + 1 bytes and stops there, so the
      // caller sees more than the limit and refuses it; e.g. limit 100 grows 11 to 101.
      if (bytes.size() >= cap) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2 + 4096)));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // A read interrupted by a signal is retried; any other error fails the whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure::Unreadable);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

bool is_image_file_name(std::string_view name) {
  return has_extension(name, kImageExtensions);
}
bool is_video_file_name(std::string_view name) {
  return has_extension(name, kVideoExtensions);
}

std::string blob_image_uri(std::string_view blob_ref) {
  if (blob_ref.starts_with("vesk-demo://")) return std::string(blob_ref);
  return "vesk-blob://" + std::string(blob_ref);
}

vesk_ui::SharedBlob shared_blob_of(const Attachment& attachment) {
  return std::visit(
      [](const auto& a) {
        // Images carry a size of 0 here; every other attachment kind carries its recorded byte
        // size.
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Attachment::Image>)
          return vesk_ui::SharedBlob{a.blob, 0};
        else
          return vesk_ui::SharedBlob{a.blob, a.size};
      },
      attachment.value);
}

ImportReply import_error(std::uint64_t request, std::string text) {
  return ImportReply{request, std::unexpected(std::move(text))};
}

Attachment attachment_from_import(const ImportedFile& file) {
  // The video flag wins over dimensions; a video starts with width and height 0, and an image
  // needs both sniffed dimensions nonzero, otherwise the import becomes a plain file.
  if (file.video) return {attachment::Video{file.name, file.blob_id, 0, 0, file.size}};
  if (file.width != 0 && file.height != 0) {
    return {attachment::Image{file.name, file.blob_id, file.width, file.height}};
  }
  return {attachment::File{file.name, file.blob_id, file.size}};
}

namespace {

// One directory of the walk. Only regular files whose resolved path lies inside `root` (the
// resolved attachments folder) are offered; symlinked directories are not walked.
void walk_inside(const std::optional<std::string>& root, const fs::path& dir, bool descend,
                 const NameFilter& filter, std::vector<PickerEntry>& entries) {
  // With no resolved folder nothing is listed, since no entry could be shown to lie inside it.
  if (!root) return;
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return;
  int dir_fd = ::dirfd(handle.get());
  while (true) {
    // The walk stops outright once kListingWalkLimit entries are collected, even in the middle of
    // a directory.
    if (entries.size() >= kListingWalkLimit) return;
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) return;  // end, or an unreadable rest of the directory
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;

    struct stat st {};
    // Entries are stat'ed without following links, so a directory link is not seen as a directory
    // and is never descended into.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fs::path full = dir / std::string(raw);
    if (S_ISDIR(st.st_mode)) {
      // The nested call passes descend = false, so the walk goes at most one level below the
      // starting folder.
      if (descend) walk_inside(root, full, false, filter, entries);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto real = real_path(full);
      if (!real || !below(*root, *real)) continue;  // dangling, or leads out of the folder
      // A link that resolves inside the folder is stat'ed again through the link, so its target's
      // type and size are what count; a link to a directory then fails the regular-file check
      // below.
      if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string name = text::utf8_lossy(raw);
    if (!filter(name)) continue;
    bool video = is_video_file_name(name);
    entries.push_back(
        PickerEntry{std::move(full), std::move(name), static_cast<std::uint64_t>(st.st_size), video});
  }
}

}  // namespace

void walk_workspace_files(const fs::path& dir, bool descend, const NameFilter& filter,
                          std::vector<PickerEntry>& entries) {
  walk_inside(real_path(dir), dir, descend, filter, entries);
}

std::vector<PickerEntry> list_workspace_files(const fs::path& dir) {
  std::vector<PickerEntry> entries;
  walk_workspace_files(
      dir, true, [](std::string_view) { return true; }, entries);
  // Sorting pairs of lowercased name and index, stable so equal names keep walk order, avoids
  // moving the entries themselves until the first kListingKeep are taken.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(text::to_lower(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PickerEntry> sorted;
  sorted.reserve(std::min(entries.size(), kListingKeep));
  for (std::size_t i = 0; i < keys.size() && i < kListingKeep; ++i) {
    sorted.push_back(std::move(entries[keys[i].second]));
  }
  return sorted;
}

void list_workspace_files_job(const ReplySender<ListingReply>& reply, const fs::path& dir,
                              std::uint64_t request) {
  // The folder is opened once only to tell an unavailable workspace apart from an empty one; a
  // workspace that opens but lists nothing replies with an empty list.
  DirHandle probe(::opendir(dir.c_str()));
  if (!probe) {
    reply.send(ListingReply{request, std::unexpected(std::string("workspace is unavailable"))});
    return;
  }
  probe.reset();
  reply.send(ListingReply{request, list_workspace_files(dir)});
}

void import_attachment_job(const ReplySender<ImportReply>& reply, const fs::path& path,
                           std::uint64_t request) {
  // Without a folder argument the import is confined to attachments_dir().
  import_attachment_job(reply, path, request, attachments_dir());
}

void import_attachment_job(const ReplySender<ImportReply>& reply, const fs::path& path,
                           std::uint64_t request, const fs::path& folder) {
  auto fail = [&](const char* text) { reply.send(import_error(request, text)); };

  struct stat st {};
  auto fd = open_inside(folder, path, st);
  if (!fd) {
    switch (fd.error()) {
      case OpenFailure::Unavailable:
        return fail("file is unavailable");
      case OpenFailure::Outside:
        return fail(kOutsideFolderText);
      case OpenFailure::NotShareable:
        return fail("file is not shareable or exceeds 32 MiB");
      case OpenFailure::Unreadable:
        return fail("could not read file");
    }
  }
  // The fstat size is only a hint; read_capped returns up to limit + 1 bytes, so growth since the
  // check is caught below.
  auto bytes = read_capped(*fd, st.st_size, kAttachmentSizeLimit);
  if (!bytes) return fail("could not read file");
  if (bytes->empty()) return fail("file is empty");
  if (bytes->size() > kAttachmentSizeLimit) return fail("file exceeds 32 MiB");

  std::string name = file_name_of(path.string());
  // Dimensions are sniffed from the bytes, but whether the attachment is a video is decided by the
  // file name's extension alone.
  auto info = norra::blobstore::sniff(*bytes);
  auto id = norra::blobstore::put(*bytes);
  if (!id) return fail("shared content store refused the attachment");
  auto stored = norra::blobstore::get(*id);
  // The stored bytes are read back and compared in full, so the reply only names a blob whose
  // content matches what was read.
  if (!stored || *stored != *bytes) return fail("shared byte verification failed");

  bool video = is_video_file_name(name);
  reply.send(ImportReply{request, ImportedFile{std::move(name), std::move(*id), bytes->size(),
                                               info.width, info.height, video}});
}

}  // namespace chat
