// Blob ids and the process-wide store.
#include <nettle/sha2.h>

#include "norra_blobstore/blobstore.hpp"

namespace norra::blobstore {
namespace {

std::mutex g_store_mutex;
std::shared_ptr<BlobStore> g_store;

}  // namespace

std::string blob_id_of(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof digest);
  for (std::uint8_t b : digest) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

bool is_blob_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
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
  if (!store) return sniff_content(bytes);
  return store->sniff(bytes);
}

}  // namespace norra::blobstore
