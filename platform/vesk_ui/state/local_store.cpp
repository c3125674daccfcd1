/*
 * Keeps small keyed texts in a sorted map owned by the UI thread and mirrors them to one JSON
 * file. `put` changes the map and marks it dirty; `flush` copies the whole map to the `Writer`
 * thread, which waits for a pause and then writes it with `write_atomically`; `sync` also waits
 * for that write to finish. The constructor loads the file through `decode` and moves an
 * unreadable one aside. The `Writer`'s fields are shared between the two threads under its one
 * mutex, and every change is signalled on `changed`.
 */
#include "vesk_ui/state/local_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vesk_ui::state {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes `bytes` to a temporary file beside `file`, flushes it to disk and renames it over
// `file`: a crash leaves either the old file or the new one, never a torn one.
std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  const std::string& bytes) {
  std::filesystem::path tmp = file;
  // The process id in the name keeps two processes writing the same file from sharing one
  // temporary file.
  tmp += ".partial-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + tmp.string() + ": " + errno_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write that returns 0 counts as a failure, since retrying it could loop forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = "cannot write " + tmp.string() + ": " + errno_text();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
    done += std::size_t(n);
  }
  // The data reaches the disk before the rename, so the new name never points at unwritten blocks.
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
    std::string e = "cannot flush " + tmp.string() + ": " + errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string e = "cannot replace " + file.string() + ": " + errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // Syncing the directory makes the rename itself durable. If the directory cannot be opened, the
  // write is still reported as done.
  if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// The thread that writes the file: it takes the newest snapshot handed over, waits for a quiet
// moment after it (or at most kLongestWait), and writes it; snapshots handed over meanwhile
// replace it.
struct LocalStore::Writer {
  std::filesystem::path file;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Entries> pending;
  std::chrono::steady_clock::time_point pending_since;  // the last hand-over
  std::chrono::steady_clock::time_point waiting_since;  // the first one not yet written
  std::chrono::milliseconds delay{250};
  // Typing that never pauses is still written this often.
  static constexpr std::chrono::seconds kLongestWait{2};
  // The snapshot is already out of `pending` while it is being written, so `wait_written` also
  // waits on this flag.
  bool writing = false;
  bool stop = false;
  std::optional<std::string> error;
  std::thread thread;

  explicit Writer(std::filesystem::path f) : file(std::move(f)) {
    thread = std::thread([this] { run(); });
  }
  // Setting `stop` ends the quiet-moment wait in `run`, but a snapshot still pending is written
  // before the thread returns.
  ~Writer() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }

  void hand_over(Entries snapshot) {
    {
      std::lock_guard lock(mutex);
      // Only the first hand-over of a burst sets this, so the `kLongestWait` cap is counted from
      // it.
      if (!pending) waiting_since = std::chrono::steady_clock::now();
      pending = std::move(snapshot);
      pending_since = std::chrono::steady_clock::now();
    }
    changed.notify_all();
  }

  std::expected<void, std::string> wait_written() {
    std::unique_lock lock(mutex);
    // No quiet moment: the caller wants it on disk now.
    pending_since = std::chrono::steady_clock::time_point{};
    changed.notify_all();
    changed.wait(lock, [&] { return !pending && !writing; });
    // A failed write's error stays set until a later write succeeds.
    if (error) return std::unexpected(*error);
    return {};
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || pending; });
      // This is reached only when `stop` is set and nothing is pending.
      if (!pending) return;  // stopping with nothing left
      // A later change moves the moment on, so a burst of keys ends in one write.
      while (!stop && pending_since != std::chrono::steady_clock::time_point{}) {
        // For example, with a 250 ms delay and hand-overs every 100 ms, `pending_since + delay`
        // keeps moving later, and the write happens 2 s after the first hand-over.
        const auto due = std::min(pending_since + delay, waiting_since + kLongestWait);
        if (std::chrono::steady_clock::now() >= due) break;
        changed.wait_until(lock, due);
      }
      Entries snapshot = std::move(*pending);
      pending.reset();
      writing = true;
      // The disk work runs without the lock, so `hand_over` never waits for it.
      lock.unlock();
      auto written = write_atomically(file, encode(snapshot));
      lock.lock();
      writing = false;
      if (written)
        error.reset();
      else
        error = written.error();
      changed.notify_all();
    }
  }
};

LocalStore::LocalStore() = default;

LocalStore::LocalStore(std::filesystem::path file, std::string* note) : file_(std::move(file)) {
  std::error_code ec;
  if (std::filesystem::exists(file_, ec)) {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // If reading the stream fails, `decode` is skipped and the file is treated as unreadable.
    if (auto read = in ? decode(bytes.str()) : std::nullopt) {
      entries_ = std::move(*read);
    } else {
      std::filesystem::path aside = file_;
      aside += ".unreadable-" + std::to_string(std::chrono::system_clock::to_time_t(
                                    std::chrono::system_clock::now()));
      std::filesystem::rename(file_, aside, ec);
      if (note) *note = "the local store " + file_.string() + " could not be read; moved to " +
                        aside.string();
    }
  }
  // The writer starts even after an unreadable file, so the next flush writes a new file in its
  // place.
  writer_ = std::make_unique<Writer>(file_);
}

// After `flush`, destroying `writer_` joins the thread, which writes anything still pending.
LocalStore::~LocalStore() { flush(); }

// The view points into the map and stays valid until that key is changed or removed.
std::string_view LocalStore::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string_view() : std::string_view(it->second);
}

void LocalStore::put(std::string_view key, std::string_view text) {
  auto it = entries_.find(key);
  if (text.empty()) {
    if (it == entries_.end()) return;
    entries_.erase(it);
  } else if (it == entries_.end()) {
    entries_.emplace(std::string(key), std::string(text));
  } else {
    if (it->second == text) return;
    it->second.assign(text);
  }
  // Only a real change sets `dirty_`, so a turn without edits hands nothing over.
  dirty_ = true;
}

void LocalStore::flush() {
  if (!dirty_ || !writer_) return;
  dirty_ = false;
  // `hand_over` takes the entries by value, so the whole map is copied each time.
  writer_->hand_over(entries_);
}

std::expected<void, std::string> LocalStore::sync() {
  flush();
  if (!writer_) return {};
  return writer_->wait_written();
}

void LocalStore::set_write_delay(std::chrono::milliseconds delay) {
  if (!writer_) return;
  // `run` reads `delay` under this mutex.
  std::lock_guard lock(writer_->mutex);
  writer_->delay = delay;
}

std::string LocalStore::encode(const Entries& entries) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, text] : entries) j[key] = text;
  // The replace handler puts U+FFFD in place of invalid UTF-8 rather than throwing.
  return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<LocalStore::Entries> LocalStore::decode(std::string_view bytes) {
  // Because exceptions are off, malformed JSON comes back as a discarded value. Values that are
  // not strings are dropped without notice.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Entries out;
  for (const auto& [key, value] : j.items())
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  return out;
}

}  // namespace vesk_ui::state
