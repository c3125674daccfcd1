#include "vesk_ui/host/loop.hpp"

#include <SDL.h>
#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "host_events.hpp"
#include "scene_access.hpp"
#include "vesk_ui/host/ports.hpp"
#include "vesk_ui/host/wake.hpp"

namespace vesk_ui::host {

namespace {
std::atomic<std::uint32_t> wake_event_type{0};

// Drivers without a native event wait (dummy, offscreen) make SDL_WaitEvent poll every
// millisecond. There the loop sleeps on a condition variable that an event watch signals
// whenever an event is queued, from any thread.
struct EventWaker {
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;
  static int on_event(void* self, SDL_Event* e) {
    // SDL queues a sentinel on every poll; it is not news.
    if (e->type == SDL_POLLSENTINEL) return 0;
    auto* w = static_cast<EventWaker*>(self);
    {
      std::lock_guard lock(w->mutex);
      w->pending = true;
    }
    w->cv.notify_one();
    return 0;
  }
  // Also wakes now and then: SDL turns SIGINT and SIGTERM into a quit event only when the
  // queue is pumped.
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::milliseconds(250), [this] { return pending; });
    pending = false;
  }
};

struct SdlWindow {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int tex_w = 0, tex_h = 0;
  ~SdlWindow() {
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
  }
};

// Replays `scene` into the window's texture and presents it.
bool present(SdlWindow& w, const paint::Scene& scene, double device_scale, const Color& bg) {
  int pw = 0, ph = 0;
  SDL_GetRendererOutputSize(w.renderer, &pw, &ph);
  if (pw <= 0 || ph <= 0) return true;
  if (!w.texture || pw != w.tex_w || ph != w.tex_h) {
    if (w.texture) SDL_DestroyTexture(w.texture);
    w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  pw, ph);
    if (!w.texture) return false;
    w.tex_w = pw, w.tex_h = ph;
  }
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(w.texture, nullptr, &pixels, &pitch) != 0) return false;
  cairo_surface_t* surf = cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels),
                                                              CAIRO_FORMAT_ARGB32, pw, ph, pitch);
  bool ok = paint::detail::replay(scene, surf, device_scale, bg);
  cairo_surface_destroy(surf);
  SDL_UnlockTexture(w.texture);
  SDL_RenderClear(w.renderer);
  SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
  SDL_RenderPresent(w.renderer);
  return ok;
}
}  // namespace

void wake_ui() {
  std::uint32_t type = wake_event_type.load(std::memory_order_acquire);
  if (type == 0) return;
  SDL_Event e{};
  e.type = type;
  SDL_PushEvent(&e);
}

std::expected<paint::Scene, widget::layout::LayoutError> run_turn(widget::Widget& widget,
                                                                  state::State& state, Size logical,
                                                                  const TurnInputs& in,
                                                                  double device_scale) {
  widget.sync(state);
  widget::layout::LayoutTree tree;
  auto root = widget.build_layout(tree);
  if (!root) return std::unexpected(root.error());
  bound_dispatch::BoundNodeMap map;
  if (auto r = map.rebuild(tree, *root); !r) return std::unexpected(r.error());
  if (auto r = widget::layout::compute_widget_layout(tree, *root, map,
                                                     Rect{0, 0, logical.width, logical.height});
      !r)
    return std::unexpected(r.error());
  widget.apply_layout(tree, *root, 0, 0);
  paint::Scene scene(logical.width, logical.height, device_scale);
  {
    paint::Painter painter(scene);
    widget::PaintCtx ctx{painter, in.theme, in.text};
    widget.draw_with_presence(ctx, state, in.presence, in.permissions);
  }
  return scene;
}

