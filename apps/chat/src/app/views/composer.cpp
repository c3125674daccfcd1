// The message composer below the conversation, or the view-only banner.
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_composer(Frame& /*frame*/, const ChatApp& /*app*/, const Panes& /*panes*/) {}

}  // namespace chat
