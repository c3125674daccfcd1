// Texts the program keeps for its own user beside the workspace document, by key: the composers'
// unsent drafts. They are never part of the document, so no sync, join or whole-document message
// carries them to another member.
//
// With a file, the store is read from it when opened and rewritten whole by a writer thread a
// short moment after a change (a temporary file flushed to disk, then renamed over it), so a
// burst of keystrokes costs the UI thread one copy of the texts per turn and the disk one write
// per quiet moment. Without a file (screenshots, tests) it lives in memory only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vesk_ui::state {

class LocalStore {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;

  // In memory only.
  LocalStore();
  // Over `file`, read now when it exists. A file that cannot be read or parsed is moved aside
  // (never overwritten) and the store starts empty; `note`, when given, says what happened.
  explicit LocalStore(std::filesystem::path file, std::string* note = nullptr);
  ~LocalStore();  // writes what is pending and stops the writer
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // The text under `key`; empty when there is none.
  std::string_view get(std::string_view key) const;
  // An empty text removes the key. Changes only where the text differs.
  void put(std::string_view key, std::string_view text);
  const Entries& entries() const { return entries_; }

  // Hands the texts changed since the last call to the writer (the host calls it every turn).
  void flush();
  // flush, then waits until everything is on disk; the error of the last write, if it failed.
  std::expected<void, std::string> sync();

  const std::filesystem::path& file() const { return file_; }
  // The quiet moment the writer waits after a change before writing (default 250 ms).
  void set_write_delay(std::chrono::milliseconds delay);

  // The form of the file, and back (for tests and tools).
  static std::string encode(const Entries& entries);
  static std::optional<Entries> decode(std::string_view bytes);

 private:
  Entries entries_;
  bool dirty_ = false;
  std::filesystem::path file_;

  struct Writer;
  std::unique_ptr<Writer> writer_;
};

}  // namespace vesk_ui::state
