// Blob ids and the process-wide store.
#include <nettle/sha2.h>

#include <algorithm>

#include "norra_blobstore/blobstore.hpp"

namespace norra::blobstore {
namespace {

// Guards only g_store. Callers receive a shared_ptr copy, so a store replaced by set_store stays
// alive for calls that already hold it.
std::mutex g_store_mutex;
std::shared_ptr<BlobStore> g_store;

// The base store's writer: the bytes in memory, put whole at the end.
class MemoryWriter final : public BlobWriter {
 public:
  MemoryWriter(BlobStore& store, std::string id, std::uint64_t size)
      : store_(store), id_(std::move(id)), size_(size) {}
  // Refuses a whole chunk that would pass the announced size, so bytes_ never grows beyond size_.
  // For example, with size 10 and 8 bytes held, a 3-byte chunk is rejected and nothing is
  // appended.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (bytes_.size() + bytes.size() > size_) return std::unexpected("more bytes than announced");
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, std::string> commit() override {
    if (bytes_.size() != size_) return std::unexpected("fewer bytes than announced");
    // Hashes the complete buffer and compares the result with the id given to begin_put; only a
    // match reaches the store's put.
    if (blob_id_of(bytes_) != id_) return std::unexpected("the content does not match its id");
    auto put = store_.put(bytes_);
    if (!put) return std::unexpected(put.error());
    return {};
  }

 private:
  BlobStore& store_;
  std::string id_;
  std::uint64_t size_;
  Bytes bytes_;
};

class MemoryReader final : public BlobReader {
 public:
  explicit MemoryReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read(std::uint64_t offset,
                                               std::span<std::uint8_t> out) override {
    // An offset at or past the end returns 0, which marks the end.
    if (offset >= bytes_.size()) return 0;
    // Copies only what remains: size 100, offset 90 and a 64-byte span give 10 bytes.
    std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

 private:
  Bytes bytes_;
};

}  // namespace

std::expected<std::unique_ptr<BlobWriter>, BeginError> BlobStore::begin_put(std::string_view id,
                                                                            std::uint64_t size) {
  // Only the form of the id is checked. This base applies no size limit and cannot return TooLarge
  // or Full.
  if (!is_blob_id(id)) return std::unexpected(BeginError::Failed);
  return std::make_unique<MemoryWriter>(*this, std::string(id), size);
}

std::unique_ptr<BlobReader> BlobStore::open(std::string_view id) {
  // Reads through the virtual get, so this reader holds a full copy of the blob in memory.
  auto bytes = get(id);
  if (!bytes) return nullptr;
  return std::make_unique<MemoryReader>(std::move(*bytes));
}

void BlobStore::set_remote_state(std::string_view id, std::optional<BlobState> state) {
  std::lock_guard lock(remote_mutex_);
  if (!state) {
    if (auto it = remote_.find(id); it != remote_.end()) remote_.erase(it);
    return;
  }
  // The std::less<> comparator lets find and erase take a string_view; insertion still needs an
  // owned string.
  remote_.insert_or_assign(std::string(id), *state);
}

BlobState BlobStore::remote_state(std::string_view id) const {
  std::lock_guard lock(remote_mutex_);
  auto it = remote_.find(id);
  // An id with no entry reads as Unavailable.
  return it == remote_.end() ? BlobState::Unavailable : it->second;
}

std::string blob_id_of(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return blob_id_of_digest(digest);
}

std::string blob_id_of_digest(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * digest.size());
  // Each byte becomes two digits, high nibble first (0x3a gives "3a"), so 32 bytes make the 64
  // characters that is_blob_id requires.
  for (std::uint8_t b : digest) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

bool is_blob_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    // Uppercase digits are rejected, so each content has exactly one accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void set_store(std::shared_ptr<BlobStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

std::shared_ptr<BlobStore> current_store() {
  std::lock_guard lock(g_store_mutex);
  return g_store;
}

// Each free function copies the store pointer and then calls the store outside g_store_mutex.
std::expected<std::string, std::string> put(std::span<const std::uint8_t> bytes) {
  auto store = current_store();
  if (!store) return std::unexpected("no blob store is installed");
  return store->put(bytes);
}

std::optional<Bytes> get(std::string_view id) {
  auto store = current_store();
  if (!store) return std::nullopt;
  return store->get(id);
}

BlobState state(std::string_view id) {
  auto store = current_store();
  if (!store) return BlobState::Unavailable;
  return store->state(id);
}

ContentInfo sniff(std::span<const std::uint8_t> bytes) {
  auto store = current_store();
  // With no store installed, the header is sniffed with no bound on the dimensions.
  if (!store) return sniff_content(bytes);
  return store->sniff(bytes);
}

}  // namespace norra::blobstore
