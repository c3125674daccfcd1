/*
 * Checks the two drawn demo pictures pixel by pixel, the canvas blending rules, the PNG encoding
 * of both pictures, and the resolver that turns image URIs into bytes. Encoded output is read back
 * with libpng's simplified API and compared byte for byte with the canvas it came from. The
 * resolver tests run against a filesystem blob store in a temporary directory, installed before
 * each test and removed after it.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.hpp"
#include "images/canvas.hpp"
#include "images/demo_images.hpp"
#include "images/image_source.hpp"
#include "images/png.hpp"
#include "norra_blobstore/blobstore.hpp"

namespace {

namespace fs = std::filesystem;
namespace bs = norra::blobstore;
using namespace chat;
using namespace chat::images;
using Pixel = std::array<std::uint8_t, 4>;

// Result of decode_png: the dimensions plus packed 8-bit RGBA rows, four bytes per pixel, so it
// compares directly with Canvas::rgba().
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes with libpng, to check what the resolver hands out.
std::optional<Decoded> decode_png(const std::vector<std::uint8_t>& bytes) {
  // The simplified API needs a zeroed struct with only the version set before reading begins.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Setting RGBA after the header is read makes libpng convert whatever is stored. It must come
  // before PNG_IMAGE_SIZE, which sizes the buffer from the format and the dimensions.
  image.format = PNG_FORMAT_RGBA;
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

struct PixelCase {
  const char* what;
  std::uint32_t x, y;
  Pixel expected;
};

TEST(CallGrid, PixelsTheDrawingFixes) {
  Canvas grid = draw_call_grid();
  ASSERT_EQ(grid.width(), 640u);
  ASSERT_EQ(grid.height(), 360u);
  // The gradient runs from the top colour to the bottom one. At row 180 of 359 the green channel
  // gives 28 - 10*180/359 ≈ 22.99 and is expected as 22, which matches a linear blend truncated
  // toward zero. The ring is three pixels wide: columns 26 to 28 carry its colour and column 29 is
  // already tile body. Brightening caps each channel, so 0x9e+26 gives 184 but 0xff+26 stays 255.
  const PixelCase cases[] = {
      {"gradient top (#1a1c26)", 0, 0, {26, 28, 38, 255}},
      {"gradient bottom (#11121a)", 639, 359, {17, 18, 26, 255}},
      {"gradient middle", 0, 180, {21, 22, 31, 255}},
      // The rounded corner of radius 12 leaves the very corner pixel to the background.
      {"first tile's corner pixel", 26, 26, {25, 27, 37, 255}},
      {"first tile's bottom-left corner pixel", 26, 171, {21, 23, 32, 255}},
      // On the corner arc the body, its brightened top half and the ring mix with the gradient.
      {"partly covered corner of the ringed tile", 29, 29, {71, 138, 121, 255}},
      {"partly covered corner of the second tile", 331, 29, {66, 59, 88, 255}},
      {"first tile body (#3a4a78)", 46, 126, {58, 74, 120, 255}},
      {"second tile body (#463c60)", 348, 126, {70, 60, 96, 255}},
      {"third tile body (#365454)", 46, 288, {54, 84, 84, 255}},
      {"fourth tile body (#5c4842)", 348, 288, {92, 72, 66, 255}},
      {"first tile top half (body + 18)", 46, 46, {76, 92, 138, 255}},
      {"first avatar centre (#789eff + 26)", 169, 93, {146, 184, 255, 255}},
      {"first avatar rim (#789eff)", 169, 60, {120, 158, 255, 255}},
      {"first name bar (#0c0d12)", 46, 151, {12, 13, 18, 255}},
      {"ring, left edge", 26, 100, {88, 214, 140, 255}},
      {"ring, third pixel", 28, 100, {88, 214, 140, 255}},
      {"inside the ring", 29, 100, {58, 74, 120, 255}},
      {"ring, top edge", 100, 27, {88, 214, 140, 255}},
      {"ring, right edge", 311, 100, {88, 214, 140, 255}},
      {"ring, on the corner", 30, 30, {88, 214, 140, 255}},
      {"second tile has no ring", 329, 100, {70, 60, 96, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid.pixel(c.x, c.y), c.expected) << c.what << " at " << c.x << "," << c.y;
  }
}

TEST(SharedShot, PixelsTheDrawingFixes) {
  Canvas shot = draw_shared_shot();
  ASSERT_EQ(shot.width(), 620u);
  ASSERT_EQ(shot.height(), 400u);
  const PixelCase cases[] = {
      {"gradient top (#20222c)", 0, 0, {32, 34, 44, 255}},
      {"window corner left to the background", 28, 28, {31, 33, 43, 255}},
      {"window (#f4f5f8)", 300, 200, {244, 245, 248, 255}},
      {"title bar (#5e7ae8)", 300, 40, {94, 122, 232, 255}},
      {"first window button", 50, 51, {255, 255, 255, 255}},
      {"accent of line 0 (#7e96f0)", 60, 110, {126, 150, 240, 255}},
      {"line 0 (#d4d8e0)", 200, 110, {212, 216, 224, 255}},
      {"line 1 is short", 450, 148, {244, 245, 248, 255}},
      {"line 1", 380, 148, {212, 216, 224, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shot.pixel(c.x, c.y), c.expected) << c.what << " at " << c.x << "," << c.y;
  }
}

// Coverage is clamped to 0..1, and each channel moves toward the new colour by that fraction,
// truncated. Blending 255,128,0 toward black at 0.5 gives 127.5 and 64, stored as 127 and 64.
// Blends outside the canvas change nothing.
TEST(Canvas, BlendRules) {
  Canvas c(2, 1);
  c.blend(0, 0, rgb(0xff8000), 0.0f);  // no coverage: untouched, still transparent
  EXPECT_EQ(c.pixel(0, 0), (Pixel{0, 0, 0, 0}));
  c.blend(0, 0, rgb(0xff8000), 7.0f);  // capped at 1
  EXPECT_EQ(c.pixel(0, 0), (Pixel{255, 128, 0, 255}));
  c.blend(0, 0, rgb(0x000000), 0.5f);  // truncated towards zero
  EXPECT_EQ(c.pixel(0, 0), (Pixel{127, 64, 0, 255}));
  c.blend(-1, 0, rgb(0xffffff), 1.0f);  // outside: nothing
  c.blend(2, 0, rgb(0xffffff), 1.0f);
  EXPECT_EQ(c.pixel(1, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(brighten(rgb(0xf0f0f0), 26), rgb(0xffffff));
  EXPECT_EQ(brighten(rgb(0x3a4a78), 18), rgb(0x4c5c8a));
}

TEST(DemoImages, EncodeAsRgbaPngThatDecodesToTheCanvas) {
  // Each picture must come through encoding and decoding unchanged, and the blob store's sniffer
  // must read the same kind and size from the PNG.
  for (const Canvas& canvas : {draw_call_grid(), draw_shared_shot()}) {
    auto png = encode_png(canvas);
    ASSERT_TRUE(png.has_value());
    auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, canvas.width());
    EXPECT_EQ(decoded->height, canvas.height());
    EXPECT_TRUE(decoded->rgba == canvas.rgba());
    EXPECT_EQ((bs::sniff_content(*png)),
              (bs::ContentInfo{bs::ContentKind::Png, canvas.width(), canvas.height()}));
  }
  // Set DEMO_IMAGES_OUT to a directory to look at the two pictures.
  if (const char* out = std::getenv("DEMO_IMAGES_OUT")) {
    for (auto [name, canvas] : {std::pair{"call-grid.png", draw_call_grid()},
                                std::pair{"shared-shot.png", draw_shared_shot()}}) {
      auto png = encode_png(canvas);
      std::ofstream(fs::path(out) / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()),
                 static_cast<std::streamsize>(png->size()));
    }
  }
}

// Each test gets its own store, cleared afterwards so no other test sees it. dir_ is declared
// after tmp_ so that it is initialised from a directory that already exists.
class Resolver : public ::testing::Test {
 protected:
  void SetUp() override { bs::set_store(std::make_shared<bs::FsBlobStore>(dir_, 0, 0, 0, 0)); }
  void TearDown() override { bs::set_store(nullptr); }
  chat::testing::TempDir tmp_{"chat-images-"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Resolver, AnswersBlobAndDemoUrisOnly) {
  std::vector<std::uint8_t> content = {1, 2, 3, 4};
  std::string id = *bs::put(content);
  std::string empty_id = *bs::put(std::vector<std::uint8_t>{});
  auto resolve = new_image_source_resolver();

  EXPECT_EQ((*resolve)("vesk-blob://" + id), content);
  auto grid = (*resolve)("vesk-demo://call-grid");
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(decode_png(*grid)->width, 640u);
  auto shot = (*resolve)("vesk-demo://shared-shot");
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(decode_png(*shot)->height, 400u);

  // Each of these gives nullopt. Demo names must match in case and have no trailing slash, the
  // scheme is case-sensitive, and ids that are not held or hold no content are refused, as are
  // paths, other schemes, bare ids and the empty string.
  const std::string nothing[] = {
      "vesk-demo://call-grid/",
      "vesk-demo://Call-Grid",
      "vesk-demo://",
      "vesk-demo://other",
      "vesk-blob://" + std::string(64, '0'),  // not held
      "vesk-blob://" + empty_id,              // held, but empty
      "vesk-blob://../../etc/passwd",
      "VESK-BLOB://" + id,
      "file:///etc/passwd",
      "/etc/passwd",
      id,
      "",
  };
  for (const auto& uri : nothing) EXPECT_EQ((*resolve)(uri), std::nullopt) << uri;
}

}  // namespace
