// A content-addressed blob store. A blob's id is the lowercase hex SHA-256 of its bytes (64
// digits), so an id names exactly one content and a reader can check what it got. The process
// installs one store with set_store; put, get, sniff and state then go to it from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norra::blobstore {

using Bytes = std::vector<std::uint8_t>;

// What the store can say about a blob without handing out its bytes. The numbers are stable:
// views show a different text for each.
enum class BlobState : std::uint8_t {
  Ready = 0,        // held locally; get returns it
  Fetching = 1,     // being written right now (imported here, or a member is sending it)
  Unavailable = 2,  // not held (or not a valid id), and no connected member is sending it
  TooLarge = 3,     // not held, and larger than the store takes a blob: it is not fetched
  StoreFull = 4,    // not held, and the store has no room left for it: it is not fetched
};

enum class ContentKind : std::uint8_t { Unknown, Png, Jpeg, Gif, Webp, Bmp };

// What sniff learns from the first bytes of a content. Width and height are 0 unless the bytes
// start like an image of a known format whose header gives both.
struct ContentInfo {
  ContentKind kind = ContentKind::Unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ContentInfo&, const ContentInfo&) = default;
};

// Reads the format and the dimensions from the header of PNG, JPEG, GIF, WebP and BMP data.
// Dimensions of 0 on either side, or above max_side on either side (0: no bound), read as 0 x 0.
ContentInfo sniff_content(std::span<const std::uint8_t> bytes, std::uint32_t max_side = 0);

// The lowercase hex SHA-256 of the bytes: the id a store gives them.
std::string blob_id_of(std::span<const std::uint8_t> bytes);
// The id of a content whose SHA-256 is `digest` (its 32 bytes written as lowercase hex).
std::string blob_id_of_digest(std::span<const std::uint8_t, 32> digest);

// True for exactly 64 lowercase hex digits.
bool is_blob_id(std::string_view id);

// A content arriving piece by piece (from a member), kept under its id only once it is whole and
// its SHA-256 equals the id. Dropping a writer that was not committed leaves nothing behind.
// One thread at a time.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  // Checks the length and the hash, then keeps the content under its id.
  virtual std::expected<void, std::string> commit() = 0;
};

// A held content read piece by piece (to send it to a member). One thread at a time.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual std::uint64_t size() const = 0;
  // Up to out.size() bytes from `offset`; 0 at the end; an error when the file cannot be read.
  virtual std::expected<std::size_t, std::string> read(std::uint64_t offset,
                                                       std::span<std::uint8_t> out) = 0;
};

// Why a writer was not begun: the store's limits (the content is not to be fetched), or
// something else (a disk that fails; it may be tried again).
enum class BeginError : std::uint8_t { TooLarge, Full, Failed };

// The store behind the free functions below. Every method may be called from any thread.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual std::expected<std::string, std::string> put(std::span<const std::uint8_t> bytes) = 0;
  virtual std::optional<Bytes> get(std::string_view id) = 0;
  virtual BlobState state(std::string_view id) = 0;
  virtual ContentInfo sniff(std::span<const std::uint8_t> bytes) const {
    return sniff_content(bytes);
  }
  // Streaming: a writer for a content of `size` bytes under `id`, refused up front when the
  // limits would refuse it. This base keeps the bytes in memory and puts them at the end; the
  // filesystem store streams them to a temporary file.
  virtual std::expected<std::unique_ptr<BlobWriter>, BeginError> begin_put(std::string_view id,
                                                                           std::uint64_t size);
  // A reader of a held blob; none when it is not held. This base reads it whole with get.
  virtual std::unique_ptr<BlobReader> open(std::string_view id);
  // The limit one more blob of `size` bytes would pass now (TooLarge or Full); none when it
  // fits. This base has no limits.
  virtual std::optional<BeginError> room_for(std::uint64_t /*size*/) { return std::nullopt; }

  // What members can do for a blob this store does not hold (Fetching, TooLarge or StoreFull),
  // set by the program's fetching and answered by state() while the blob is absent; none
  // clears it.
  void set_remote_state(std::string_view id, std::optional<BlobState> state);

 protected:
  // The remote state of an absent blob, Unavailable when none is set.
  BlobState remote_state(std::string_view id) const;

 private:
  mutable std::mutex remote_mutex_;
  std::map<std::string, BlobState, std::less<>> remote_;
};

