// Durable storage of the workspace document in a data directory.
//
// The store file holds Automerge chunks: a document chunk written by the last compaction followed
// by the change chunks saved since. An append is copied into a hand-over area in memory that
// outlives the process (a file on tmpfs, see stage.hpp) and returns: from then on a crash of the
// program, kill -9 included, cannot lose it, and the UI thread has made no system call. A syncer
// thread writes the handed-over chunks to the store file and flushes them to disk (fdatasync).
// The next open of a store whose program died applies what its area still holds. Without a
// memory file system the append writes the file itself (still no fdatasync on the caller).
// Compaction runs on a worker thread: it loads the store file as it stands, writes the whole
// document to a temporary file, then, holding the append lock (which the UI thread never takes),
// copies the chunks appended meanwhile and renames the temporary file over the store. The file it
// replaces is kept as "workspace.store.prev" until the next compaction, so a store whose first
// chunk is damaged can be rebuilt from the previous one plus the later chunks. A crash at any
// moment leaves a store that holds every append that was acknowledged.
//
// On open the longest run of intact chunks is loaded; a damaged remainder is copied aside as
// "workspace.store.torn-<time>" (never overwritten) and a warning says how many bytes. A store of
// which nothing loads is moved aside, never overwritten, and stderr says how to recover it. Files
// are opened without blocking and anything that is not a regular file is refused with a message.
// One process at a time: a lock file refuses a second instance. The lock file also holds the
// store's random id, which names its hand-over area.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "automerge/document.hpp"
#include "vesk_ui/state/stage.hpp"

namespace vesk_ui::persist {

// What the host hands the app's persistence opener; passed back unchanged.
struct OpenContext {
  std::string app_id;               // names the default directory
  std::filesystem::path data_root;  // the default directory itself, when set
};

inline constexpr const char* kStoreFileName = "workspace.store";
inline constexpr const char* kPreviousFileName = "workspace.store.prev";
inline constexpr const char* kLockFileName = "workspace.lock";
// The program's own texts kept beside the document, never replicated (state/local_store.hpp).
inline constexpr const char* kLocalStoreFileName = "local.json";
// What loading the store's document chunk worked out (automerge::LoadMemo), so that the next open
// of a large store need not work it out again. Only a cache: when it does not match the store,
// or is damaged, the store is loaded in full and the file written anew.
inline constexpr const char* kLoadMemoFileName = "workspace.store.memo";
// The actors this store's own user wrote as (a new one at every open), one hex id a line: a
// change of theirs that waits for history the store lost is kept, one of another member dropped.
inline constexpr const char* kLocalActorsFile = "workspace.actors";

// A store holding more chunks than this is compacted when it is opened.
inline constexpr std::size_t kCompactOnOpenChunks = 300;

struct Opened;

// An open store file, holding the data directory's lock. append, start_compaction and compact are
// called from one thread (the UI thread); the compaction worker shares only what the lock guards.
class Store {
 public:
  ~Store();  // stops a running compaction (its temporary file is removed) and waits for it
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& directory() const { return dir_; }

  // Appends whole chunks; once it returns they survive a crash of the program. They are handed
  // to the syncer thread, which writes them to the file and flushes them to disk, so a turn
  // never waits on the disk. It waits only when the hand-over area is full, or for chunks too
  // large for it (which it writes itself once the area is empty). On failure the chunks are kept
  // and written first by the next append.
  std::expected<void, std::string> append(std::span<const std::uint8_t> chunks);
  // Waits until everything appended so far is in the file and flushed to disk.
  std::expected<void, std::string> sync();
  // Replaces the file with `document_bytes` (a full save of everything appended so far) by
  // atomic rename, on the calling thread. Waits for a background compaction first.
  // `memo`, when given, is the load memo of `document_bytes` (Document::memo_of_save), kept
  // beside the store for its next open.
  std::expected<void, std::string> compact(std::span<const std::uint8_t> document_bytes,
                                           const automerge::LoadMemo* memo = nullptr);

  // True when enough has been appended since the last compaction to rewrite the file.
  bool wants_compaction() const;
  // Starts a compaction on a worker thread unless one is running; returns at once.
  void start_compaction();
  bool compaction_running() const { return running_.load(); }
  // Waits for a running compaction; returns its error, if it failed.
  std::expected<void, std::string> wait_for_compaction();
  // The error of a background compaction or disk flush that failed since the last call, once.
  std::optional<std::string> take_background_error();
  // Background compactions completed since open.
  std::uint64_t compactions() const { return compactions_.load(); }

  std::uint64_t appends_since_compaction() const { return appends_.load(); }
  // Appends after which a compaction is wanted (default 256); tests and tools lower it.
  void set_compact_after(std::uint64_t appends) { compact_after_ = appends; }

  // The hand-over area in use; empty when appends write the file on the calling thread.
  std::filesystem::path stage_path() const { return stage_ ? stage_->path() : std::filesystem::path(); }
  // Holds the syncer before it writes anything to the file (tests of the hand-over area).
  void hold_syncer_for_testing(bool hold);

