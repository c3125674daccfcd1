/*
 * Wraps an OpenH264 decoder that turns single access units into RGBA pictures. The constructor
 * leaves codec_ null if creation or initialization fails, which valid() reports and decode answers
 * with no picture. Each decoded frame's I420 planes go through i420_to_rgba.
 */
#include "vesk_callstream/decoder.hpp"

#include "vesk_callstream/convert.hpp"

#include <wels/codec_api.h>

namespace vesk_callstream::decoder {

void H264Decoder::Deleter::operator()(ISVCDecoder* decoder) const {
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

H264Decoder::H264Decoder() {
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) return;
  SDecodingParam params{};
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // Concealment is off, so a damaged unit is reported as an error instead of being patched, and
  // decode then drops it.
  params.eEcActiveIdc = ERROR_CON_DISABLE;
  if (raw->Initialize(&params) != 0) {
    // Initialization failed, so the codec is destroyed directly without Uninitialize, and codec_
    // stays null.
    WelsDestroyDecoder(raw);
    return;
  }
  codec_.reset(raw);
  int trace = WELS_LOG_QUIET;
  codec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
}

H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

std::optional<Picture> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  // The codec takes the size as int, so larger units are refused before the cast.
  if (!codec_ || access_unit.empty() || access_unit.size() > std::size_t{INT32_MAX}) {
    return std::nullopt;
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = codec_->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // An iBufferStatus of 1 means the call produced a picture; a unit that only feeds the decoder
  // yields none.
  if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
  const auto& buffer = info.UsrData.sSystemBuffer;
  const int w = buffer.iWidth, h = buffer.iHeight;
  if (w <= 0 || h <= 0 || planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    return std::nullopt;
  }
  Picture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  // Four bytes per pixel: 640x480 gives 1,228,800 bytes.
  picture.rgba.resize(std::size_t(w) * std::size_t(h) * 4);
  // The decoder's planes are padded (stride above width); the conversion goes row by row.
  i420_to_rgba(planes[0], buffer.iStride[0], planes[1], planes[2], buffer.iStride[1], picture.width,
               picture.height, picture.rgba);
  return picture;
}

}  // namespace vesk_callstream::decoder
