// The conversation: day separator, message rows, jump-to-latest pill or empty notice.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_message_list(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
