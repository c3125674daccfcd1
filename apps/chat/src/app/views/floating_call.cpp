// The floating call surface.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_floating_call(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