 private:
  friend std::expected<Opened, std::string> open_in(const std::filesystem::path&,
                                                    const std::filesystem::path*);
  Store() = default;
  void run_worker();
  void run_compaction();
  void run_syncer();
  void start_syncer();
  std::expected<void, std::string> compact_in_background();
  // Cancels a running compaction and waits for it to end; `quit` also ends the worker thread.
  void stop_worker(bool quit = false);

  std::filesystem::path dir_, path_;
  int lock_fd_ = -1;
  std::uint64_t compact_after_ = 256;
  // Appends since the last compaction at which the last failed compaction gave up, so a failing
  // one is not retried on every turn.
  std::atomic<std::uint64_t> retry_after_{0};

  // Guarded by mutex_ (which the UI thread takes only with no hand-over area, or to wait): the
  // file the chunks go to and what is in it.
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t written_ = 0;     // bytes of whole chunks written to the file
  std::uint64_t synced_ = 0;      // of which flushed to disk
  std::uint64_t generation_ = 0;  // counts the files the store has replaced
  bool tail_dirty_ = false;       // the file may hold bytes past written_ (a failed write)
  std::condition_variable synced_changed_;
  // Changed under mutex_, read by the UI thread without it.
  std::atomic<std::uint64_t> appends_{0};
  std::atomic<std::uint64_t> appended_bytes_{0};
  std::atomic<std::uint64_t> compacted_size_{0};
  // The hand-over area's records up to here are in the file (written under mutex_).
  std::atomic<std::uint64_t> released_{0};
  std::atomic<bool> write_failed_{false};  // the syncer's last write to the file failed
  std::atomic<std::uint32_t> progress_{0};   // bumped after each write of the syncer

  std::unique_ptr<Stage> stage_;
  std::vector<std::uint8_t> pending_;  // accepted but not yet handed over (a failure); UI thread

  std::mutex error_mutex_;  // only around background_error_, never held across I/O
  std::optional<std::string> background_error_;
  void set_background_error(std::string e);

  // Wakes the syncer: bumped after a put, a swap of files and on stop.
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> stop_syncer_{false};
  std::atomic<bool> hold_syncer_{false};
  void wake_syncer();
  // Waits (on the calling thread) until the syncer has written every record handed over.
  void wait_handed_over();
  std::expected<void, std::string> write_to_file(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t records);

  std::thread syncer_;
  std::thread worker_;
  std::atomic<std::uint32_t> worker_wake_{0};  // bumped to start a compaction or to quit
  std::atomic<bool> quit_worker_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> compactions_{0};
};

struct Opened {
  automerge::Document document;
  std::unique_ptr<Store> store;
  // What happened on the way, for the log: migration, a damaged tail, a store moved aside. The
  // warnings among them were printed on stderr as well.
  std::vector<std::string> notes;
};

using OpenResult = std::expected<Opened, std::string>;

// Opens the store in the default directory of `ctx`: its data root, else
// $XDG_DATA_HOME/<app id>, else ~/.local/share/<app id>.
OpenResult open(const OpenContext& ctx);
// Opens the store in the directory of `legacy_path`; when that store is new and the legacy
// document file exists, the store starts from it (the legacy file is left in place).
OpenResult open_migrating(const OpenContext& ctx, const std::filesystem::path& legacy_path);
// Opens the store in `dir` (created when missing), optionally importing `legacy`. Chunks a
// killed program left in the store's hand-over area are applied and written to the file.
OpenResult open_in(const std::filesystem::path& dir, const std::filesystem::path* legacy);

std::filesystem::path default_directory(const OpenContext& ctx);

// The hand-over area of the store in `dir`, whether or not it exists; empty when the directory
// holds no store id yet or there is no memory file system. For tests and tools.
std::filesystem::path stage_path_of(const std::filesystem::path& dir);

// The length of the longest prefix of `data` made of whole chunks (by their framing).
std::size_t whole_chunks_prefix(std::span<const std::uint8_t> data);

// Reads a local file without blocking on it: FIFOs, sockets, devices and directories are refused
// with a message saying what the path is, and so is a file larger than `max_bytes`. nullopt
// inside the result means there is no such file.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_local_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

// The store of `dir` as it stands on disk, its whole chunks only (a write may be under way at
// its end): the document, saved, for another replica to load. Any thread; `max_bytes` bounds it.
std::expected<std::vector<std::uint8_t>, std::string> read_saved_store(
    const std::filesystem::path& dir, std::uint64_t max_bytes);

// The longest loadable run of chunks of a store file: the document and how many bytes it used.
struct Recovered {
  automerge::Document document;
  std::size_t kept_bytes = 0;
  std::size_t chunks = 0;  // chunks loaded
};
// Loads `data` as far as its chunks are intact; an error when not even the first chunk loads.
// `memo` is handed to the load of its document chunk (see automerge::LoadMemo).
std::expected<Recovered, std::string> load_intact_prefix(std::span<const std::uint8_t> data,
                                                        automerge::LoadMemo* memo = nullptr);

}  // namespace vesk_ui::persist
