/*
 * Encodes a canvas with libpng's simplified write API. A first call with no buffer reports the
 * needed size, and a second call writes into a vector of that size. A row stride of 0 lets libpng
 * take the stride from the width, which matches the canvas's packed RGBA rows.
 */
#include "images/png.hpp"

#include <png.h>

#include <cstring>

namespace chat::images {

std::optional<std::vector<std::uint8_t>> encode_png(const Canvas& canvas) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = canvas.width();
  image.height = canvas.height();
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const void* pixels = canvas.rgba().data();
  // First pass measures, second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr)) {
    // On failure libpng's image state is freed before returning none.
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The second call sets size to the bytes actually written, so the vector is trimmed to fit.
  out.resize(size);
  return out;
}

}  // namespace chat::images
