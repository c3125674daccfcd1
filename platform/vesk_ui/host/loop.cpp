#include "vesk_ui/host/loop.hpp"

#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vesk_ui/host/desktop_pointer.hpp"
#include "vesk_ui/host/events.hpp"
#include "vesk_ui/paint/scene_access.hpp"
#include "vesk_ui/floating_surface/floating_call_host.hpp"
#include "vesk_ui/host/ports.hpp"
#include "vesk_ui/host/wake.hpp"
#include "vesk_ui/host/window_place.hpp"

namespace vesk_ui::host {

namespace {
// Registered event types: the first wakes for a turn and frame, the one after it for a pump, the
// third only nudges the loop (to serve the accessibility bridge).
std::atomic<std::uint32_t> wake_event_type{0};
// A pump wake already queued: more wakes before the UI thread takes it add nothing.
std::atomic<bool> pump_queued{false};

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
  void wait(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::min(at_most, std::chrono::milliseconds(250)),
                [this] { return pending; });
    pending = false;
  }
};

struct SdlWindow {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int tex_w = 0, tex_h = 0;
  SdlWindow() = default;
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(SdlWindow&& o) noexcept {
    if (this != &o) {
      release();
      window = std::exchange(o.window, nullptr);
      renderer = std::exchange(o.renderer, nullptr);
      texture = std::exchange(o.texture, nullptr);
      tex_w = o.tex_w, tex_h = o.tex_h;
    }
    return *this;
  }
  ~SdlWindow() { release(); }
  void release() {
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    texture = nullptr, renderer = nullptr, window = nullptr;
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
  // Over an opaque background every pixel of the frame is opaque: it is copied, not blended,
  // and covers all that was there.
  const bool opaque = bg.a >= 1;
  SDL_SetTextureBlendMode(w.texture, opaque ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
  if (!opaque) SDL_RenderClear(w.renderer);
  SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
  SDL_RenderPresent(w.renderer);
  return ok;
}
// The floating call surface in a desktop window of its own. Its area is in the app's logical
// pixels relative to the main window, so the app paints and hit-tests it in the same space as the
// main window; the host keeps the window over that area and reports where the user put it.
class SurfaceWindow {
 public:
  SurfaceWindow(SDL_Window* main, double scale) : main_(main), scale_(scale) {}

  bool is_open() const { return window_.window != nullptr; }
  std::uint32_t id() const { return window_.window ? SDL_GetWindowID(window_.window) : 0; }

  // Opens the window a request asks for; false when SDL refuses.
  bool open(const floating_surface::PendingSurfaceRequest& pending,
            floating_surface::FloatingCallHost& host) {
    close();
    const auto& r = pending.request;
    key_ = r.window_key;
    area_ = r.drag_rect.inset(kGrabMargin);
    offset_ = {r.surface_rect.x0 - area_.x0, r.surface_rect.y0 - area_.y0};
    surface_size_ = r.size;
    const SDL_Point at = desktop_of(area_);
    Uint32 flags = SDL_WINDOW_SHOWN;
    if (r.keep_above) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    window_.window = SDL_CreateWindow(r.title.c_str(), at.x, at.y, device(area_.width()),
                                      device(area_.height()), flags);
    placed_ = at;
    if (!window_.window) return false;
    window_.renderer = SDL_CreateRenderer(window_.window, -1, SDL_RENDERER_SOFTWARE);
    if (!window_.renderer) window_.renderer = SDL_CreateRenderer(window_.window, -1, 0);
    if (!window_.renderer) {
      close();
      return false;
    }
    // Opened by a drag that is still going on: the window follows the pointer from here.
    following_ = left_button_held();
    last_pointer_.reset();
    report_geometry(host);
    host.handle_surface_message({floating_surface::surface_message::WindowRect{
        key_, area_.x0 + offset_.x, area_.y0 + offset_.y, surface_size_.width,
        surface_size_.height}});
    return true;
  }

  void close() {
    // The keyboard focus goes back to the main window, as from a closed dialog: without it SDL
    // would capture no window's pointer on the next press there, and a drag could not leave it.
    if (window_.window && SDL_GetKeyboardFocus() == window_.window)
      SDL_SetWindowInputFocus(main_);
    window_ = SdlWindow{};
    key_.clear();
    following_ = false;
  }
  // The user closed the window: the surface goes back to the app.
  void closed_by_user(floating_surface::FloatingCallHost& host) {
    host.handle_surface_message({floating_surface::surface_message::WindowClosed{key_}});
    close();
  }

  // After every turn: follows what the app wants (or closes when it wants nothing), paints the
  // surface into the window, and hands the surface back once it was dropped over the app.
  // True when the app needs another frame.
  bool after_turn(floating_surface::FloatingCallHost& host, const theme::Theme& theme,
                  const text_render::TextRenderer& text, const Rect& app_area) {
    if (!is_open()) return false;
    const auto wanted = host.detached_windows();
    auto it = std::find_if(wanted.begin(), wanted.end(),
                           [&](const auto& w) { return w.window_key == key_; });
    if (it == wanted.end()) {
      close();
      return true;
    }
    const Rect area = it->hit_rect.inset(kGrabMargin);
    offset_ = {it->surface_rect.x0 - area.x0, it->surface_rect.y0 - area.y0};
    surface_size_ = {it->surface_rect.width(), it->surface_rect.height()};
    if (area != area_) {
      const bool resized = area.width() != area_.width() || area.height() != area_.height();
      area_ = area;
      placed_ = desktop_of(area_);
      SDL_SetWindowPosition(window_.window, placed_.x, placed_.y);
      if (resized)
        SDL_SetWindowSize(window_.window, device(area_.width()), device(area_.height()));
    }
    // Dropped well inside the app window (its centre past a margin, so that a surface just
    // dragged out and let go at the edge stays out): it goes back in.
    if (!following_ && !left_button_held() &&
        app_area.inset(kReturnMargin).contains(it->surface_rect.center())) {
      host.handle_surface_message({floating_surface::surface_message::ReattachRequested{key_}});
      close();
      return true;
    }
    paint::Scene scene(area_.width(), area_.height(), scale_);
    {
      paint::Painter painter(scene, Affine::translate(-area_.x0, -area_.y0));
      widget::PaintCtx ctx{painter, theme, text};
      host.paint_floating_call(ctx);
    }
    present(window_, scene, scale_, theme.window_background);
    return following_;
  }

  // A press on the window starts a drag or a click that the host follows to its release.
  void pressed() {
    following_ = left_button_held();
    last_pointer_.reset();
  }
  bool following() const { return following_; }

  // While a drag of the surface goes on, the pointer's events cannot be trusted: the new window
  // takes the keyboard focus and SDL moves the pointer capture after it, reporting the moves in
  // between clamped to the old window's edge, and the window moves under the pointer. So the
  // host reads the pointer itself and hands the app the moves and, at the end, the release, in
  // the main window's pixels; the pointer events SDL reports meanwhile are dropped.
  void follow_pointer(widget::Widget& widget, state::State& state, double scale) {
    if (!following_) return;
    const Point at = pointer_in_main();
    const bool held = left_button_held();
    bool handled = false;
    if (!last_pointer_ || *last_pointer_ != at) {
      widget.handle_event(widget::Event{widget::PointerMove{at.x, at.y}}, 0, state, handled,
                          scale);
      last_pointer_ = at;
    }
    if (!held) release(widget, state, scale);
  }
  // The button went up (it may be down again by the time the host looks): the drag ends where
  // the pointer was last followed.
  void release(widget::Widget& widget, state::State& state, double scale) {
    if (!following_) return;
    following_ = false;
    const Point at = last_pointer_.value_or(pointer_in_main());
    bool handled = false;
    widget.handle_event(
        widget::Event{widget::PointerButton{widget::MouseButton::Primary, false, at.x, at.y, 1}},
        0, state, handled, scale);
  }

  // An event of this window in the main window's pixels: where the window is, plus where in it.
  Point main_of_window(Point in_window, double pixel_ratio) const {
    int mx = 0, my = 0, wx = 0, wy = 0;
    SDL_GetWindowPosition(main_, &mx, &my);
    SDL_GetWindowPosition(window_.window, &wx, &wy);
    return {in_window.x + (wx - mx) * pixel_ratio, in_window.y + (wy - my) * pixel_ratio};
  }

  // The window moved on the desktop (a window manager, or our own move): the surface is where
  // the window is now.
  void moved(floating_surface::FloatingCallHost& host) {
    // Our own moves come back as events, some of them late; only a move made by someone else
    // (a window manager) is news.
    if (following_) return;
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(window_.window, &wx, &wy);
    if (wx == placed_.x && wy == placed_.y) return;
    placed_ = {wx, wy};
    const Rect area = app_area_of_window();
    if (std::abs(area.x0 - area_.x0) < 1 && std::abs(area.y0 - area_.y0) < 1) return;
    area_ = area;
    report_geometry(host);
  }

  // The pointer in the main window's pixels (positions of this window's events are relative to
  // a window that moves under them, so the desktop position is taken instead).
  Point pointer_in_main() const {
    const Point at = desktop_pointer(main_).at;
    int mx = 0, my = 0;
    SDL_GetWindowPosition(main_, &mx, &my);
    return {at.x - mx, at.y - my};
  }

 private:
  static constexpr double kGrabMargin = 8;
  // How far inside the app window the surface's centre must be let go for it to go back in.
  static constexpr double kReturnMargin = 32;

  bool left_button_held() const { return desktop_pointer(main_).primary_down; }

  int device(double logical) const { return std::max(1, int(std::lround(logical * scale_))); }
  SDL_Point desktop_of(const Rect& area) const {
    int mx = 0, my = 0;
    SDL_GetWindowPosition(main_, &mx, &my);
    return {mx + int(std::lround(area.x0 * scale_)), my + int(std::lround(area.y0 * scale_))};
  }
  Rect app_area_of_window() const {
    int mx = 0, my = 0, wx = 0, wy = 0;
    SDL_GetWindowPosition(main_, &mx, &my);
    SDL_GetWindowPosition(window_.window, &wx, &wy);
    return Rect::from_xywh((wx - mx) / scale_, (wy - my) / scale_, area_.width(), area_.height());
  }
  void report_geometry(floating_surface::FloatingCallHost& host) {
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(window_.window, &wx, &wy);
    host.handle_surface_message({floating_surface::surface_message::WindowGeometry{
        key_, area_.x0 + offset_.x, area_.y0 + offset_.y, surface_size_.width, surface_size_.height,
        Point{double(wx), double(wy)}, true}});
  }

  SDL_Window* main_;
  double scale_;
  SdlWindow window_;
  std::string key_;
  Rect area_;
  Point offset_;
  Size surface_size_;
  SDL_Point placed_{0, 0};  // where we last put the window on the desktop
  bool following_ = false;
  std::optional<Point> last_pointer_;
};

// The window an event belongs to; 0 for events of no window.
std::uint32_t window_of(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      return e.window.windowID;
    case SDL_MOUSEMOTION:
      return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return e.button.windowID;
    case SDL_MOUSEWHEEL:
      return e.wheel.windowID;
    default:
      return 0;
  }
}

// Moves a pointer event of the call's window into the main window's pixels.
void place_pointer(widget::Event& ev, const SurfaceWindow& surface, double pixel_ratio) {
  auto place = [&](double& x, double& y) {
    const Point at = surface.main_of_window({x, y}, pixel_ratio);
    x = at.x, y = at.y;
  };
  if (auto* m = std::get_if<widget::PointerMove>(&ev)) {
    place(m->x, m->y);
  } else if (auto* b = std::get_if<widget::PointerButton>(&ev)) {
    place(b->x, b->y);
  } else if (auto* w = std::get_if<widget::Wheel>(&ev)) {
    place(w->x, w->y);
  }
}

host::WindowPlacement placement_of(SDL_Window* window, int pw, int ph, double scale) {
  host::WindowPlacement p;
  SDL_GetWindowPosition(window, &p.x, &p.y);
  p.width = pw, p.height = ph;
  p.scale = scale;
  p.active = (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
  return p;
}

}  // namespace

void wake_ui() {
  std::uint32_t type = wake_event_type.load(std::memory_order_acquire);
  if (type == 0) return;
  SDL_Event e{};
  e.type = type;
  SDL_PushEvent(&e);
}

void wake_pump() {
  std::uint32_t type = wake_event_type.load(std::memory_order_acquire);
  if (type == 0 || pump_queued.exchange(true, std::memory_order_acq_rel)) return;
  SDL_Event e{};
  e.type = type + 1;
  if (SDL_PushEvent(&e) != 1) pump_queued.store(false, std::memory_order_release);
}

void nudge_ui() {
  std::uint32_t type = wake_event_type.load(std::memory_order_acquire);
  if (type == 0) return;
  SDL_Event e{};
  e.type = type + 2;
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
    if (auto* floating = widget.floating_call_host(); floating && in.paint_floating_call)
      floating->paint_floating_call(ctx);
    if (in.overlay) in.overlay->paint(ctx, logical);
  }
  return scene;
}

