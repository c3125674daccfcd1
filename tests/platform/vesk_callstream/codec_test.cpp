/*
 * Exercises the H.264 encoder and decoder, and the video stream sender and receiver built on them,
 * using synthetic RGBA pictures. moving_picture draws a gradient with a moving square, so
 * successive frames differ. encode_ok unwraps an encoder result that may hold no access unit.
 * nal_types and has_idr scan Annex-B output for start codes. Quality is judged by RGB PSNR between
 * the input and the decoded picture, with alpha ignored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vesk_callstream/decoder.hpp"
#include "vesk_callstream/encoder.hpp"
#include "vesk_callstream/session.hpp"

namespace vesk_callstream {
namespace {

using decoder::H264Decoder;
using encoder::H264Encoder;
using Bytes = std::vector<std::uint8_t>;

// Both dimensions are even, because the encoder refuses odd widths and heights, as
// EncoderRefusesBadSetUpAndPictures shows.
constexpr std::uint32_t kW = 640, kH = 480;

// A smooth gradient with a bright square that moves 8 pixels a frame.
Bytes moving_picture(int frame, std::uint32_t w = kW, std::uint32_t h = kH) {
  Bytes rgba(std::size_t{w} * h * 4);
  // The square's side is 64 pixels, or a quarter of the width for narrow pictures: at 64x48 it is
  // 16.
  const std::uint32_t side = std::min<std::uint32_t>(64, w / 4);
  // The square starts at w/16 and moves 8 pixels per frame, wrapping modulo w - side so it stays
  // inside the picture. At 640 wide, frame 0 places it at x 40 and frame 10 at x 120, and at frame
  // 67 it wraps back to x 0.
  const std::uint32_t sx = (w / 16 + 8 * frame) % (w - side), sy = h / 3;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      const bool square = x >= sx && x < sx + side && y >= sy && y < sy + side;
      // Outside the square, red follows x, green follows y and blue follows a 64-step diagonal
      // pattern. Inside, the colour is fixed, so the square has hard edges against the gradient.
      p[0] = square ? 250 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = square ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = square ? 30 : static_cast<std::uint8_t>(128 + (x + y) % 64);
      p[3] = 255;
    }
  }
  return rgba;
}

double psnr_rgb(const Bytes& a, const Bytes& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha is not carried
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  const double mse = sum / double(n);
  // Identical pictures have zero error, so 99 dB is answered instead of an infinite value.
  // Otherwise PSNR is 10·log10(255²/MSE); for example, an MSE of 65.025 gives exactly 30 dB, the
  // threshold used below.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// NAL unit types present in an Annex-B access unit.
std::vector<int> nal_types(const Bytes& au) {
  std::vector<int> types;
  // A three-byte start code 00 00 01 also matches the tail of a four-byte one. The byte after it
  // is the NAL header, whose low five bits are the unit type. The bound i + 4 < size keeps that
  // header byte inside the buffer.
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1f);
  }
  return types;
}

bool has_idr(const Bytes& au) {
  for (int t : nal_types(au)) {
    if (t == 5) return true;
  }
  return false;
}

Bytes encode_ok(H264Encoder& enc, const Bytes& picture) {
  auto out = enc.encode(picture);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  // An encode can succeed with no output, meaning the inner optional is empty. That case maps to
  // an empty vector, just like a failure, which EXPECT_TRUE has already reported.
  if (!out || !*out) return {};
  return **out;
}

TEST(H264, MovingPictureComesBackClose) {
  auto enc = H264Encoder::create(kW, kH, 30);
  ASSERT_TRUE(enc) << enc.error();
  H264Decoder dec;
  ASSERT_TRUE(dec.valid());
  double worst = 100;
  int decoded = 0;
  // This is one second at 30 fps. At least 25 frames must yield a decodable access unit, and even
  // the worst of them must exceed 30 dB.
  for (int f = 0; f < 30; ++f) {
    const Bytes picture = moving_picture(f);
    const Bytes au = encode_ok(*enc, picture);
    if (au.empty()) continue;  // rate control may skip a picture
    if (f == 0) {
      const auto types = nal_types(au);
      EXPECT_EQ(types, (std::vector<int>{7, 8, 5}));  // SPS, PPS, IDR slice
    }
    auto out = dec.decode(au);
    ASSERT_TRUE(out) << "frame " << f;
    EXPECT_EQ(out->width, kW);
    EXPECT_EQ(out->height, kH);
    ASSERT_EQ(out->rgba.size(), picture.size());
    worst = std::min(worst, psnr_rgb(picture, out->rgba));
    ++decoded;
  }
  EXPECT_GE(decoded, 25);
  EXPECT_GT(worst, 30.0) << "worst RGB PSNR in dB";
}

TEST(H264, KeyframesAtStartOnIntervalAndOnRequest) {
  auto enc = H264Encoder::create(64, 48, 10);
  ASSERT_TRUE(enc);
  std::vector<int> idr_frames;
  for (int f = 0; f < 60; ++f) {
    // The request takes effect on the next frame encoded, so frame 33 itself is an IDR. The
    // regular IDR that would fall at 40 moves to 53.
    if (f == 33) enc->request_keyframe();
    if (has_idr(encode_ok(*enc, moving_picture(f, 64, 48)))) idr_frames.push_back(f);
  }
  // Every 2 s at 10 fps, counted again from the requested one.
  EXPECT_EQ(idr_frames, (std::vector<int>{0, 20, 33, 53}));
}

TEST(H264, EncoderRefusesBadSetUpAndPictures) {
  // Refused in turn are an odd width, an odd height, zero width, an 8x8 picture and a zero frame
  // rate. Each comes with a non-empty message.
  const struct {
    std::uint32_t w, h, fps;
  } bad[] = {{641, 480, 30}, {640, 479, 30}, {0, 480, 30}, {8, 8, 30}, {640, 480, 0}};
  for (const auto& c : bad) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps));
    auto enc = H264Encoder::create(c.w, c.h, c.fps);
    ASSERT_FALSE(enc);
    EXPECT_FALSE(enc.error().empty());
  }
  auto enc = H264Encoder::create(kW, kH, 30);
  ASSERT_TRUE(enc);
  auto wrong = enc->encode(Bytes(100));
  ASSERT_FALSE(wrong);
  // A buffer of the wrong size is refused, and the message names the configured dimensions.
  EXPECT_NE(wrong.error().find("640x480"), std::string::npos) << wrong.error();
  // The encoder carries on after a refused picture.
  EXPECT_FALSE(encode_ok(*enc, moving_picture(0)).empty());
}

TEST(H264, DamagedAccessUnitsAreRefused) {
  auto enc = H264Encoder::create(kW, kH, 30);
  ASSERT_TRUE(enc);
  const Bytes key = encode_ok(*enc, moving_picture(0));
  const Bytes delta = encode_ok(*enc, moving_picture(1));
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(delta.empty());

  H264Decoder fresh;
  EXPECT_FALSE(fresh.decode({})) << "empty input";
  EXPECT_FALSE(fresh.decode(Bytes{1, 2, 3, 4, 5, 6, 7, 8})) << "no start code";
  // A delta picture depends on an earlier keyframe, so a decoder that has seen none produces no
  // picture.
  EXPECT_FALSE(fresh.decode(delta)) << "a delta picture without its keyframe";

  H264Decoder dec;
  // Only the first third of the keyframe is passed, so the unit's data ends early.
  EXPECT_FALSE(dec.decode(Bytes(key.begin(), key.begin() + key.size() / 3))) << "truncated";
  Bytes noise = key;
  // Every seventh byte from offset 40 onward is flipped, which leaves the start of the unit intact
  // and corrupts the rest.
  for (std::size_t i = 40; i < noise.size(); i += 7) noise[i] ^= 0x5a;
  (void)dec.decode(noise);  // whatever it makes of it, it must not crash

  // A good keyframe afterwards decodes again.
  H264Decoder after;
  (void)after.decode(noise);
  // A decoder fed the damaged unit first still decodes the intact keyframe afterwards, so bad
  // input leaves nothing behind that blocks recovery.
  EXPECT_TRUE(after.decode(key));
}

TEST(VideoStream, SenderPacesToTheFrameRateAndReceiverShowsPictures) {
  auto sender = session::VideoStreamSender::create(320, 240, 30);
  ASSERT_TRUE(sender) << sender.error();
  session::VideoStreamReceiver receiver;
  // A fixed base time keeps the pacing checks independent of the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;

  // At 30 fps a frame is due about every 33.3 ms. 0 sends, while 10 and 30 are too early; 34 sends
  // and 40 is too early. 67 sends even though it is less than a full interval after 34. After the
  // long gap 500 sends, and 501 is too early again.
  const struct {
    int at_ms;
    bool sends;
  } offers[] = {{0, true},   {10, false}, {30, false}, {34, true},
                {40, false}, {67, true},  {500, true}, {501, false}};
  int pictures = 0;
  for (std::size_t i = 0; i < std::size(offers); ++i) {
    SCOPED_TRACE(offers[i].at_ms);
    auto result =
        sender->offer_frame(moving_picture(int(i), 320, 240), t0 + milliseconds(offers[i].at_ms));
    if (!offers[i].sends) {
      EXPECT_TRUE(std::holds_alternative<session::NothingToSend>(result));
      continue;
    }
    auto* data = std::get_if<session::SendData>(&result);
    ASSERT_NE(data, nullptr);
    // A send that carries no bytes is skipped and not counted as a picture.
    if (!data->bytes) continue;
    auto shown = receiver.push(*data->bytes);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].width, 320u);
    ++pictures;
  }
  EXPECT_GE(pictures, 3);
}

TEST(VideoStream, SenderStopsWithAReadableError) {
  auto sender = session::VideoStreamSender::create(1280, 960, 30);
  ASSERT_TRUE(sender);
  // A 640x480 frame offered to a 1280x960 sender stops the stream with SendStopped, whose error
  // names the configured size.
  auto result = sender->offer_frame(Bytes(640 * 480 * 4), std::chrono::steady_clock::now());
  auto* stop = std::get_if<session::SendStopped>(&result);
  ASSERT_NE(stop, nullptr);
  EXPECT_NE(stop->error.find("1280x960"), std::string::npos) << stop->error;

  EXPECT_FALSE(session::VideoStreamSender::create(1279, 960, 30));
  session::VideoStreamReceiver receiver;
  // A start code and a slice header byte with a few data bytes, but no parameter sets, show no
  // picture and raise no failure.
  EXPECT_TRUE(receiver.push(Bytes{0, 0, 0, 1, 0x65, 1, 2, 3}).empty());
}

}  // namespace
}  // namespace vesk_callstream
