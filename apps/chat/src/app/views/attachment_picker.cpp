// The attachment picker popover above the composer.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_attachment_picker(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
