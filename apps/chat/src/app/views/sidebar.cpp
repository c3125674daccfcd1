// The left pane: workspace rail, channel list or inbox, identity bar.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_sidebar(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
