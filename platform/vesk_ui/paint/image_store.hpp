// Images by URI: bytes come from a resolver the app supplies, decoding (PNG, JPEG, WebP, GIF)
// runs on worker threads, painting takes what is ready. Decoded images live in a bounded cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/image.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/paint/scene.hpp"

namespace vesk_ui::image_store {

// Answers the bytes of an URI, or an error text. Runs on a worker thread: it must not touch UI
// state.
using Resolver =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::string_view uri)>;

enum class LoadState : std::uint8_t { Unknown, Loading, Ready, Failed };

struct Limits {
  std::size_t max_bytes = 256u << 20;  // decoded pixels kept in the cache
  std::size_t max_entries = 512;
  std::uint32_t max_dimension = 16384;  // larger images are refused, not decoded
  unsigned workers = 2;
};

class ImageStore {
 public:
  explicit ImageStore(Resolver resolver, Limits limits = {});
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // Starts loading `uri` unless it is loaded, loading or failed.
  void request(std::string_view uri);
  // The decoded image when ready; otherwise starts the request and answers none.
  std::optional<paint::Image> get(std::string_view uri);
  LoadState state(std::string_view uri) const;
  // The error text of a failed load.
  std::optional<std::string> error(std::string_view uri) const;
  // True when no request is queued or decoding.
  bool is_idle() const;
  // Waits until idle or until `limit` passed; true when idle.
  bool block_until_idle(std::chrono::milliseconds limit);
  // Forgets a failed or loaded image so the next request loads it again.
  void evict(std::string_view uri);
  std::size_t cached_bytes() const;

 private:
  struct Entry {
    LoadState state = LoadState::Unknown;
    paint::Image image;
    std::string error;
    std::list<std::string>::iterator lru;
    bool in_lru = false;
  };
  void worker_loop();
  void finish(const std::string& uri, std::expected<paint::Image, std::string> result);
  void trim_locked();

  Resolver resolver_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  std::size_t busy_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> lru_;  // most recently used first; ready entries only
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Decodes image bytes (PNG, JPEG, WebP, GIF first frame) into premultiplied ARGB32.
std::expected<paint::Image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t max_dimension = 16384);

// Paints `image` so it covers `rect` (scaled to fill, centred, the overflow cut off), inside a
// rounded clip of `radius`.
void paint_image_cover(paint::Scene& scene, const Affine& t, const paint::Image& image,
                       const Rect& rect, double radius, float opacity = 1.0f);

void paint_image_cover(paint::Painter& painter, const paint::Image& image, const Rect& rect,
                       double radius, float opacity = 1.0f);

// The part of an image of size `w` x `h` that covers a `rect` of the given aspect, centred.
Rect cover_source_rect(double w, double h, const Rect& rect);

}  // namespace vesk_ui::image_store
