// The call's floating surface: when it floats, where the compact panel is painted, the request
// for a desktop window of its own, and the call steps at the start of every frame.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vesk_ui/floating_surface/floating_call_host.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace chat {

class ChatApp;
struct CallFlags;

// The window key of the call's surface: "active-call:" followed by the call channel.
std::string call_window_key(const ChatApp& app);

// The surface floats (in a desktop window or settling after one) rather than sitting in the app.
bool floating_call_shown(const ChatApp& app);
// Whether the compact panel is painted inside the app window this frame.
bool call_panel_in_window(const ChatApp& app, float scale_factor);

// The request for the call's desktop window; none when not in a call.
std::optional<vesk_ui::floating_surface::DetachedWindowRequest> detached_call_window(
    const ChatApp& app, const vesk_ui::Rect& drag_rect, const vesk_ui::Rect& surface_rect);
// The drag took the surface out of the window: store the request for the host.
void request_detached_call_window(ChatApp& app);

// The call steps of a frame, before anything is painted: the participants-list transition and
// the attached chrome of the floating call.
void advance_call_frame(ChatApp& app, const vesk_ui::theme::Theme& theme,
                        std::chrono::steady_clock::time_point now);

}  // namespace chat
