// A paintable raster image: shared, immutable pixels with a process-wide id.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vesk_ui::paint {

enum class PixelFormat : std::uint8_t {
  Rgba8,         // bytes R, G, B, A; straight alpha (decoded video frames)
  Argb32Premul,  // native-endian 32-bit words 0xAARRGGBB, premultiplied (decoded images)
};

class Image {
 public:
  Image() = default;
  // Takes the bytes as they are; `stride` defaults to width * 4.
  static Image from_rgba8(std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t> bytes);
  static Image from_argb32_premul(std::uint32_t width, std::uint32_t height,
                                  std::vector<std::uint8_t> bytes);
  // The same picture as premultiplied 0xAARRGGBB words (itself when it already is). Painting such
  // an image reads its shared pixels as they are; an Rgba8 image is converted every time it is
  // painted, so a picture painted frame after frame is worth converting once.
  Image premultiplied() const;

  bool is_valid() const { return pixels_ != nullptr && width_ > 0 && height_ > 0; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  std::span<const std::uint8_t> bytes() const {
    return pixels_ ? std::span<const std::uint8_t>(*pixels_) : std::span<const std::uint8_t>();
  }
  // Fresh for every image made, shared by copies: painters may key caches on it.
  std::uint64_t id() const { return id_; }
  std::size_t byte_size() const { return pixels_ ? pixels_->size() : 0; }
  // The shared pixel buffer, for painters that keep it alive while they read it.
  const std::shared_ptr<const std::vector<std::uint8_t>>& shared_bytes() const { return pixels_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelFormat format_ = PixelFormat::Rgba8;
  std::uint64_t id_ = 0;
};

}  // namespace vesk_ui::paint
