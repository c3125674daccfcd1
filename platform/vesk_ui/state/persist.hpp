// Durable storage of the workspace document in a data directory.
//
// The store file holds Automerge chunks: a document chunk written by the last compaction followed
// by the change chunks saved since, each append flushed (fsync) before the turn that made it
// ends. Compaction writes the whole document to a temporary file and renames it over the store,
// so a crash at any moment leaves either the old or the new file, each complete. A crash in the
// middle of an append leaves a torn tail: on open it is cut back to the last whole chunk (the torn
// file is kept beside the store and a log line says so). A store that does not load at all is
// moved aside, never overwritten. One process at a time: a lock file refuses a second instance.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "automerge/document.hpp"

namespace vesk_ui::persist {

// What the host hands the app's persistence opener; passed back unchanged.
struct OpenContext {
  std::string app_id;               // names the default directory
  std::filesystem::path data_root;  // the default directory itself, when set
};

inline constexpr const char* kStoreFileName = "workspace.store";
inline constexpr const char* kLockFileName = "workspace.lock";

struct Opened;

// An open store file, holding the data directory's lock.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& directory() const { return dir_; }

  // Appends whole chunks and flushes them to disk.
  std::expected<void, std::string> append(std::span<const std::uint8_t> chunks);
  // Replaces the file with `document_bytes` (a full save) by atomic rename.
  std::expected<void, std::string> compact(std::span<const std::uint8_t> document_bytes);
  // True when enough has been appended since the last compaction to rewrite the file.
  bool wants_compaction() const;
  std::uint64_t appends_since_compaction() const { return appends_; }

 private:
  friend std::expected<Opened, std::string> open_in(const std::filesystem::path&,
                                                    const std::filesystem::path*);
  Store() = default;
  std::filesystem::path dir_, path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  std::uint64_t appends_ = 0;
  std::uint64_t appended_bytes_ = 0;
  std::uint64_t compacted_size_ = 0;
};

struct Opened {
  automerge::Document document;
  std::unique_ptr<Store> store;
  // What happened on the way, for the log: migration, a cut tail, a store moved aside.
  std::vector<std::string> notes;
};

using OpenResult = std::expected<Opened, std::string>;

// Opens the store in the default directory of `ctx`: its data root, else
// $XDG_DATA_HOME/<app id>, else ~/.local/share/<app id>.
OpenResult open(const OpenContext& ctx);
// Opens the store in the directory of `legacy_path`; when that store is new and the legacy
// document file exists, the store starts from it (the legacy file is left in place).
OpenResult open_migrating(const OpenContext& ctx, const std::filesystem::path& legacy_path);
// Opens the store in `dir` (created when missing), optionally importing `legacy`.
OpenResult open_in(const std::filesystem::path& dir, const std::filesystem::path* legacy);

std::filesystem::path default_directory(const OpenContext& ctx);

// The length of the longest prefix of `data` made of whole chunks (by their framing).
std::size_t whole_chunks_prefix(std::span<const std::uint8_t> data);

}  // namespace vesk_ui::persist
