/*
 * Turns a premultiplied ARGB32 frame into PNG bytes held in memory. encode_png checks the
 * dimensions and the buffer length, then un-premultiplies every pixel into a separate
 * straight-alpha RGBA buffer. Only then does it drive libpng through the callbacks above. write_cb
 * appends each chunk of output to the vector registered as the io pointer. error_cb stores
 * libpng's message in the string registered as the error pointer and jumps back to the setjmp
 * point, where the write struct is destroyed and the message is returned.
 */
#include "offscreen/png.hpp"

#include <png.h>

#include <cstring>
#include <limits>

namespace offscreen {

namespace {
void write_cb(png_structp png, png_bytep data, png_size_t len) {
  // The io pointer is the `out` vector handed to png_set_write_fn, so the encoded bytes pile up in
  // that vector as libpng emits them.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
void flush_cb(png_structp) {}
void error_cb(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  // An error callback must not return to libpng, so the message is saved first and png_longjmp
  // then unwinds to the setjmp in encode_png.
  if (err) *err = msg ? msg : "png error";
  png_longjmp(png, 1);
}
void warning_cb(png_structp, png_const_charp) {}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::size_t stride) {
  if (width == 0 || height == 0) return std::unexpected("encode png: empty image");
  // These bounds keep width * 4 and the row count within a signed 32-bit range, so the byte
  // arithmetic below cannot wrap.
  if (width > 0x7fffffffu / 4 || height > 0x7fffffffu)
    return std::unexpected("encode png: image too large");
  // The last row needs only width * 4 bytes, not a full stride. For example, width 10, stride 48
  // and height 3 need 48 * 2 + 40 = 136 bytes.
  if (stride < std::size_t(width) * 4 || pixels.size() < stride * (height - 1) + width * 4)
    return std::unexpected("encode png: pixel buffer too small");

  // Straight-alpha RGBA rows, converted before libpng runs so its longjmp skips no destructor.
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels.data() + y * stride;
    std::uint8_t* o = rgba.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t p;
      // memcpy reads the native-endian word without an alignment requirement; alpha sits in its
      // top byte.
      std::memcpy(&p, row + 4 * x, 4);
      std::uint32_t a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // Alpha 0 and 255 need no division. Otherwise each channel is rounded back to straight
      // alpha: a = 128 and r = 64 give (16320 + 64) / 128 = 128. min clamps any channel that
      // exceeds its alpha.
      if (a != 0 && a != 255) {
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
      }
      o[4 * x] = std::uint8_t(r), o[4 * x + 1] = std::uint8_t(g), o[4 * x + 2] = std::uint8_t(b);
      o[4 * x + 3] = std::uint8_t(a);
    }
  }
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + std::size_t(y) * width * 4;

  std::vector<std::uint8_t> out;
  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, error_cb, warning_cb);
  if (!png) return std::unexpected("encode png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected("encode png: out of memory");
  }
  // setjmp returns nonzero only when error_cb jumps back. Any libpng call after this point can end
  // here, with `error` already filled.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected("encode png: " + error);
  }
  png_set_write_fn(png, &out, write_cb, flush_cb);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Window pictures are mostly flat areas and text: the Sub and Up filters with a light zlib
  // level give nearly the size of the default settings at a third of the time.
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace offscreen
