// The edit-history popover of a message.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_history_popover(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
