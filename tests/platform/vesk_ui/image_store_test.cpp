// The image store: resolver, decoding off the UI thread, states, idleness and the bounded cache.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "vesk_ui/paint/image_store.hpp"
#include "vesk_ui/paint/offscreen.hpp"

namespace {

using namespace std::chrono_literals;
using vesk_ui::image_store::ImageStore;
using vesk_ui::image_store::LoadState;
using Bytes = std::vector<std::uint8_t>;

// A w x h PNG of one colour, made by our own renderer.
Bytes png_of(std::uint32_t w, std::uint32_t h, vesk_ui::Color c) {
  // Renders a scene filled with one colour offscreen, then PNG-encodes it.
  vesk_ui::paint::Scene s(w, h);
  s.fill_rect(vesk_ui::Affine::identity(), vesk_ui::Rect{0, 0, double(w), double(h)}, c);
  vesk_ui::offscreen::OffscreenRenderer r(w, h);
  EXPECT_TRUE(r.render_resilient(s));
  return r.encode_png().value();
}

Bytes jpeg_of(int w, int h) {
  // Fills an SDL surface with green and saves it as a quality-90 JPEG into a 1 MiB buffer.
  // SDL_RWtell gives the number of bytes written, so the buffer is trimmed to that length.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGB888);
  SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 0, 200, 0));
  std::vector<std::uint8_t> buf(1 << 20);
  SDL_RWops* rw = SDL_RWFromMem(buf.data(), int(buf.size()));
  EXPECT_EQ(IMG_SaveJPG_RW(s, rw, 0, 90), 0);
  buf.resize(std::size_t(SDL_RWtell(rw)));
  SDL_RWclose(rw);
  SDL_FreeSurface(s);
  return buf;
}

TEST(UiImageStore, DecodesOffTheCallingThreadAndServesReadyImages) {
  Bytes red = png_of(6, 4, vesk_ui::Color::rgba8(255, 0, 0));
  Bytes green = jpeg_of(16, 8);
  std::atomic<int> calls{0};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  // The resolver counts its calls and flags any call made on the test's own thread.
  ImageStore store([&](std::string_view uri) -> std::expected<Bytes, std::string> {
    ++calls;
    if (std::this_thread::get_id() == caller) on_caller = true;
    if (uri == "test://red") return red;
    if (uri == "test://green") return green;
    if (uri == "test://garbage") return Bytes{1, 2, 3, 4, 5};
    return std::unexpected("no such image");
  });
  EXPECT_TRUE(store.is_idle());
  // Asking for an unknown URI starts its load and returns empty until decoding finishes.
  EXPECT_FALSE(store.get("test://red"));  // first ask starts the load
  store.request("test://green");
  store.request("test://garbage");
  store.request("test://missing");
  store.request("test://red");  // already loading: not asked again
  ASSERT_TRUE(store.block_until_idle(5s));
  EXPECT_TRUE(store.is_idle());
  EXPECT_FALSE(on_caller);
  // Red, green, garbage and missing are each resolved once, giving four calls, since the repeated
  // red request was dropped.
  EXPECT_EQ(calls, 4);

  auto img = store.get("test://red");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 6u);
  EXPECT_EQ(img->height(), 4u);
  EXPECT_EQ(img->format(), vesk_ui::paint::PixelFormat::Argb32Premul);
  std::uint32_t px;
  // Reads the first pixel as a native 32-bit word. Opaque red in Argb32Premul gives 0xffff0000.
  std::memcpy(&px, img->bytes().data(), 4);
  EXPECT_EQ(px, 0xffff0000u);
  auto jpg = store.get("test://green");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->width(), 16u);

  EXPECT_EQ(store.state("test://garbage"), LoadState::Failed);
  EXPECT_TRUE(store.error("test://garbage")->starts_with("cannot decode image"));
  EXPECT_EQ(store.state("test://missing"), LoadState::Failed);
  EXPECT_EQ(*store.error("test://missing"), "no such image");
  EXPECT_EQ(store.state("test://never"), LoadState::Unknown);
  // A failed image is not retried on every paint; evicting it allows a retry.
  EXPECT_FALSE(store.get("test://missing"));
  EXPECT_TRUE(store.is_idle());
  store.evict("test://missing");
  // After eviction the URI is Unknown, so get starts a new load, which is the fifth resolver call.
  EXPECT_FALSE(store.get("test://missing"));
  ASSERT_TRUE(store.block_until_idle(5s));
  EXPECT_EQ(calls, 5);
}

TEST(UiImageStore, BlockUntilIdleGivesUpAtItsLimit) {
  std::atomic<bool> release{false};
  ImageStore store([&](std::string_view) -> std::expected<Bytes, std::string> {
    while (!release) std::this_thread::sleep_for(1ms);
    return std::unexpected("late");
  });
  store.request("slow://1");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.block_until_idle(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_FALSE(store.is_idle());
  release = true;
  EXPECT_TRUE(store.block_until_idle(5s));
}

TEST(UiImageStore, CacheIsBoundedAndKeepsTheRecentlyUsed) {
  // 10 x 10 pixels at 4 bytes each is 400 bytes. A 1000-byte limit therefore holds two images but
  // not three, which would be 1200.
  Bytes px = png_of(10, 10, vesk_ui::Color::rgba8(0, 0, 255));  // 400 decoded bytes each
  vesk_ui::image_store::Limits limits;
  limits.max_bytes = 1000;
  limits.workers = 1;
  ImageStore store([&](std::string_view) -> std::expected<Bytes, std::string> { return px; },
                   limits);
  for (const char* uri : {"a", "b"}) {
    store.request(uri);
    ASSERT_TRUE(store.block_until_idle(5s));
  }
  // Touching "a" leaves "b" least recently used. Adding "c" then has to push out "b" to get back
  // under 1000 bytes.
  ASSERT_TRUE(store.get("a"));  // "a" becomes the most recent
  store.request("c");
  ASSERT_TRUE(store.block_until_idle(5s));
  EXPECT_LE(store.cached_bytes(), 1000u);
  EXPECT_EQ(store.state("b"), LoadState::Unknown);  // the least recently used went
  EXPECT_EQ(store.state("a"), LoadState::Ready);
  EXPECT_EQ(store.state("c"), LoadState::Ready);
}

TEST(UiImageStore, OversizedAndEmptyInputsAreRefused) {
  Bytes big = png_of(64, 2, vesk_ui::Color::rgba8(1, 2, 3));
  // The second argument is a limit that refuses the 64-wide image at 32 and accepts it at 64.
  EXPECT_FALSE(vesk_ui::image_store::decode_image(big, 32));
  EXPECT_TRUE(vesk_ui::image_store::decode_image(big, 64));
  EXPECT_EQ(vesk_ui::image_store::decode_image({}).error(), "empty image data");
}

TEST(UiImageStore, DestroyingWithWorkPendingDoesNotHang) {
  auto store =
      std::make_unique<ImageStore>([](std::string_view) -> std::expected<Bytes, std::string> {
        std::this_thread::sleep_for(5ms);
        return std::unexpected("x");
      });
  // Fifty requests at 5 ms each are still queued when reset destroys the store. The test passes
  // only if the destructor returns.
  for (int i = 0; i < 50; ++i) store->request("u" + std::to_string(i));
  store.reset();
  SUCCEED();
}

}  // namespace
