// The right pane: people, or the open thread.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_details_panel(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
