// What the host asks of an app whose call surface can float over its window or live in a desktop
// window of its own: the request to open that window, painting the surface, the windows it wants,
// its key, and the host's reports about the window (surface messages). The host calls these on
// the UI thread between turns, after the app's frame is drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::widget {
struct PaintCtx;
}

namespace vesk_ui::floating_surface {

// Asks the host to open a desktop window for a surface. Rectangles are in the app's logical
// pixels, relative to the app window's top-left corner.
struct DetachedWindowRequest {
  std::string surface_id;
  std::string title;
  std::string application;
  std::string window_key;
  Rect drag_rect;     // where the pointer may grab the surface
  Rect surface_rect;  // the surface itself
  Size size;          // the surface's size
  bool keep_above = true;
  bool operator==(const DetachedWindowRequest&) const = default;
};

// A request as the app stores it for the host, with the rectangle the host's pointer handling
// treats as the surface's.
struct PendingSurfaceRequest {
  DetachedWindowRequest request;
  Rect pointer_rect;
  bool operator==(const PendingSurfaceRequest&) const = default;
};

// A desktop window the app wants shown now: its key, the surface's rectangle, whether the surface
// is still settling after a hand-over, and the area the window must hold (the surface with its
// chrome, grown by the grab margin).
struct DetachedWindow {
  std::string window_key;
  Rect surface_rect;
  bool settling = false;
  Rect hit_rect;
  bool operator==(const DetachedWindow&) const = default;
};

// The host's reports about a surface's window, each naming the window key it concerns.
namespace surface_message {
// A kind the app does not take part in.
struct Other {
  std::uint16_t kind = 0;
  bool operator==(const Other&) const = default;
};
// The window's geometry: the surface's rectangle (x, y, width, height in the app's logical
// pixels), the window's origin on the desktop, and whether the host now shows the surface.
struct WindowGeometry {
  std::string window_key;
  double x = 0, y = 0, width = 0, height = 0;
  Point origin;
  bool hosted = false;
  bool operator==(const WindowGeometry&) const = default;
};
// The window's rectangle changed without a move of the surface (mapped, resized).
struct WindowRect {
  std::string window_key;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};
// The host confirms the surface is back inside the app window.
struct AdoptionConfirmed {
  std::string window_key;
  bool operator==(const AdoptionConfirmed&) const = default;
};
// The window was dragged back over the app window.
struct ReattachRequested {
  std::string window_key;
  bool operator==(const ReattachRequested&) const = default;
};
// The user closed the window.
struct WindowClosed {
  std::string window_key;
  bool operator==(const WindowClosed&) const = default;
};
}  // namespace surface_message

struct SurfaceMessage {
  std::variant<surface_message::Other, surface_message::WindowGeometry, surface_message::WindowRect,
               surface_message::AdoptionConfirmed, surface_message::ReattachRequested,
               surface_message::WindowClosed>
      body;
  // 0 to 5 in the order of the alternatives.
  std::uint16_t kind() const { return static_cast<std::uint16_t>(body.index()); }
  // The window key the message names; empty for kind 0.
  std::string_view window_key() const;
  bool operator==(const SurfaceMessage&) const = default;
};

inline std::string_view SurfaceMessage::window_key() const {
  return std::visit(
      [](const auto& m) -> std::string_view {
        if constexpr (requires { m.window_key; })
          return m.window_key;
        else
          return {};
      },
      body);
}

class FloatingCallHost {
 public:
  virtual ~FloatingCallHost() = default;
  // 1. The pending request for a desktop window, handed over once.
  virtual std::optional<PendingSurfaceRequest> take_surface_request() = 0;
  // 2. The stacking layer the surface asks for; 255 lets the host choose.
  virtual std::uint8_t surface_layer() const { return 255; }
  // 3. Extra window roles the surface asks for; none by default.
  virtual std::vector<std::string> surface_roles() const { return {}; }
  // 4. Paints the floating surface (in the app's logical pixels) while it floats; the host
  // places the painter over its window.
  virtual void paint_floating_call(widget::PaintCtx& ctx) = 0;
  // 5. The desktop windows the surface wants now.
  virtual std::vector<DetachedWindow> detached_windows() const = 0;
  // 6. The key of the surface's window, none while there is no surface.
  virtual std::optional<std::string> window_key() const = 0;
  // 7. The area the host gives the surface.
  virtual void set_host_rect(const Rect& rect) = 0;
  // 8. A report about the surface's window.
  virtual void handle_surface_message(const SurfaceMessage& message) = 0;
};

}  // namespace vesk_ui::floating_surface