// Blobs as files under a root directory: <root>/<first two digits>/<id>. A put writes a temporary
// file under <root>/tmp, syncs it and renames it into place, so a crash never leaves partial
// content under a valid id; a get checks the content against its id and reports a damaged blob
// as absent. Directories are created private to the user (0700), blobs 0600.
class FsBlobStore final : public BlobStore {
 public:
  // Limits; 0 means no limit.
  //   max_blob_bytes:  the largest single blob put accepts (and get reads).
  //   max_total_bytes: the most bytes the store holds in all; a put beyond it is refused.
  //   max_blob_count:  the most blobs the store holds; a put beyond it is refused.
  //   max_image_side:  sniff reports no dimensions for images wider or taller than this, so that
  //                    nothing sizes a buffer from a header claiming an absurd picture.
  FsBlobStore(std::filesystem::path root, std::uint64_t max_blob_bytes,
              std::uint64_t max_total_bytes, std::uint64_t max_blob_count,
              std::uint32_t max_image_side);

  // <user data directory>/norra/blobs: $XDG_DATA_HOME when it is an absolute path, else
  // $HOME/.local/share (the password database's home when HOME is unset). Empty when there is no
  // home at all; a store with an empty root refuses every put.
  static std::filesystem::path default_root();

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t max_blob_bytes() const { return max_blob_bytes_; }
  std::uint64_t max_total_bytes() const { return max_total_bytes_; }
  std::uint64_t max_blob_count() const { return max_blob_count_; }
  std::uint32_t max_image_side() const { return max_image_side_; }

  std::expected<std::string, std::string> put(std::span<const std::uint8_t> bytes) override;
  std::optional<Bytes> get(std::string_view id) override;
  BlobState state(std::string_view id) override;
  ContentInfo sniff(std::span<const std::uint8_t> bytes) const override;
  // Writes to a private temporary file under <root>/tmp, hashing as it goes; commit syncs it
  // and renames it into place, within the limits as they stand then.
  std::expected<std::unique_ptr<BlobWriter>, BeginError> begin_put(std::string_view id,
                                                                   std::uint64_t size) override;
  std::unique_ptr<BlobReader> open(std::string_view id) override;
  std::optional<BeginError> room_for(std::uint64_t size) override;

 private:
  class FileWriter;
  std::filesystem::path blob_path(std::string_view id) const;
  void ensure_counted();
  // Under put_mutex_: the error when one more blob of `size` bytes would pass a limit.
  std::optional<BeginError> over_limits(std::uint64_t size, std::uint64_t replaced_bytes,
                                        bool replacing) const;

  std::filesystem::path root_;
  std::uint64_t max_blob_bytes_;
  std::uint64_t max_total_bytes_;
  std::uint64_t max_blob_count_;
  std::uint32_t max_image_side_;

  std::mutex put_mutex_;  // one put at a time; guards the totals below
  bool counted_ = false;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t blob_count_ = 0;

  std::mutex writing_mutex_;
  std::set<std::string, std::less<>> writing_;  // ids whose put is under way
};

// Installs the process-wide store (replacing any earlier one); nullptr removes it.
void set_store(std::shared_ptr<BlobStore> store);
std::shared_ptr<BlobStore> current_store();

// The installed store's operations. Without a store: put fails, get is absent, state is
// Unavailable, and sniff applies no dimension bound.
std::expected<std::string, std::string> put(std::span<const std::uint8_t> bytes);
std::optional<Bytes> get(std::string_view id);
BlobState state(std::string_view id);
ContentInfo sniff(std::span<const std::uint8_t> bytes);

}  // namespace norra::blobstore
