/*
 * Decodes image bytes into premultiplied ARGB32 images and serves them by URI from a bounded cache
 * filled by worker threads. request, or get on an unknown URI, marks the entry Loading and queues
 * the URI. A worker takes it off the queue, counts itself in busy_, asks the resolver for bytes
 * and decodes them without holding the lock. finish then records Ready or Failed and wakes idle
 * waiters, and the worker wakes the UI. One mutex guards the queue, entries, LRU list and byte
 * count; the paint helpers crop an image so it covers a rectangle.
 */
#include "vesk_ui/paint/image_store.hpp"

#include <SDL.h>
#include <SDL_image.h>

#include <cstring>

#include "vesk_ui/host/wake.hpp"

namespace vesk_ui::image_store {

std::expected<paint::Image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t max_dimension) {
  if (bytes.empty()) return std::unexpected("empty image data");
  // SDL_RWFromConstMem takes an int size, so larger inputs are refused before the cast.
  if (bytes.size() > std::size_t(INT32_MAX)) return std::unexpected("image data too large");
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  if (!rw) return std::unexpected(std::string("cannot read image data: ") + SDL_GetError());
  // The 1 makes IMG_Load_RW close rw itself, whether decoding succeeds or fails, so rw needs no
  // guard of its own.
  SDL_Surface* src = IMG_Load_RW(rw, 1);
  if (!src) return std::unexpected(std::string("cannot decode image: ") + IMG_GetError());
  std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> src_guard(src, SDL_FreeSurface);
  // Checked on the decoded source, before conversion, so an oversized image is refused before a
  // second full-size ARGB copy is made.
  if (src->w <= 0 || src->h <= 0 || std::uint32_t(src->w) > max_dimension ||
      std::uint32_t(src->h) > max_dimension)
    return std::unexpected("image dimensions out of range");
  // Whatever the source layout, the result has one 32-bit word per pixel with alpha in the top
  // byte, which the loop below relies on.
  SDL_Surface* conv = SDL_ConvertSurfaceFormat(src, SDL_PIXELFORMAT_ARGB8888, 0);
  if (!conv) return std::unexpected(std::string("cannot convert image: ") + SDL_GetError());
  std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> guard(conv, SDL_FreeSurface);
  const int w = conv->w, h = conv->h;
  // The output rows are packed at w * 4 bytes, but the surface rows are pitch bytes apart, so each
  // row is addressed separately.
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  SDL_LockSurface(conv);
  for (int y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::uint8_t*>(conv->pixels) + std::size_t(y) * conv->pitch);
    auto* row = reinterpret_cast<std::uint32_t*>(out.data() + std::size_t(y) * w * 4);
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = in[x];
      std::uint32_t a = p >> 24;
      // Opaque pixels are copied unchanged. Other pixels have each channel scaled by a / 255,
      // truncating: red 200 at alpha 128 gives 200 * 128 / 255 = 100.
      if (a == 255) {
        row[x] = p;
        continue;
      }
      std::uint32_t r = ((p >> 16) & 0xff) * a / 255, g = ((p >> 8) & 0xff) * a / 255,
                    b = (p & 0xff) * a / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  SDL_UnlockSurface(conv);
  return paint::Image::from_argb32_premul(std::uint32_t(w), std::uint32_t(h), std::move(out));
}

ImageStore::ImageStore(Resolver resolver, Limits limits)
    : resolver_(std::move(resolver)), limits_(limits) {
  // At least one worker is started even when limits.workers is 0. workers_ is declared last, so
  // every member the threads use exists before they start.
  unsigned n = std::max(1u, limits_.workers);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
}

// Setting stopping_ makes each worker return at its next wait. A worker that is still decoding
// calls finish for its item first, and join waits for that.
ImageStore::~ImageStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ImageStore::request(std::string_view uri) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(uri);
    // Loading, Ready and Failed entries are left alone, so a URI is queued at most once until it
    // is evicted.
    if (it != entries_.end() && it->second.state != LoadState::Unknown) return;
    auto& e = entries_[std::string(uri)];
    e.state = LoadState::Loading;
    queue_.emplace_back(uri);
  }
  work_cv_.notify_one();
}

// A ready hit moves the URI to the front of the LRU list, so trimming drops it last. Loading and
// Failed entries answer none without being queued again.
std::optional<paint::Image> ImageStore::get(std::string_view uri) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(uri);
    if (it != entries_.end()) {
      Entry& e = it->second;
      if (e.state == LoadState::Ready) {
        lru_.splice(lru_.begin(), lru_, e.lru);
        return e.image;
      }
      if (e.state != LoadState::Unknown) return std::nullopt;
    }
  }
  // request is called only after the lock is released, because it takes the same non-recursive
  // mutex.
  request(uri);
  return std::nullopt;
}

LoadState ImageStore::state(std::string_view uri) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(uri);
  return it == entries_.end() ? LoadState::Unknown : it->second.state;
}

