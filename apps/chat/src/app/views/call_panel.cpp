// The compact call panel while in a call.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_call_panel(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
