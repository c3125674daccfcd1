// H.264 encoding of RGBA pictures with OpenH264: constrained baseline, one slice, Annex-B output,
// a keyframe first and then on a regular interval.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ISVCEncoder;

namespace vesk_callstream::encoder {

enum class ContentKind { Camera, Screen };

class H264Encoder {
 public:
  // Seconds between keyframes, so that a member who joins late sees a picture soon.
  static constexpr std::uint32_t kKeyframeIntervalSeconds = 2;

  // Width and height must be even and at least 16; fps at least 1.
  static std::expected<H264Encoder, std::string> create(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps,
                                                        ContentKind content = ContentKind::Camera);

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // One access unit (SPS and PPS included on keyframes), none when rate control skipped the
  // picture, or an error when the picture has the wrong size or the codec failed.
  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> encode(
      std::span<const std::uint8_t> rgba);

  // The next picture becomes a keyframe.
  void request_keyframe();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }

 private:
  struct Deleter {
    void operator()(ISVCEncoder* encoder) const;
  };
  H264Encoder(std::unique_ptr<ISVCEncoder, Deleter> codec, std::uint32_t width,
              std::uint32_t height, std::uint32_t fps);

  std::unique_ptr<ISVCEncoder, Deleter> codec_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_since_keyframe_ = 0;
  bool keyframe_due_ = false;
  std::vector<std::uint8_t> i420_;  // reused conversion buffer
};

}  // namespace vesk_callstream::encoder
