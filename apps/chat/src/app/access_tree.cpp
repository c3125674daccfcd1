/*
 * Builds the accessibility tree of the chat window: a "Chat" group whose children are one node per
 * synthetic focus control, the current channel's heading, the list of top-level messages and,
 * while a context menu is open, that menu's own tree. Each node gets its role, label, bounds and a
 * keyed id built from stable keys such as control ids or message ids. The access_node_* helpers
 * take a node by value and return it, so they chain. ChatApp::accessibility simply builds the
 * whole tree again on each call.
 */
#include "app/access_tree.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/chat_app.hpp"
#include "app/panes.hpp"
#include "app/input/ui_target.hpp"
#include "app/views/views.hpp"

namespace chat {

namespace {

using vesk_ui::a11y::Role;

// An empty string counts as blank, since all_of over no characters is true.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The editor behind one of the four editor targets, or none for any other target.
const TextInput* editor_of(const ChatApp& app, const UiTarget& target) {
  // Only these four targets map to an editor; for every other control no value or selection is
  // set.
  if (std::holds_alternative<ui_target::FocusMain>(target)) return &app.composer;
  if (std::holds_alternative<ui_target::FocusThread>(target)) return &app.thread_composer;
  if (std::holds_alternative<ui_target::FocusEdit>(target)) return &app.edit_field;
  if (std::holds_alternative<ui_target::FocusRename>(target)) return &app.rename_field;
  return nullptr;
}

AccessNode focus_target_node(const ChatApp& app, const SyntheticControl& control, bool focused) {
  // The control's role number is cast directly to the accessibility Role.
  AccessNode node = AccessNode::with_role(static_cast<Role>(control.role));
  // Every control is focusable; kPressed is added only for pressed controls.
  node.flags = vesk_ui::a11y::kFocusable | (control.pressed ? vesk_ui::a11y::kPressed : 0u);
  node = access_node_label(std::move(node), control.label);
  node.bounds = control.rect;
  node.focused = focused;
  node = access_node_keyed_string(std::move(node), control_id(control.target));
  if (const TextInput* editor = editor_of(app, control.target)) {
    node = access_node_value(std::move(node), editor->text());
    // Without a selection the range collapses to the caret, and a reversed selection is ordered,
    // so (7, 3) becomes (3, 7).
    auto range = editor->selection().value_or(std::pair{editor->caret(), editor->caret()});
    if (range.first > range.second) std::swap(range.first, range.second);
    node.text_selection = range;
  }
  return node;
}

std::optional<AccessNode> heading_node(const ChatApp& app) {
  const Channel* channel = app.find_channel(app.current_channel);
  // Without a current channel the tree has no heading.
  if (!channel) return std::nullopt;
  AccessNode node = AccessNode::with_role(Role::Heading);
  node.heading_level = 1;
  const char* glyph = channel->kind == ChannelKind::Voice ? "🔊" : "#";
  node = access_node_label(std::move(node), std::string(glyph) + " " + channel->name);
  // The panes measure the composer's draft; the header does not depend on it, any renderer does.
  static const vesk_ui::text_render::TextRenderer text;
  node.bounds = panes_of(app, text).header;
  node = access_node_keyed_pair(std::move(node), "conversation-heading", channel->id);
  // An empty or whitespace-only topic adds no description.
  if (!is_blank(channel->topic)) node = access_node_description(std::move(node), channel->topic);
  return node;
}

AccessNode message_list_node(const ChatApp& app) {
  std::vector<AccessNode> items;
  items.reserve(app.message_list.size());
  // message_access_node drops replies, so the list holds only top-level messages.
  for (const Message& m : app.message_list)
    if (auto item = message_access_node(app, m)) items.push_back(std::move(*item));
  AccessNode node = access_node_keyed(
      access_node_label(AccessNode::with_role(Role::List), "Messages"), "message-list");
  return std::move(node).with_children(std::move(items));
}

}  // namespace

std::optional<AccessNode> ChatApp::accessibility() const { return build_access_tree(*this); }

AccessNode access_node_label(AccessNode node, std::string_view text) {
  node.label = text;
  return node;
}

AccessNode access_node_description(AccessNode node, std::string_view text) {
  node.description = text;
  return node;
}

AccessNode access_node_value(AccessNode node, std::string_view text) {
  node.value = text;
  return node;
}

AccessNode access_node_keyed(AccessNode node, std::string_view key) {
  // The id comes from one key part, and unlike access_node_keyed_string, the key text is not
  // stored on the node.
  node.keyed_id = vesk_ui::a11y::keyed_id({key});
  return node;
}

AccessNode access_node_keyed_pair(AccessNode node, std::string_view first,
                                  std::string_view second) {
  node.keyed_id = vesk_ui::a11y::keyed_id({first, second});
  return node;
}

AccessNode access_node_keyed_string(AccessNode node, std::string key) {
  node.keyed_id = vesk_ui::a11y::keyed_id({key});
  // Keeps the key text on the node as well as its derived id.
  node.key = std::move(key);
  return node;
}

std::optional<AccessNode> message_access_node(const ChatApp& app, const Message& message) {
  // Replies get no node.
  if (message.parent) return std::nullopt;
  const Person* author = app.find_person(message.author);
  // A missing author is labelled "Unknown person", and the full text is used, uncut.
  std::string label = (author ? author->name : std::string("Unknown person")) + ": " + message.text;
  return access_node_keyed_pair(
      access_node_label(AccessNode::with_role(Role::ListItem), label), message.id, "message");
}

AccessNode build_access_tree(const ChatApp& app) {
  std::vector<AccessNode> children;
  const std::vector<SyntheticControl> targets = focus_targets(app);
  // The three extra slots cover the heading, the message list and the menu.
  children.reserve(targets.size() + 3);
  for (std::size_t i = 0; i < targets.size(); ++i)
    children.push_back(focus_target_node(app, targets[i], app.focus_index == i));
  if (auto heading = heading_node(app)) children.push_back(std::move(*heading));
  children.push_back(message_list_node(app));
  if (app.context_menu)
    if (auto menu = app.context_menu->menu.accessibility()) children.push_back(std::move(*menu));

  AccessNode root = access_node_label(AccessNode::with_role(Role::Group), "Chat");
  // The description depends on inbox mode: all conversations across workspaces versus the channels
  // of the current workspace.
  root = access_node_description(std::move(root),
                                 app.inbox_mode ? "Inbox: conversations across Vesk workspaces"
                                                : "Channels in the current Vesk workspace");
  return std::move(root).with_children(std::move(children));
}

}  // namespace chat
