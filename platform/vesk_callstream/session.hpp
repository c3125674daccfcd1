// A paced video stream: the sender encodes at most `fps` pictures a second of whatever it is
// offered, the receiver turns what arrives back into pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vesk_callstream/decoder.hpp"
#include "vesk_callstream/encoder.hpp"
#include "vesk_callstream/picture.hpp"

namespace vesk_callstream::session {

// Something to send: the bytes of one access unit, or none when the encoder skipped the picture.
struct SendData {
  std::optional<std::vector<std::uint8_t>> bytes;
};
// Too early for the next picture: it was not encoded.
struct NothingToSend {};
// The stream cannot go on; the text says why.
struct SendStopped {
  std::string error;
};
using OfferResult = std::variant<SendData, NothingToSend, SendStopped>;

class VideoStreamSender {
 public:
  static std::expected<VideoStreamSender, std::string> create(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t fps);

  OfferResult offer_frame(std::span<const std::uint8_t> rgba,
                          std::chrono::steady_clock::time_point now);

 private:
  VideoStreamSender(encoder::H264Encoder encoder, std::chrono::steady_clock::duration interval)
      : encoder_(std::move(encoder)), interval_(interval) {}

  encoder::H264Encoder encoder_;
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> next_due_;
};

class VideoStreamReceiver {
 public:
  VideoStreamReceiver() = default;
  // The pictures completed by these bytes, possibly none.
  std::vector<Picture> push(std::span<const std::uint8_t> bytes);

 private:
  decoder::H264Decoder decoder_;
};

}  // namespace vesk_callstream::session