std::optional<std::string> ImageStore::error(std::string_view uri) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(uri);
  if (it == entries_.end() || it->second.state != LoadState::Failed) return std::nullopt;
  return it->second.error;
}

// busy_ counts URIs taken off the queue but not yet finished, so a decode in progress keeps the
// store busy even when the queue is empty.
bool ImageStore::is_idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && busy_ == 0;
}

bool ImageStore::block_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // finish notifies idle_cv_ after each load, which makes the predicate be checked again. The
  // result is false when the limit passes with work still left.
  return idle_cv_.wait_for(lock, limit, [this] { return queue_.empty() && busy_ == 0; });
}

void ImageStore::evict(std::string_view uri) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(uri);
  // A Loading entry is kept so the worker's finish still finds it. A failed entry has no LRU node,
  // so only its map entry is erased.
  if (it == entries_.end() || it->second.state == LoadState::Loading) return;
  if (it->second.in_lru) {
    bytes_ -= it->second.image.byte_size();
    lru_.erase(it->second.lru);
  }
  entries_.erase(it);
}

std::size_t ImageStore::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void ImageStore::worker_loop() {
  // SDL keeps per-thread error text for threads it did not create; free it when we leave.
  struct TlsCleanup {
    ~TlsCleanup() { SDL_TLSCleanup(); }
  } tls_cleanup;
  for (;;) {
    std::string uri;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Any work still queued is dropped; the destructor has already cleared the queue.
      if (stopping_) return;
      uri = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    // A store built without a resolver fails every load with this text.
    std::expected<paint::Image, std::string> result = std::unexpected(std::string("no resolver"));
    if (resolver_) {
      auto bytes = resolver_(uri);
      if (!bytes)
        result = std::unexpected(bytes.error());
      else
        result = decode_image(*bytes, limits_.max_dimension);
    }
    // finish runs before the UI is woken, so the repaint finds the image already Ready.
    finish(uri, std::move(result));
    host::wake_ui();  // the window repaints with the new image
  }
}

void ImageStore::finish(const std::string& uri, std::expected<paint::Image, std::string> result) {
  {
    std::lock_guard lock(mutex_);
    --busy_;
    // A result whose URI is no longer in entries_ is discarded, but busy_ is still decremented.
    auto it = entries_.find(uri);
    if (it != entries_.end()) {
      Entry& e = it->second;
      if (result) {
        e.state = LoadState::Ready;
        e.image = std::move(*result);
        // The new image goes to the front of the LRU list before trimming, so it survives even
        // when it alone exceeds the budget.
        lru_.push_front(uri);
        e.lru = lru_.begin();
        e.in_lru = true;
        bytes_ += e.image.byte_size();
        trim_locked();
      } else {
        e.state = LoadState::Failed;
        e.error = std::move(result.error());
      }
    }
  }
  idle_cv_.notify_all();
}

// The caller must hold mutex_. Images are dropped from the oldest end: with a 256 MiB budget and
// three 100 MiB images, adding the third (300 MiB) drops the first, which leaves 200 MiB.
void ImageStore::trim_locked() {
  // The most recent image always stays, even when it alone exceeds the budget.
  while (lru_.size() > 1 && (bytes_ > limits_.max_bytes || lru_.size() > limits_.max_entries)) {
    auto it = entries_.find(lru_.back());
    lru_.pop_back();
    if (it == entries_.end()) continue;
    bytes_ -= it->second.image.byte_size();
    entries_.erase(it);  // a later get loads it again
  }
}

// The scale is the larger ratio, so the scaled image fills both sides. Example: a 400x200 image
// for a 100x100 rect gives scale max(0.25, 0.5) = 0.5, a 200x200 window, and the result {100, 0,
// 300, 200}. A non-positive or NaN size gives the whole image.
Rect cover_source_rect(double w, double h, const Rect& rect) {
  double rw = rect.width(), rh = rect.height();
  if (!(w > 0) || !(h > 0) || !(rw > 0) || !(rh > 0)) return {0, 0, w, h};
  double scale = std::max(rw / w, rh / h);
  double sw = rw / scale, sh = rh / scale;
  double x = (w - sw) / 2, y = (h - sh) / 2;
  return {x, y, x + sw, y + sh};
}

void paint_image_cover(paint::Scene& scene, const Affine& t, const paint::Image& image,
                       const Rect& rect, double radius, float opacity) {
  // An invalid image or an empty rect paints nothing; otherwise the draw sits between the clip
  // push and its pop, so overflow past the rounded rect is cut off.
  if (!image.is_valid() || rect.is_empty()) return;
  Rect src = cover_source_rect(image.width(), image.height(), rect);
  scene.push_clip_rounded(t, rect, radius);
  scene.draw_image_part(t, image, src, rect, opacity);
  scene.pop_layer();
}

void paint_image_cover(paint::Painter& painter, const paint::Image& image, const Rect& rect,
                       double radius, float opacity) {
  paint_image_cover(painter.scene(), painter.transform(), image, rect, radius, opacity);
}

}  // namespace vesk_ui::image_store
