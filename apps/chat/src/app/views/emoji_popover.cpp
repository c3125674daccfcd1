// The emoji picker popover.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_emoji_popover(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