std::expected<void, std::string> run_window(widget::Widget& widget, state::State& state,
                                            const LoopOptions& options) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return std::unexpected(std::string("cannot start the video system: ") + SDL_GetError());
  struct Quit {
    ~Quit() { SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS); }
  } quit;

  const float scale = std::isfinite(options.scale) && options.scale > 0 ? options.scale : 1.0f;
  SdlWindow w;
  w.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              std::max(1, int(std::lround(options.width * scale))),
                              std::max(1, int(std::lround(options.height * scale))),
                              SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!w.window) return std::unexpected(std::string("cannot open the window: ") + SDL_GetError());
  // Frames are painted on the CPU, so presenting is one blit: SDL's software renderer does it
  // without loading a GL driver (under Xvfb that would be llvmpipe, slow to start). The
  // SDL_RENDER_DRIVER variable still chooses another.
  const char* wanted = std::getenv("SDL_RENDER_DRIVER");
  w.renderer = SDL_CreateRenderer(w.window, -1, wanted && *wanted ? 0 : SDL_RENDERER_SOFTWARE);
  if (!w.renderer) w.renderer = SDL_CreateRenderer(w.window, -1, 0);
  if (!w.renderer)
    return std::unexpected(std::string("cannot create a renderer: ") + SDL_GetError());

  std::uint32_t wake = SDL_RegisterEvents(1);
  if (wake != std::uint32_t(-1)) wake_event_type.store(wake, std::memory_order_release);
  struct Unwake {
    ~Unwake() { wake_event_type.store(0, std::memory_order_release); }
  } unwake;
  SDL_StartTextInput();
  ClipboardScope clipboard;

  const char* driver = SDL_GetCurrentVideoDriver();
  const bool native_wait =
      driver && std::string_view(driver) != "dummy" && std::string_view(driver) != "offscreen";
  EventWaker waker;
  SDL_AddEventWatch(&EventWaker::on_event, &waker);
  struct Unwatch {
    EventWaker* w;
    ~Unwatch() { SDL_DelEventWatch(&EventWaker::on_event, w); }
  } unwatch{&waker};

  // Views paint in logical pixels and the renderer scales the whole scene to device pixels, so
  // the theme the views see keeps its factor of 1; only pointer positions arrive in window
  // pixels, with `scale` to convert them.
  theme::Theme theme = options.theme;
  text_render::TextRenderer text;
  text.set_text_scale(theme.text_scale);
  presence::PresenceCtx presence = presence::PresenceCtx::empty();
  permissions::PermissionContext perms = permissions::PermissionContext::permissive();

  std::uint64_t frames = 0;
  bool need_frame = true;
  bool running = true;
  while (running) {
    SDL_Event e;
    bool have = false;
    if (need_frame) {
      have = SDL_PollEvent(&e) != 0;
    } else {
      // Sleep until something happens; the widget asked for nothing.
      if (native_wait) {
        have = SDL_WaitEvent(&e) != 0;
      } else {
        have = SDL_PollEvent(&e) != 0;
        if (!have) {
          waker.wait();
          have = SDL_PollEvent(&e) != 0;
        }
      }
    }
    // Window pixels per SDL window coordinate (differs only on HiDPI-aware back ends).
    int ww = 1, wh = 1, pw = 1, ph = 1;
    SDL_GetWindowSize(w.window, &ww, &wh);
    SDL_GetRendererOutputSize(w.renderer, &pw, &ph);
    double pixel_ratio = ww > 0 ? double(pw) / ww : 1.0;
    while (have) {
      if (e.type == SDL_QUIT ||
          (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
        running = false;
      } else if (e.type == SDL_WINDOWEVENT) {
        need_frame = true;  // resized, exposed, shown
      } else if (wake != std::uint32_t(-1) && e.type == wake) {
        need_frame = true;
      }
      if (auto ev = translate_event(e, pixel_ratio)) {
        bool handled = false;
        widget.handle_event(ev->first, ev->second, state, handled, scale);
        if (handled) need_frame = true;
      }
      have = SDL_PollEvent(&e) != 0;
    }
    if (options.after_turn) options.after_turn();
    if (!running) break;
    if (!need_frame) continue;

    auto frame_start = std::chrono::steady_clock::now();
    Size logical{pw / double(scale), ph / double(scale)};
    window_host_ports().deliver(widget, state);
    auto scene = run_turn(widget, state, logical, TurnInputs{theme, text, presence, perms}, scale);
    if (!scene) return std::unexpected("layout failed: " + scene.error().to_string());
    window_host_ports().collect(widget);
    present(w, *scene, scale, theme.window_background);
    ++frames;
    if (options.after_turn) options.after_turn();
    if (options.on_presented) options.on_presented(frames);
    if (options.exit_after_frames && frames >= *options.exit_after_frames) break;

    need_frame = widget.take_refresh_request();
    if (widget.needs_animation_frame()) {
      need_frame = true;
      // Pace animation at about 60 frames a second.
      auto spent = std::chrono::steady_clock::now() - frame_start;
      auto wait = std::chrono::milliseconds(16) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(spent);
      if (wait.count() > 0) {
        SDL_Event pending;
        if (SDL_WaitEventTimeout(&pending, int(wait.count()))) SDL_PushEvent(&pending);
      }
    }
  }
  SDL_StopTextInput();
  return {};
}

}  // namespace vesk_ui::host
