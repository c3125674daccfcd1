// The call state of the app and the call steps of a turn.
#include <algorithm>

#include "app/call_geometry.hpp"
#include "app/chat_app.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

using vesk_ui::Rect;

// The height of the call panel's dock below the floating surface.
double call_dock_height(const ChatApp& app) {
  return 116.0 + 40.0 * std::clamp(app.view_transition.transition.value(), 0.0, 1.0);
}

// The area within which the floating call is placed: the host's rectangle for it, else the app.
Rect floating_call_geometry(const ChatApp& app) {
  const Rect& h = app.floating_host_rect;
  if (h.width() * h.height() > 0) return h;
  return app.app_bounds();
}

Rect floating_call_rect(const ChatApp& app) {
  return app.floating_placement.rect(app.app_bounds(), floating_call_geometry(app));
}

void ChatApp::enter_call(std::string_view channel) {
  call_flags.in_call = true;
  call_channel = channel;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.deafened = false;
  call_flags.sharing = false;
}

void ChatApp::clear_call() {
  call_flags.in_call = false;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.sharing = false;
}

void release_call_media(ChatApp& app) {
  app.mic_capture.reset();
  app.playback.reset();
  app.camera_capture.reset();
  app.screen_capture.reset();
  app.camera_encoder.reset();
  app.screen_sender.reset();
  app.camera_decoders.clear();
  app.screen_receivers.clear();
  app.last_sequence.clear();
  app.camera_images.clear();
  app.screen_images.clear();
  app.send_counter = 0;
  app.call_status.reset();
}

void adopt_pending_continuation(ChatApp& app, vesk_ui::state::State& /*state*/) {
  // Entering a handed-over call comes with the host hand-over; until then the request is only
  // consumed, so it cannot fire on a later turn.
  app.host_link.adopt_requested = false;
}

void media_pump(ChatApp& app, vesk_ui::state::State& /*state*/) {
  if (!app.call_flags.in_call) {
    release_call_media(app);
    return;
  }
  // Capturing, sending, receiving and playing call media come with the media pump proper.
}

}  // namespace chat
