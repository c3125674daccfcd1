// The window and its event loop on the UI thread, and the one turn they share with the
// offscreen renderer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vesk_ui/host/accessibility.hpp"
#include "vesk_ui/host/overlay.hpp"
#include "vesk_ui/paint/scene.hpp"
#include "vesk_ui/widget/permissions.hpp"
#include "vesk_ui/widget/presence.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::host {

struct TurnInputs {
  const theme::Theme& theme;
  const text_render::TextRenderer& text;
  const presence::PresenceCtx& presence;
  const permissions::PermissionContext& permissions;
  // Paint the floating call host's surface into the frame too (no window of its own holds it).
  bool paint_floating_call = false;
  // Painted over the app's frame (the command palette); none by default.
  Overlay* overlay = nullptr;
};

// One turn of the host for a frame of `logical` size: sync, build_layout, the layout pass,
// apply_layout at (0, 0), then draw_with_presence into a new scene recorded for `device_scale`
// device pixels per logical pixel (the scale it will be presented at), the floating call surface
// when asked, and the overlay over it all.
std::expected<paint::Scene, widget::layout::LayoutError> run_turn(widget::Widget& widget,
                                                                  state::State& state, Size logical,
                                                                  const TurnInputs& in,
                                                                  double device_scale = 1.0);

// The scale factor set by the environment variable VESK_UI_SCALE (0.5 to 4), else 1.
float scale_factor_from_env();
// What is wrong with VESK_UI_SCALE ("VESK_UI_SCALE=9 is outside 0.5 to 4; using 4"), or nullopt
// when it is unset or usable.
std::optional<std::string> scale_setting_problem();

// The video driver the window would open on ("x11", "wayland", or "offscreen"/"dummy" when no
// display is reachable), or why the video system cannot start.
std::expected<std::string, std::string> probe_video_driver();
// Takes the Wayland driver out of SDL's choice when it cannot connect, so SDL never tries it (its
// library would print an error of its own). A driver chosen by the user is left alone.
void leave_out_unreachable_wayland();

struct LoopOptions {
  std::string title = "Vesk";
  int width = 1280;  // logical pixels
  int height = 800;
  // Device pixels per logical pixel. The frame is laid out and painted in logical pixels and
  // scaled as a whole when presented; handle_event receives window pixels and this factor.
  float scale = 1.0f;
  theme::Theme theme = theme::Theme::dark();
  // Stop after this many presented frames (benchmarks, smoke tests).
  std::optional<std::uint64_t> exit_after_frames;
  // Called after each presented frame with its number (from 1).
  std::function<void(std::uint64_t)> on_presented;
  // Called after every batch of input and after every frame: the document is saved here.
  std::function<void()> after_turn;
  // Called between turns, before a frame would be painted: changes from elsewhere are applied to
  // the document here. True when the document changed, so a frame shows it.
  std::function<bool()> between_turns;
  // Publishes the widget's accessibility tree after every frame and serves its requests; none
  // when no accessibility bus is reachable.
  AccessibilityBridge* accessibility = nullptr;
  // Sees input before the app, works before every turn and paints over the frame.
  Overlay* overlay = nullptr;
};

// Opens the window and runs until it is closed. The loop sleeps in the event wait unless the
// widget asks for animation frames or a refresh, so an idle window uses no CPU.
std::expected<void, std::string> run_window(widget::Widget& widget, state::State& state,
                                            const LoopOptions& options);

}  // namespace vesk_ui::host
