/*
 * Decides whether the call's surface floats in its own desktop window or its compact panel is
 * painted inside the app, builds the request for that desktop window, advances the
 * participants-list transition each frame, and answers the floating-surface host's messages.
 * request_detached_call_window only stores a pending request, which ChatApp::take_surface_request
 * hands out once. detached_windows, window_key and handle_surface_message all identify the surface
 * by call_window_key, so a message for another channel's key is ignored. advance_call_frame must
 * run before painting: it sets view_transition.value, which call_dock_height reads when sizing the
 * attached chrome.
 */
#include "app/call/floating_call.hpp"

#include <cmath>
#include <utility>

#include "app/call/call_geometry.hpp"
#include "app/call/call_layout.hpp"
#include "app/chat_app.hpp"
#include "app/frame.hpp"
#include "app/turn/startup.hpp"
#include "app/views/views.hpp"

namespace chat {

namespace fs = vesk_ui::floating_surface;
using vesk_ui::Rect;

namespace {

constexpr std::string_view kWindowKeyPrefix = "active-call:";
constexpr std::string_view kSurfaceIdPrefix = "chat-call:";
// Larger rosters keep the participants list closed.
constexpr std::size_t kLargeRoster = 13;
// The grab area is the panel's hit rectangle grown by this margin on each side; it serves both the
// detached-window request and the window reported by detached_windows.
constexpr double kGrabMargin = 8;
// The panel's chrome around the floating surface: left, top (the title band) and right.
constexpr double kChromeLeft = 12, kChromeTop = 40, kChromeRight = 12;
// Above this scale the panel would cover the conversation: the window shows none.
constexpr float kPanelMaxScale = 1.25f;

// Grows a rectangle by d on every side: {10, 20, 110, 70} grown by 8 becomes {2, 12, 118, 78}.
Rect grown(const Rect& r, double d) {
  return Rect{r.x0 - d, r.y0 - d, r.x1 + d, r.y1 + d};
}

}  // namespace

std::string call_window_key(const ChatApp& app) {
  return std::string(kWindowKeyPrefix) + app.call_channel;
}

bool floating_call_shown(const ChatApp& app) {
  const CallFlags& f = app.call_flags;
  return f.in_call && !f.expanded &&
         (!app.floating_placement.is_attached() || app.floating_placement.flag(2));
}

bool call_panel_in_window(const ChatApp& app, float scale_factor) {
  if (!app.call_flags.in_call || app.call_flags.expanded) return false;
  // The negated comparison also rejects a NaN scale factor, because every comparison with NaN is
  // false; a scale of exactly 1.25 still passes.
  if (!(scale_factor <= kPanelMaxScale)) return false;
  // While the surface floats, the panel is painted in the window only when placement flag 1 is
  // clear.
  return !floating_call_shown(app) || !app.floating_placement.flag(1);
}

std::optional<fs::DetachedWindowRequest> detached_call_window(const ChatApp& app,
                                                              const Rect& drag_rect,
                                                              const Rect& surface_rect) {
  // Out of a call there is no request, and request_detached_call_window leaves any pending request
  // as it was.
  if (!app.call_flags.in_call) return std::nullopt;
  fs::DetachedWindowRequest r;
  r.surface_id = std::string(kSurfaceIdPrefix) + app.call_channel;
  r.title = "Active call";
  r.application = std::string(kAppId);
  r.window_key = call_window_key(app);
  r.drag_rect = drag_rect;
  r.surface_rect = surface_rect;
  // The window takes the surface rectangle's size, not the size of the wider drag rectangle.
  r.size = {surface_rect.width(), surface_rect.height()};
  r.keep_above = true;
  return r;
}

void request_detached_call_window(ChatApp& app) {
  const Rect grab = grown(floating_call_hit_rect(app), kGrabMargin);
  auto request = detached_call_window(app, grab, floating_call_rect(app));
  if (!request) return;
  app.pending_surface_request = fs::PendingSurfaceRequest{std::move(*request), grab};
}

void advance_call_frame(ChatApp& app, const vesk_ui::theme::Theme& theme,
                        std::chrono::steady_clock::time_point now) {
  // The placement ticks even out of a call, so any placement animation keeps running after the
  // call ends.
  app.floating_placement.tick(now);
  ViewTransition& vt = app.view_transition;
  if (!app.call_flags.in_call) {
    // The transition is marked as not created, so the next call builds it directly at its open
    // state instead of animating from this call's state.
    if (!vt.fixed) vt.created = vt.running = false;  // the next call starts afresh
    return;
  }
  // A roster of 13 or more keeps the list closed even when participants_open is set.
  const bool open = app.call_flags.participants_open && call_roster(app).size() < kLargeRoster;
  if (vt.fixed) {
    vt.value = *vt.fixed;
    vt.running = false;
  } else {
    using vesk_ui::animation::animated::Transition;
    if (!vt.created) {
      // On the first frame of a call the transition starts at the target state with no animation.
      vt.transition = open ? Transition::open() : Transition::closed();
      vt.last_open = open;
      vt.created = true;
    } else if (open != vt.last_open) {
      // A non-finite or negative motion time gives a zero duration. For example, 0.2 s rounds to
      // 200 ms and 0.0004 s rounds to 0 ms.
      const double seconds = std::isfinite(theme.motion_seconds) ? theme.motion_seconds : 0.0;
      const auto duration = std::chrono::milliseconds(std::lround(std::max(seconds, 0.0) * 1000));
      const auto easing = vesk_ui::animation::Easing::cubic_bezier(
          theme.easing[0], theme.easing[1], theme.easing[2], theme.easing[3]);
      vt.transition.set_open(open, duration, easing, now);
      vt.last_open = open;
    }
    // The value is read after set_open, so a change of state shows in this same frame.
    vt.value = vt.transition.value(now);
    vt.running = vt.transition.is_animating(now);
  }
  // Only the compact call has chrome. Its dock grows from 116 to 156 as the transition value goes
  // from 0 to 1.
  if (!app.call_flags.expanded)
    app.floating_placement.set_attached_chrome(kChromeLeft, kChromeTop, kChromeRight,
                                               call_dock_height(app));
}

// --- the floating call host --------------------------------------------------------------------

std::optional<fs::PendingSurfaceRequest> ChatApp::take_surface_request() {
  // The exchange clears the stored request, so each request is handed out only once.
  return std::exchange(pending_surface_request, std::nullopt);
}

void ChatApp::paint_floating_call(vesk_ui::widget::PaintCtx& ctx) {
  if (!floating_call_shown(*this)) return;
  Frame frame{ctx.painter, ctx.theme, ctx.text, {}};
  paint_floating_surface(frame, *this);
  for (auto& region : frame.out.hit_regions) hit_regions.push_back(std::move(region));
}

std::vector<fs::DetachedWindow> ChatApp::detached_windows() const {
  // No window is reported while the surface does not float.
  if (!floating_call_shown(*this)) return {};
  return {fs::DetachedWindow{call_window_key(*this), floating_call_rect(*this),
                             floating_placement.flag(2),
                             grown(floating_call_hit_rect(*this), kGrabMargin)}};
}

std::optional<std::string> ChatApp::window_key() const {
  if (!call_flags.in_call) return std::nullopt;
  return call_window_key(*this);
}

void ChatApp::set_host_rect(const Rect& rect) {
  floating_host_rect = rect;
}

void ChatApp::handle_surface_message(const fs::SurfaceMessage& message) {
  if (message.window_key() != call_window_key(*this)) return;
  namespace m = fs::surface_message;
  std::visit(
      [this](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, m::WindowGeometry>) {
          // A geometry that does not form a valid rectangle is dropped without requesting a
          // refresh.
          auto r = fs::protocol_rect(msg.x, msg.y, msg.width, msg.height);
          if (!r) return;
          floating_placement.adopt_reported_geometry(*r, msg.origin);
          floating_placement.set_flag(1, msg.hosted);
        } else if constexpr (std::is_same_v<T, m::WindowRect>) {
          // A WindowRect changes nothing when its rectangle is invalid or the placement is
          // attached.
          if (!fs::protocol_rect(msg.x, msg.y, msg.width, msg.height) ||
              floating_placement.is_attached())
            return;
          floating_placement.set_flag(0, true);
          floating_placement.set_flag(1, true);
        } else if constexpr (std::is_same_v<T, m::AdoptionConfirmed>) {
          floating_placement.confirm_app_adoption(app_bounds());
        } else if constexpr (std::is_same_v<T, m::ReattachRequested> ||
                             std::is_same_v<T, m::WindowClosed>) {
          floating_placement.reattach_to_app(app_bounds(), floating_call_geometry(*this));
        } else {
          return;  // kinds the call does not take part in
        }
        // Only the handled kinds reach this line, because the final else returns first.
        refresh_requested = true;
      },
      message.body);
}

}  // namespace chat
