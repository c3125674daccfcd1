// Media throughput: the frame format, H.264 at the camera size against the 30 pictures a second
// a call needs, and the RGBA -> I420 conversion in front of the encoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/ratio_reporter.hpp"
#include "media/frame_format.hpp"
#include "vesk_callstream/convert.hpp"
#include "vesk_callstream/decoder.hpp"
#include "vesk_callstream/encoder.hpp"

namespace {

constexpr std::uint32_t kW = 640, kH = 480;
constexpr double kCallFps = 30.0;  // what a call needs

// The test pattern, optionally with sensor-like noise (which costs the encoder far more).
std::vector<std::uint8_t> moving_picture(int frame, bool noisy) {
  std::uint32_t seed = 2463534242u + static_cast<std::uint32_t>(frame);
  std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
  const std::uint32_t sx = (8 * static_cast<std::uint32_t>(frame)) % (kW - 64);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * kW + x) * 4];
      const bool square = x >= sx && x < sx + 64 && y >= 200 && y < 264;
      p[0] = square ? 250 : static_cast<std::uint8_t>(x * 255 / kW);
      p[1] = square ? 240 : static_cast<std::uint8_t>(y * 255 / kH);
      p[2] = static_cast<std::uint8_t>(128 + (x ^ y) % 32);
      p[3] = 255;
      if (noisy) {
        for (int c = 0; c < 3; ++c) {
          seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
          p[c] = static_cast<std::uint8_t>(std::clamp(int(p[c]) + int(seed % 17) - 8, 0, 255));
        }
      }
    }
  }
  return rgba;
}

// Two seconds of distinct pictures, made once per kind.
const std::vector<std::vector<std::uint8_t>>& pictures(bool noisy) {
  static const auto make = [](bool n) {
    std::vector<std::vector<std::uint8_t>> v;
    for (int f = 0; f < 60; ++f) v.push_back(moving_picture(f, n));
    return v;
  };
  static const auto clean = make(false);
  static const auto with_noise = make(true);
  return noisy ? with_noise : clean;
}

chat::MediaFrame sample_frame(std::size_t payload) {
  chat::MediaFrame f;
  f.label = "u_6f1c2a9e0b7d4c21";
  f.payload.assign(payload, 0xab);
  f.sequence = 123456;
  f.timestamp = {12, 340'000'000};
  f.kind = chat::MediaKind::Camera;
  return f;
}

// Opus packets are ~100 bytes, camera units a few kilobytes, keyframes tens of kilobytes.
void BM_EncodeMediaFrame(benchmark::State& state) {
  const auto frame = sample_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(chat::encode_media_frame(frame));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeMediaFrame)->Arg(100)->Arg(4096)->Arg(65536);

void BM_DecodeMediaFrame(benchmark::State& state) {
  const auto bytes =
      *chat::encode_media_frame(sample_frame(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(chat::decode_media_frame(bytes));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeMediaFrame)->Arg(100)->Arg(4096)->Arg(65536);

// fps over wall time, and x_realtime: that over the 30 a call needs (the goal for encoding on
// one core is 10).
void report_fps(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double fps = static_cast<double>(state.iterations()) / seconds;
  state.counters["fps"] = fps;
  state.counters["x_realtime"] = fps / kCallFps;
}

void BM_H264Encode640x480(benchmark::State& state) {
  auto encoder = vesk_callstream::encoder::H264Encoder::create(kW, kH, 30);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  const auto& all = pictures(state.range(0) != 0);
  std::size_t i = 0, bytes = 0, skipped = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = encoder->encode(all[i++ % all.size()]);
    if (out && *out)
      bytes += (*out)->size();
    else
      ++skipped;
  }
  report_fps(state, start);
  state.counters["skipped"] = static_cast<double>(skipped);
  state.counters["bytes/picture"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
// Arg 0: the clean test pattern; 1: with noise.
BENCHMARK(BM_H264Encode640x480)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H264Decode640x480(benchmark::State& state) {
  auto encoder = vesk_callstream::encoder::H264Encoder::create(kW, kH, 30);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  // Two seconds of stream, starting at a keyframe; replayed from its start with a new decoder.
  std::vector<std::vector<std::uint8_t>> units;
  for (const auto& picture : pictures(state.range(0) != 0)) {
    if (auto out = encoder->encode(picture); out && *out) units.push_back(std::move(**out));
  }
  auto decoder = std::make_unique<vesk_callstream::decoder::H264Decoder>();
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (i == units.size()) {
      state.PauseTiming();
      decoder = std::make_unique<vesk_callstream::decoder::H264Decoder>();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(decoder->decode(units[i++]));
  }
  report_fps(state, start);
}
BENCHMARK(BM_H264Decode640x480)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgbaToI420_640x480(benchmark::State& state) {
  const auto& rgba = pictures(false)[0];
  std::vector<std::uint8_t> i420(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    vesk_callstream::rgba_to_i420(rgba, kW, kH, i420);
    benchmark::DoNotOptimize(i420.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgba.size()));
}
BENCHMARK(BM_RgbaToI420_640x480)->Unit(benchmark::kMicrosecond);

}  // namespace

// After the table, one line per measure against its anchor: the 30 pictures a second of a call
// (for the converter, the 33.3 ms one picture may take).
int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  std::printf("\n");
  const char* kinds[] = {"clean", "noisy"};
  for (int noisy = 0; noisy < 2; ++noisy) {
    for (const std::string what : {"Encode", "Decode"}) {
      const std::string name =
          "BM_H264" + what + "640x480/" + std::to_string(noisy) + "/real_time";
      if (auto fps = reporter.counter(name, "fps"))
        std::printf("H.264 %s 640x480 %-5s %7.1f pictures/s   a call needs %.0f   = %.1fx\n",
                    what == "Encode" ? "encode" : "decode", kinds[noisy], *fps, kCallFps,
                    *fps / kCallFps);
    }
  }
  if (auto us = reporter.time("BM_RgbaToI420_640x480")) {
    const double budget_us = 1e6 / kCallFps;
    std::printf("RGBA->I420 640x480    %7.1f us/picture   one picture's time %.0f us   = %.1fx\n",
                *us, budget_us, budget_us / *us);
  }
  return 0;
}
