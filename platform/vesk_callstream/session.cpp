#include "vesk_callstream/session.hpp"

namespace vesk_callstream::session {

std::expected<VideoStreamSender, std::string> VideoStreamSender::create(std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::uint32_t fps) {
  auto encoder = encoder::H264Encoder::create(width, height, fps, encoder::ContentKind::Screen);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / fps));
  return VideoStreamSender(std::move(*encoder), interval);
}

OfferResult VideoStreamSender::offer_frame(std::span<const std::uint8_t> rgba,
                                           std::chrono::steady_clock::time_point now) {
  if (next_due_ && now < *next_due_) return NothingToSend{};
  auto encoded = encoder_.encode(rgba);
  if (!encoded) return SendStopped{std::move(encoded.error())};
  // The next picture is due one interval after this one, or right away after a long pause,
  // so that a slow caller does not receive a burst to catch up.
  next_due_ = next_due_ && now - *next_due_ < interval_ ? *next_due_ + interval_ : now + interval_;
  return SendData{std::move(*encoded)};
}

std::vector<Picture> VideoStreamReceiver::push(std::span<const std::uint8_t> bytes) {
  std::vector<Picture> pictures;
  if (auto picture = decoder_.decode(bytes)) pictures.push_back(std::move(*picture));
  return pictures;
}

}  // namespace vesk_callstream::session