std::expected<void, std::string> run_window(widget::Widget& widget, state::State& state,
                                            const LoopOptions& options) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // A click that gives a window the focus is a click too: otherwise SDL drops a press that it
  // reads within a few milliseconds of the focus change (a busy turn, or the call window
  // taking the focus as it opens).
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  leave_out_unreachable_wayland();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return std::unexpected(std::string("cannot start the video system: ") + SDL_GetError());
  struct Quit {
    ~Quit() { SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS); }
  } quit;

  const float scale = std::isfinite(options.scale) && options.scale > 0 ? options.scale : 1.0f;
  SdlWindow w;
  // The default size is logical: at a high scale on a small screen it is cut to what the screen
  // can show, rather than opened with its edges off the screen.
  SDL_Rect usable{0, 0, 0, 0};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) usable = SDL_Rect{0, 0, 0, 0};
  const WindowPlace place = first_window_place(
      options.width, options.height, scale,
      Rect::from_xywh(usable.x, usable.y, usable.w, usable.h));
  w.window = SDL_CreateWindow(options.title.c_str(), place.x.value_or(SDL_WINDOWPOS_CENTERED),
                              place.y.value_or(SDL_WINDOWPOS_CENTERED), place.width, place.height,
                              SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!w.window) return std::unexpected(std::string("cannot open the window: ") + SDL_GetError());
  // Frames are painted on the CPU, so presenting is one blit: SDL's software renderer does it
  // without loading a GL driver (under Xvfb that would be llvmpipe, slow to start). The
  // SDL_RENDER_DRIVER variable still chooses another.
  const char* wanted = std::getenv("SDL_RENDER_DRIVER");
  // SDL would otherwise put the software renderer's window surface on a GL texture of its own,
  // which costs a GL upload and draw on every present (under Xvfb, on llvmpipe's threads); the
  // window system's own image is the one blit meant here. A setting in the environment wins.
  if (!(wanted && *wanted))
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_NORMAL);
  w.renderer = SDL_CreateRenderer(w.window, -1, wanted && *wanted ? 0 : SDL_RENDERER_SOFTWARE);
  if (!w.renderer) w.renderer = SDL_CreateRenderer(w.window, -1, 0);
  if (!w.renderer)
    return std::unexpected(std::string("cannot create a renderer: ") + SDL_GetError());

  std::uint32_t wake = SDL_RegisterEvents(3);
  const std::uint32_t pump_wake = wake == std::uint32_t(-1) ? wake : wake + 1;
  pump_queued.store(false, std::memory_order_release);
  if (wake != std::uint32_t(-1)) wake_event_type.store(wake, std::memory_order_release);
  struct Unwake {
    ~Unwake() { wake_event_type.store(0, std::memory_order_release); }
  } unwake;
  host::AccessibilityBridge* const a11y = options.accessibility;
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

  auto* floating = widget.floating_call_host();
  SurfaceWindow surface(w.window, scale);

  std::uint64_t frames = 0;
  bool need_frame = true;
  bool pump_due = false;
  bool running = true;
  using Clock = std::chrono::steady_clock;
  // When the widget's paced pump is next due; never while it names no pace.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point next_pump = kNever;
  while (running) {
    if (a11y && a11y->serve(widget, state)) need_frame = true;
    const auto pace = widget.pump_interval();
    if (!pace)
      next_pump = kNever;
    else if (next_pump == kNever)
      next_pump = Clock::now() + *pace;
    SDL_Event e;
    bool have = false;
    if (need_frame) {
      have = SDL_PollEvent(&e) != 0;
    } else {
      if (a11y) a11y->before_sleep();
      // Sleep until something happens or the paced pump is due; the widget asked for nothing
      // else. The loop keeps the pace itself: a thread waking it would cost a trip through the
      // window system each time.
      std::optional<std::chrono::milliseconds> until_pump;
      if (next_pump != kNever)
        until_pump =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(next_pump - Clock::now()),
                     std::chrono::milliseconds(0));
      if (native_wait) {
        have = until_pump ? SDL_WaitEventTimeout(&e, int(until_pump->count())) != 0
                          : SDL_WaitEvent(&e) != 0;
      } else {
        have = SDL_PollEvent(&e) != 0;
        if (!have) {
          waker.wait(until_pump.value_or(std::chrono::milliseconds(250)));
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
      const bool on_surface =
          surface.is_open() && window_of(e) != 0 && window_of(e) == surface.id();
      if (on_surface && e.type == SDL_WINDOWEVENT) {
        if (e.window.event == SDL_WINDOWEVENT_CLOSE && floating) surface.closed_by_user(*floating);
        if (e.window.event == SDL_WINDOWEVENT_MOVED && floating) surface.moved(*floating);
        need_frame = true;
      } else if (e.type == SDL_QUIT ||
                 (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
        running = false;
      } else if (e.type == SDL_WINDOWEVENT) {
        need_frame = true;  // resized, exposed, shown
      } else if (wake != std::uint32_t(-1) && e.type == wake) {
        need_frame = true;
      } else if (pump_wake != std::uint32_t(-1) && e.type == pump_wake) {
        pump_queued.store(false, std::memory_order_release);
        pump_due = true;
      }
      const bool pointer_event = e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN ||
                                 e.type == SDL_MOUSEBUTTONUP;
      if (surface.following() && pointer_event) {
        if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT)
          surface.release(widget, state, scale);
        have = SDL_PollEvent(&e) != 0;
        continue;
      }
      if (on_surface && e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT)
        surface.pressed();
      if (auto ev = translate_event(e, pixel_ratio)) {
        if (on_surface) place_pointer(ev->first, surface, pixel_ratio);
        bool handled = false;
        if (options.overlay && !on_surface &&
            options.overlay->handle_event(ev->first, ev->second, widget, state, scale))
          handled = true;
        else
          widget.handle_event(ev->first, ev->second, state, handled, scale);
        if (handled) need_frame = true;
      }
      have = SDL_PollEvent(&e) != 0;
    }
    if (surface.following()) {
      surface.follow_pointer(widget, state, scale);
      need_frame = true;
    }
    if (next_pump != kNever && Clock::now() >= next_pump) {
      pump_due = true;
      next_pump = Clock::now() + *pace;
    }
    // A pump alone paints nothing unless the widget says the window changed; a frame that is due
    // anyway pumps in its own sync.
    if (pump_due && !need_frame && running) need_frame = widget.pump(state);
    pump_due = false;
    if (options.after_turn) options.after_turn();
    if (!running) break;
    if (options.between_turns && options.between_turns()) need_frame = true;
    if (!need_frame) continue;

    auto frame_start = std::chrono::steady_clock::now();
    Size logical{pw / double(scale), ph / double(scale)};
    window_host_ports().deliver(widget, state);
    if (options.overlay) options.overlay->before_turn(widget, state);
    TurnInputs inputs{theme, text, presence, perms};
    inputs.paint_floating_call = !surface.is_open();
    inputs.overlay = options.overlay;
    auto scene = run_turn(widget, state, logical, inputs, scale);
    if (!scene) return std::unexpected("layout failed: " + scene.error().to_string());
    window_host_ports().collect(widget);
    present(w, *scene, scale, theme.window_background);
    if (options.overlay && options.overlay->take_raise_request()) SDL_RaiseWindow(w.window);
    bool surface_changed = false;
    if (floating) {
      if (auto request = floating->take_surface_request()) {
        surface.open(*request, *floating);
        surface_changed = true;
      }
      surface_changed =
          surface.after_turn(*floating, theme, text, Rect{0, 0, logical.width, logical.height}) ||
          surface_changed;
    }
    if (a11y) a11y->publish(widget, options.overlay, placement_of(w.window, pw, ph, scale));
    ++frames;
    if (options.after_turn) options.after_turn();
    if (options.on_presented) options.on_presented(frames);
    if (options.exit_after_frames && frames >= *options.exit_after_frames) break;

    need_frame = widget.take_refresh_request() || surface_changed;
    if (widget.needs_animation_frame() || surface.following()) {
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
