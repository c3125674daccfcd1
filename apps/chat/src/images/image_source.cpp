/*
 * Turns an image URI into bytes by its prefix. Demo names are drawn and PNG-encoded again on every
 * call, blob ids are read from norra::blobstore, and anything else gives none. The resolver is a
 * shared const std::function that only forwards to resolve_image_source.
 */
#include "images/image_source.hpp"

#include "images/demo_images.hpp"
#include "images/png.hpp"
#include "norra_blobstore/blobstore.hpp"

namespace chat {

std::optional<std::vector<std::uint8_t>> resolve_image_source(std::string_view uri) {
  if (uri.starts_with("vesk-demo://")) {
    std::string_view name = uri.substr(12);
    // encode_png's optional is passed through, so an encoding failure also answers none.
    if (name == "call-grid") return images::encode_png(images::draw_call_grid());
    if (name == "shared-shot") return images::encode_png(images::draw_shared_shot());
    return std::nullopt;
  }
  if (uri.starts_with("vesk-blob://")) {
    auto bytes = norra::blobstore::get(uri.substr(12));
    // An empty blob is answered as none, the same as a missing one.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::shared_ptr<const ImageSourceResolver> new_image_source_resolver() {
  return std::make_shared<const ImageSourceResolver>(
      [](std::string_view uri) { return resolve_image_source(uri); });
}

}  // namespace chat
