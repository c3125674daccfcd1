// Where the call's floating surface sits. The call state and the call steps of a turn live in
// call.cpp, media_pump.cpp and host_link.cpp.
#include <algorithm>

#include "app/call/call_geometry.hpp"
#include "app/call/call_layout.hpp"
#include "app/chat_app.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

using vesk_ui::Rect;

// The height of the call panel's dock below the floating surface.
double call_dock_height(const ChatApp& app) {
  return 116.0 + 40.0 * std::clamp(app.view_transition.value, 0.0, 1.0);
}

// The area within which the floating call is placed: the host's rectangle for it, else the app.
Rect floating_call_geometry(const ChatApp& app) {
  const Rect& h = app.floating_host_rect;
  if (h.width() * h.height() > 0) return h;
  return app.app_bounds();
}

// Expanded, the call's own picture sits in the local user's tile; otherwise on the floating
// surface.
Rect floating_call_rect(const ChatApp& app) {
  if (app.call_flags.expanded) return local_tile_rect(app);
  return app.floating_placement.rect(app.app_bounds(), floating_call_geometry(app));
}

}  // namespace chat
