// Applying one ChatAction to the workspace document.
#pragma once

#include <expected>
#include <string>

#include "doc/access.hpp"
#include "records/chat_action.hpp"

namespace chat {

// Picks the writer for the action's variant. Always succeeds, also when nothing changed (a
// message that breaks the rules for new messages is dropped without a trace).
std::expected<void, std::string> apply_chat_action(const ChatAction& action, Document& doc);

}  // namespace chat
