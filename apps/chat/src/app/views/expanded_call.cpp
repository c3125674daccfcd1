// The expanded call over the whole window.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_expanded_call(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
