// The accessibility tree: rebuilt on every request from the last painted frame (its focus
// targets), the conversation heading, the message list and the open context menu. Node ids are
// hashes of fixed keys so assistive technology keeps its place while the window repaints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_ui/widget/a11y.hpp"

namespace chat {

class ChatApp;
struct Message;

using vesk_ui::a11y::AccessNode;

// Node builders: each returns the node with one field set.
AccessNode access_node_label(AccessNode node, std::string_view text);
AccessNode access_node_description(AccessNode node, std::string_view text);
AccessNode access_node_value(AccessNode node, std::string_view text);
AccessNode access_node_keyed(AccessNode node, std::string_view key);
AccessNode access_node_keyed_pair(AccessNode node, std::string_view first, std::string_view second);
// Sets the keyed id from `key` and keeps the key text in the node.
AccessNode access_node_keyed_string(AccessNode node, std::string key);

// The list item of a top-level message; none for a reply.
std::optional<AccessNode> message_access_node(const ChatApp& app, const Message& message);

// The whole tree; reads the app only.
AccessNode build_access_tree(const ChatApp& app);

}  // namespace chat
