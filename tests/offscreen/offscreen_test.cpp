// PNG encoding and atomic publishing.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "offscreen/png.hpp"
#include "offscreen/publish.hpp"

namespace {

namespace fs = std::filesystem;

// Decodes PNG bytes with libpng into straight RGBA.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& png, std::uint32_t& w,
                                 std::uint32_t& h) {
  // The simplified libpng API needs a zeroed png_image with only the version set before reading
  // begins.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  // The format is chosen after the header is read, so finish_read converts whatever the file holds
  // into 8-bit straight RGBA.
  img.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE derives the byte count from the width, height and format just set: here 3
  // pixels of 4 bytes each.
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(img));
  // A row stride of 0 lets libpng use the tightly packed stride, and no background is needed
  // because the alpha channel is kept.
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr));
  w = img.width, h = img.height;
  return out;
}

// Pixels go in as native 32-bit words: the encoder reads 0xffff0000 as alpha 255 with red 255. The
// premultiplied 0x80 channels must come back as 0x80 * 255 / 0x80 = 255 with alpha 128.
TEST(OffscreenPng, RoundTripsAndUnpremultiplies) {
  // Three pixels: opaque red, half-transparent white (premultiplied 0x80808080), clear.
  std::uint32_t px[3] = {0xffff0000u, 0x80808080u, 0x00000000u};
  std::vector<std::uint8_t> bytes(sizeof px);
  std::memcpy(bytes.data(), px, sizeof px);
  // Width 3, height 1 and a row stride of 12 bytes, which is exactly 3 pixels of 4 bytes.
  auto png = offscreen::encode_png(bytes, 3, 1, 12);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GE(png->size(), 8u);
  // The output must start with the standard 8-byte PNG signature.
  EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
  std::uint32_t w = 0, h = 0;
  auto rgba = decode(*png, w, h);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 4, rgba.begin() + 8),
            (std::vector<std::uint8_t>{255, 255, 255, 128}));
  // A fully transparent pixel has no meaningful colour after unpremultiplying, so only its alpha
  // byte (index 11) is checked.
  EXPECT_EQ(rgba[11], 0);
}

// A zero width is refused before the size check. A 4x4 image with stride 16 needs 64 bytes but has
// 8. A stride of 4 cannot hold a 2-pixel row, and that is also reported as a buffer too small,
// even though the buffer has 8 bytes.
TEST(OffscreenPng, RefusesBadGeometry) {
  std::vector<std::uint8_t> small(8);
  EXPECT_EQ(offscreen::encode_png(small, 0, 1, 4).error(), "encode png: empty image");
  EXPECT_EQ(offscreen::encode_png(small, 4, 4, 16).error(), "encode png: pixel buffer too small");
  EXPECT_EQ(offscreen::encode_png(small, 2, 1, 4).error(), "encode png: pixel buffer too small");
}

// The partial name sits beside the output as a dot-file ending in ".partial-" and the given
// number, with "." as the parent when none is given. If the file name is not valid UTF-8, the
// fallback name replaces it.
TEST(OffscreenPublish, PartialPathNames) {
  struct Case {
    fs::path output;
    fs::path want;
  };
  const Case cases[] = {
      {"out.png", "./.out.png.partial-42"},
      {"shots/a/b.png", "shots/a/.b.png.partial-42"},
      {"/tmp/x.png", "/tmp/.x.png.partial-42"},
      {"caf\xC3\xA9.png", "./.caf\xC3\xA9.png.partial-42"},
      {"bad\xFF\xFE.png", "./.chat.png.partial-42"},
      {"dir/\xC0\xAF.png", "dir/.chat.png.partial-42"},  // an overlong encoding is not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(offscreen::partial_path(c.output, "chat.png", 42), c.want) << c.output;
}

// Valid means complete sequences only, with no surrogates, nothing above U+10FFFF and no overlong
// forms.
TEST(OffscreenPublish, Utf8Validation) {
  EXPECT_TRUE(offscreen::is_valid_utf8("plain"));
  EXPECT_TRUE(offscreen::is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(offscreen::is_valid_utf8("\xF0\x9F\x98"));      // truncated
  EXPECT_FALSE(offscreen::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(offscreen::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(offscreen::is_valid_utf8("\xE0\x80\xAF"));      // overlong
}

// The directory is named after the process id so concurrent runs of the binary do not share it.
// SetUp clears anything an earlier crashed run left.
class OffscreenPublishFiles : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("offscreen_test_" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // Reads the whole file in binary, giving an empty string when it cannot be opened.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(OffscreenPublishFiles, WritesAtomicallyCreatingParentsAndLeavesNoTemporaries) {
  fs::path target = dir / "a" / "b" / "shot.png";
  std::vector<std::uint8_t> one{'o', 'n', 'e'}, two{'t', 'w', 'o', '!'};
  // The first write must create both missing parent directories.
  ASSERT_TRUE(offscreen::write_file_atomically(target, one));
  EXPECT_EQ(read(target), "one");
  ASSERT_TRUE(offscreen::write_file_atomically(target, two));
  EXPECT_EQ(read(target), "two!");
  // Temporaries are placed beside the target, so any one left behind would show up here as a
  // second entry.
  int files = 0;
  for (auto& e : fs::directory_iterator(target.parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

// Creating a directory where a regular file stands fails, so the write must stop at the create
// step and leave that file untouched.
TEST_F(OffscreenPublishFiles, FailureLeavesTheTargetAlone) {
  fs::create_directories(dir);
  // The parent "directory" is a file: nothing can be created there.
  std::ofstream(dir / "file") << "x";
  auto r =
      offscreen::write_file_atomically(dir / "file" / "shot.png", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create ")) << r.error();
  EXPECT_EQ(read(dir / "file"), "x");
}

// rename_file replaces an existing target, and a missing source surfaces the system's error text
// while the existing target keeps its contents.
TEST_F(OffscreenPublishFiles, RenameReplacesAndReportsErrors) {
  fs::create_directories(dir);
  std::ofstream(dir / "tmp") << "new";
  std::ofstream(dir / "final") << "old";
  ASSERT_TRUE(offscreen::rename_file(dir / "tmp", dir / "final"));
  EXPECT_EQ(read(dir / "final"), "new");
  EXPECT_FALSE(fs::exists(dir / "tmp"));
  auto r = offscreen::rename_file(dir / "missing", dir / "final");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  EXPECT_EQ(read(dir / "final"), "new");
}

}  // namespace
