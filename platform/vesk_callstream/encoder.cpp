/*
 * Converts packed RGBA pictures to I420 and encodes them with the OpenH264 SVC encoder into one
 * Annex-B byte run per picture. The create factory validates sizes, derives a bitrate and
 * configures a single spatial and temporal layer. Only after the codec initialises does the
 * factory hand it to the class's deleter. encode then reuses one I420 buffer and stamps each
 * picture from its frame count. It forces an intra frame on request or after the keyframe
 * interval, and joins the NAL units of every layer. Skipped or empty pictures come back as an
 * empty optional rather than an error.
 */
#include "vesk_callstream/encoder.hpp"

#include "vesk_callstream/convert.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

namespace vesk_callstream::encoder {
namespace {

std::string codec_error(const char* what, int code) {
  return std::string("H.264 encoder ") + what + " failed (code " + std::to_string(code) + ")";
}

}  // namespace

// Calls Uninitialize before destroying, so it may only own an encoder whose InitializeExt
// succeeded; before that create holds the pointer with the destroy call alone.
void H264Encoder::Deleter::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

H264Encoder::H264Encoder(std::unique_ptr<ISVCEncoder, Deleter> codec, std::uint32_t width,
                         std::uint32_t height, std::uint32_t fps)
    : codec_(std::move(codec)), width_(width), height_(height), fps_(fps) {
  // Luma plus two quarter-size chroma planes: for 640x480 this is 307200 + 76800 + 76800 = 460800
  // bytes, allocated once and reused by every encode call.
  i420_.resize(std::size_t{width} * height * 3 / 2);
}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::expected<H264Encoder, std::string> H264Encoder::create(std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            ContentKind content) {
  // I420 needs even sizes; OpenH264 refuses pictures below 16 pixels and above 4096.
  if (width < 16 || height < 16 || width > 4096 || height > 4096 || width % 2 != 0 ||
      height % 2 != 0) {
    return std::unexpected("H.264 encoder cannot take a picture of " + std::to_string(width) + "x" +
                           std::to_string(height));
  }
  // Zero would divide by zero in the timestamp and pacing arithmetic.
  if (fps == 0 || fps > 240) {
    return std::unexpected("H.264 encoder cannot run at " + std::to_string(fps) +
                           " frames per second");
  }
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) {
    return std::unexpected("H.264 encoder could not be created");
  }
  // Until InitializeExt succeeds only the destroy call applies.
  std::unique_ptr<ISVCEncoder, decltype(&WelsDestroySVCEncoder)> creating(raw,
                                                                          &WelsDestroySVCEncoder);

  SEncParamExt params;
  // Fields not set below keep the library defaults.
  raw->GetDefaultParams(&params);
  params.iUsageType =
      content == ContentKind::Screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = static_cast<int>(width);
  params.iPicHeight = static_cast<int>(height);
  params.fMaxFrameRate = static_cast<float>(fps);
  // About 0.1 bit per pixel and picture (~0.9 Mbit/s for 640x480 at 30), with a floor so that
  // small pictures are not starved into skipping.
  const auto bitrate = static_cast<int>(
      std::clamp<std::uint64_t>(std::uint64_t{width} * height * fps / 10, 100'000, 20'000'000));
  params.iTargetBitrate = bitrate;
  params.iMaxBitrate = bitrate * 2;
  params.iRCMode = RC_BITRATE_MODE;
  params.bEnableFrameSkip = true;  // under pressure skip a picture rather than overshoot
  // Keyframes are forced by encode() on our own count: the codec rounds its intra period to
  // its group-of-pictures size.
  params.uiIntraPeriod = 0;
  if (content == ContentKind::Screen) {
    params.bEnableAdaptiveQuant = false;  // not available for screen content
    params.bEnableBackgroundDetection = false;
  }
  params.iMultipleThreadIdc = 1;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.iSpatialLayerNum = 1;
  params.iTemporalLayerNum = 1;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = params.iPicWidth;
  layer.iVideoHeight = params.iPicHeight;
  layer.fFrameRate = params.fMaxFrameRate;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate * 2;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;

  int trace = WELS_LOG_QUIET;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (const int rc = raw->InitializeExt(&params); rc != 0) {
    return std::unexpected(codec_error("set-up", rc));
  }
  // Ownership moves from the destroy-only holder to the full deleter only now, so a failed set-up
  // never calls Uninitialize.
  creating.release();
  std::unique_ptr<ISVCEncoder, Deleter> codec(raw);
  codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  codec->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int format = videoFormatI420;
  codec->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return H264Encoder(std::move(codec), width, height, fps);
}

void H264Encoder::request_keyframe() {
  keyframe_due_ = true;
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> H264Encoder::encode(
    std::span<const std::uint8_t> rgba) {
  // Only a moved-from encoder has no codec.
  if (!codec_) return std::unexpected("H.264 encoder is not running");
  const std::size_t expected = std::size_t{width_} * height_ * 4;
  if (rgba.size() != expected) {
    return std::unexpected("H.264 encoder expected a " + std::to_string(width_) + "x" +
                           std::to_string(height_) + " RGBA picture (" + std::to_string(expected) +
                           " bytes) but got " + std::to_string(rgba.size()) + " bytes");
  }
  const int w = static_cast<int>(width_), h = static_cast<int>(height_);
  std::uint8_t* y = i420_.data();
  // The plane pointers assume i420_ holds the Y plane followed by quarter-size U and V planes,
  // matching the size reserved in the constructor.
  std::uint8_t* u = y + std::size_t{width_} * height_;
  std::uint8_t* v = u + std::size_t{width_ / 2} * (height_ / 2);
  rgba_to_i420(rgba, width_, height_, i420_);

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.iStride[0] = w;
  // Width is even, so each chroma row is exactly half the luma row.
  picture.iStride[1] = picture.iStride[2] = w / 2;
  picture.pData[0] = y;
  picture.pData[1] = u;
  picture.pData[2] = v;
  // Timestamps follow the frame count in milliseconds, not the wall clock: at 30 fps the 45th
  // picture (frames_ 45) is stamped 1500.
  picture.uiTimeStamp = static_cast<long long>(frames_ * 1000 / fps_);
  ++frames_;
  // At 30 fps with a 2-second interval a keyframe is forced once the counter reaches 60, and an
  // explicit request forces one on the next call regardless.
  if (keyframe_due_ || frames_since_keyframe_ >= std::uint64_t{fps_} * kKeyframeIntervalSeconds) {
    codec_->ForceIntraFrame(true);
    keyframe_due_ = false;
    frames_since_keyframe_ = 0;
  }

  SFrameBSInfo info{};
  if (const int rc = codec_->EncodeFrame(&picture, &info); rc != cmResultSuccess) {
    return std::unexpected(codec_error("encoding", rc));
  }
  // A keyframe the codec chooses by itself restarts the count too. The increment after it runs for
  // every picture, skipped ones included, so a fresh keyframe leaves the counter at 1.
  if (info.eFrameType == videoFrameTypeIDR) frames_since_keyframe_ = 0;
  ++frames_since_keyframe_;
  // Rate-control skips are not errors; the caller simply has nothing to send for this picture.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return std::optional<std::vector<std::uint8_t>>{};
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
  // Each layer's NAL units are copied as one contiguous run starting at pBsBuf, with a length
  // equal to the sum of their lengths, and the layers are appended in order.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  // A successful call that produced no bytes is reported like a skip.
  if (out.empty()) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace vesk_callstream::encoder
