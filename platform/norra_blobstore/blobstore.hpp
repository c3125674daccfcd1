// A content-addressed blob store. A blob's id is the lowercase hex SHA-256 of its bytes (64
// digits), so an id names exactly one content and a reader can check what it got. The process
// installs one store with set_store; put, get, sniff and state then go to it from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
  Fetching = 1,     // being written right now
  Unavailable = 2,  // not held (or not a valid id)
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

// True for exactly 64 lowercase hex digits.
bool is_blob_id(std::string_view id);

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

 private:
  std::filesystem::path blob_path(std::string_view id) const;
  void ensure_counted();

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
