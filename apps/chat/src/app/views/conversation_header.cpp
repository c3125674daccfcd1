// The band above the conversation: title, topic and header buttons.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_conversation_header(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
