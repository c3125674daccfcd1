// The chat's objects as resources of the action system: workspaces, channels, categories,
// calls, persons, messages, attachments and reactions, each with titled action specs whose
// payloads are ready to run. Built afresh from the document at every request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/builders.hpp"
#include "doc/access.hpp"
#include "doc/view_model.hpp"
#include "records/chat_action.hpp"
#include "records/chat_operation.hpp"
#include "vesk_actions/resource.hpp"

namespace chat {

// Who is looking: the local user, the workspace selected in the window, the people that
// mention detection knows and the ids the local user went by earlier in the run.
struct ViewerContext {
  std::string me;
  std::string selected_workspace;
  std::vector<MentionCandidate> candidates;
  // A channel's number of top-level messages where the caller already knows it (none: counted in
  // the document, which walks the channel's whole history).
  std::function<std::optional<std::uint64_t>(std::string_view channel)> top_level_count = {};
  std::vector<std::string> former_ids = {};

  // Whether `author` is the viewer under any of their ids.
  bool wrote(std::string_view author) const;
};

// Most workspace, channel and category nodes in the tree together; most workspaces; most
// persons under "chat.people".
inline constexpr std::size_t kTreeNodeBudget = 72;
inline constexpr std::size_t kTreeWorkspaceLimit = 8;
inline constexpr std::size_t kTreePersonLimit = 23;

// The top-level resources: up to eight workspaces (the selected one first) with their channels
// and categories, then "chat.people" with its persons.
std::vector<vesk_actions::Resource> resource_tree(const ViewerContext& viewer,
                                                  const Document& document);
// One resource by its path; none when the path names nothing.
std::optional<vesk_actions::Resource> resolve_resource(const ViewerContext& viewer,
                                                       const Document& document,
                                                       std::string_view path);

// The name of the message's attachment; empty without one.
std::string attachment_name(const Attachment& attachment);
// The text trimmed and cut to its first `max_chars` characters; else the attachment's name;
// else "Attachment".
std::string message_preview(const Message& message, std::size_t max_chars);
// The display name of the first person with this id; else the id.
std::string author_name(const std::vector<Person>& people, std::string_view author);

// "# general", "🔊 Lounge"; "channel" stands in for a blank name.
std::string channel_label(const Channel& channel);

vesk_actions::Resource workspace_resource(std::string_view id, std::string_view name);
vesk_actions::Resource channel_resource(const ViewerContext& viewer, const Document& document,
                                        std::string_view ws, const Channel& channel);
vesk_actions::Resource category_resource(std::string_view ws, const Category& category);
vesk_actions::Resource call_resource(const ViewerContext& viewer, const Document& document,
                                     std::string_view ws, const Channel& channel);
vesk_actions::Resource person_resource(const Person& person);
vesk_actions::Resource message_resource(const ViewerContext& viewer, std::string_view ws,
                                        const Message& message, const std::vector<Person>& people);
vesk_actions::Resource attachment_resource(std::string_view ws, const Message& message);
vesk_actions::Resource reaction_resource(const ViewerContext& viewer, std::string_view ws,
                                         const Message& message, const ReactionGroup& reaction);

// A fixed "chat.action" spec of type Action marked as changing the document; the three
// deletions are destructive.
vesk_actions::ActionSpec chat_action_spec(std::string_view id, std::string_view title,
                                          const ChatAction& action);
// A fixed "chat.operation" spec of type View.
vesk_actions::ActionSpec chat_operation_spec(std::string_view id, std::string_view title,
                                             const ChatOperation& operation);

// Over the resource and all its children: Action specs are marked as changing the document and
// an Action spec with the id "delete" becomes destructive.
void finalize_action_specs(vesk_actions::Resource& resource);

// The first message with this id, channels in reader order, messages in list order; with the
// channel it was found in.
std::optional<std::pair<Channel, Message>> find_message_in_document(const Document& document,
                                                                    std::string_view message_id);

}  // namespace chat
