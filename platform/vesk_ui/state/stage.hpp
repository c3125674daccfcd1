// The hand-over area between the UI thread and the store's syncer thread: a ring of records in a
// file on a memory filesystem (tmpfs), mapped into the process and touched in full when opened.
//
// Putting a record is a copy into memory that is already mapped: no system call, no page fault,
// nothing that can wait on a disk or a file system journal. Because the memory belongs to a file,
// a record put survives the death of the process (kill -9 included); the syncer writes the
// records to the store file and then releases them. A process that died leaves its unreleased
// records behind, and the next open of the same store applies them (changes already in the store
// are skipped). A reboot clears the area, like a power loss clears the page cache; the syncer
// flushes the store file to disk right after each write, so what a power loss can take is what
// it could always take: the last moments before it.
//
// One producer thread puts, one consumer thread reads and releases.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vesk_ui::persist {

class Stage {
 public:
  // Bytes of record space.
  static constexpr std::size_t kCapacity = std::size_t(2) << 20;

  // The area of the store named `store_id`, in $XDG_RUNTIME_DIR or else /dev/shm when that is a
  // memory filesystem; created when missing. An error says why there is none (the store then
  // writes on the calling thread). "busy" means another process holds the area of this id.
  static std::expected<std::unique_ptr<Stage>, std::string> open(const std::string& store_id);
  // Where the area of `store_id` lives, whether or not it exists; empty when no memory
  // filesystem is available.
  static std::filesystem::path path_for(const std::string& store_id);

  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The records a previous process put and did not release, oldest first.
  std::vector<std::vector<std::uint8_t>> leftover() const;
  // Forgets every record (once the leftovers are safe in the store).
  void reset();
  // Deletes the file; the mapping stays usable until destruction.
  void remove();

  // Producer. Puts one record when it fits now; false when the ring lacks room for it.
  bool try_put(std::span<const std::uint8_t> bytes);
  // Whether a record of `size` bytes could ever fit (in an empty ring).
  static bool fits_empty(std::size_t size);
  std::uint64_t head() const;  // end of the records put

  // Consumer. Appends the payloads of the records in [from, to) to `out`; returns how many.
  std::size_t read(std::uint64_t from, std::uint64_t to, std::vector<std::uint8_t>& out) const;
  // The records before `to` are in the store: their room may be reused.
  void release(std::uint64_t to);
  std::uint64_t tail() const;

 private:
  Stage() = default;
  struct Header;
  Header* header() const;
  std::uint8_t* data() const;

  std::filesystem::path path_;
  int fd_ = -1;  // holds the lock; the mapping keeps no descriptor
  std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
};

}  // namespace vesk_ui::persist
