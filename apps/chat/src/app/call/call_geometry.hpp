// Where the call's surfaces sit in the window; shared by layout and the call views.
#pragma once

#include "vesk_ui/geometry.hpp"

namespace chat {

class ChatApp;

// The height of the call panel's dock below the floating surface.
double call_dock_height(const ChatApp& app);
// The area within which the floating call is placed: the host's rectangle for it, else the app.
vesk_ui::Rect floating_call_geometry(const ChatApp& app);
vesk_ui::Rect floating_call_rect(const ChatApp& app);

}  // namespace chat
