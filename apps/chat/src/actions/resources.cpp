/*
 * Builds the action-system resources for chat objects from the document and finds one resource
 * again by its path. Spec helpers encode chat actions (type Action) and chat operations (type
 * View) into payloads. The per-object builders attach the specs that fit the object's current
 * state, such as archive or unarchive, and mute or unmute. resource_tree assembles workspaces with
 * their channels and categories under a node budget, then the people node. resolve_resource
 * matches a path prefix, looks the object up and rebuilds it, finalizing most results so
 * text-parameter specs get the same marks as fixed ones.
 */
#include "actions/resources.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "actions/dispatch.hpp"
#include "doc/message_index.hpp"
#include "doc/readers.hpp"
#include "identity/text.hpp"

namespace chat {

namespace {

using vesk_actions::ActionArgs;
using vesk_actions::ActionError;
using vesk_actions::ActionSpec;
using vesk_actions::EncodedAction;
using vesk_actions::OperationType;
using vesk_actions::Resource;

using Encoded = std::expected<EncodedAction, ActionError>;

// Used where a fixed payload cannot be encoded; no spec can be built without one, so the process
// prints the reason and stops.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string trimmed(std::string_view s) {
  return std::string(text::trim(s));
}

// The first `n` characters; an ill-formed byte counts as one character.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // U8_NEXT moves i past one code point, or past an ill-formed sequence, so each turn counts one
  // character; for "héllo" and n = 2, 'h' ends at byte 1 and 'é' at byte 3, giving "hé".
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Stops at the end of the text when n exceeds its length; n = 0 gives the empty view.
  for (std::size_t count = 0; count < n && i < length; ++count) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
  }
  return s.substr(0, static_cast<std::size_t>(i));
}

// The host's parameter text; a missing argument counts as the empty text.
std::string text_argument(const ActionArgs& args) {
  // An absent "value" argument reaches the make functions as "", so each of them must handle blank
  // text.
  return args.text("value").value_or(std::string());
}

// A text-parameter spec whose encoder makes a chat action from the argument text.
template <class Make>
ActionSpec chat_text_spec(std::string_view id, std::string_view title, std::string_view label,
                          std::string_view placeholder, Make make) {
  // The spec is of type Action and kind kChatActionKind, and `make` is moved into the encoder, so
  // each spec owns its own copies of the captured ids.
  return ActionSpec::with_text_parameter(
      std::string(id), std::string(title), std::string(label), std::string(placeholder),
      OperationType::Action, std::string(kChatActionKind),
      [make = std::move(make)](const ActionArgs& args) -> Encoded {
        // Runs each time the host encodes, so ids and clocks read inside `make` are fresh per run;
        // an encoding error goes back to the host as ActionError instead of aborting.
        return encode_typed_payload(kChatActionKind, make(text_argument(args)));
      });
}

std::string message_path(std::string_view id) {
  // Message resource paths use the "chat.message:" prefix that resolve_resource strips to find the
  // message again.
  return "chat.message:" + std::string(id);
}

// Carries the message's channel, id and parent along with the workspace id.
ChatOperation reveal(std::string_view ws, const Message& message) {
  return ChatOperation{
      ChatOperation::RevealMessage{std::string(ws), message.channel, message.id, message.parent}};
}

// One candidate per person, in the same order, taking id, name and agent.
std::vector<MentionCandidate> candidates_of(const std::vector<Person>& people) {
  std::vector<MentionCandidate> out;
  out.reserve(people.size());
  for (const Person& p : people) out.push_back({p.id, p.name, p.agent});
  return out;
}

Resource people_resource() {
  // Path and kind are the same text; the node has no actions, and resource_tree adds the persons
  // as children.
  return Resource("chat.people", "chat.people", "People");
}

// The pointer points into `items`, so callers keep the vector alive in a local while they use it.
template <class T, class Pred>
const T* first_where(const std::vector<T>& items, Pred pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}

bool workspace_exists(const Document& document, std::string_view ws) {
  // Reads every workspace on each call.
  const auto workspaces = doc_read_workspaces(document);
  return first_where(workspaces, [&](const Workspace& w) { return w.id == ws; }) != nullptr;
}

// Calls `visit` (channel, message map, message id) for the messages of every channel in reader
// order and list order, reading only the ids, until it answers true.
template <class Visit>
void for_each_message_map(const Document& document, Visit visit) {
  // A document without a root "messages" map visits nothing.
  const auto messages = get_map(document, ROOT, "messages");
  if (!messages) return;
  for (const Channel& channel : doc_read_channels(document)) {
    const auto list = get_list(document, *messages, channel.id);
    // A channel with no list under "messages" has no stored messages and is skipped.
    if (!list) continue;
    const std::size_t n = document.length(*list);
    for (std::size_t i = 0; i < n; ++i) {
      const auto map = get_map_at(document, *list, i);
      // Entries that are not maps are passed over without calling `visit`.
      if (!map) continue;
      // A true answer ends both loops at once.
      if (visit(channel, *map, get_string(document, *map, "id"))) return;
    }
  }
}

Resource finalized(Resource resource) {
  // Takes and returns by value, so a freshly built resource can be finalized inside a return
  // expression.
  finalize_action_specs(resource);
  return resource;
}

}  // namespace

bool ViewerContext::wrote(std::string_view author) const {
  // Matches the current id or any id in former_ids, so messages written under an earlier id still
  // count as the viewer's own.
  return author == me ||
         std::find(former_ids.begin(), former_ids.end(), author) != former_ids.end();
}

std::string attachment_name(const Attachment& attachment) {
  // Every alternative of the attachment variant has a `name`, and the visitor returns a copy of
  // it.
  return std::visit([](const auto& a) { return a.name; }, attachment.value);
}

std::string message_preview(const Message& message, std::size_t max_chars) {
  const std::string_view text = text::trim(message.text);
  // first_chars counts code points, so a max_chars of 72 can be more than 72 bytes.
  if (!text.empty()) return std::string(first_chars(text, max_chars));
  // Blank or whitespace-only text falls back to the attachment's name, and to "Attachment" when
  // there is none.
  if (message.attachment) return attachment_name(*message.attachment);
  return "Attachment";
}

std::string author_name(const std::vector<Person>& people, std::string_view author) {
  const Person* p = first_where(people, [&](const Person& q) { return q.id == author; });
  // An author who is not in `people` is shown by the raw id.
  return p ? p->name : std::string(author);
}

std::string channel_label(const Channel& channel) {
  std::string name = trimmed(channel.name);
  if (name.empty()) name = "channel";
  // Examples: a text channel named "  " becomes "# channel", and a voice channel "Lounge" becomes
  // "🔊 Lounge".
  return (channel.kind == ChannelKind::Voice ? "🔊 " : "# ") + name;
}

ActionSpec chat_action_spec(std::string_view id, std::string_view title, const ChatAction& action) {
  auto encoded = encode_typed_payload(kChatActionKind, action);
  // The action is fixed at build time, so a failed encoding aborts here instead of surfacing when
  // the spec runs.
  if (!encoded) fatal("encode chat action");
  ActionSpec spec = ActionSpec::fixed_encoded(std::string(id), std::string(title),
                                              OperationType::Action, std::move(*encoded));
  // Every fixed chat action spec is marked as changing the document.
  spec.changes_document = true;
  const bool deletes = std::holds_alternative<ChatAction::DeleteMessage>(action.value) ||
                       std::holds_alternative<ChatAction::DeleteCategory>(action.value) ||
                       std::holds_alternative<ChatAction::DeleteChannel>(action.value);
  // destructive() returns a new spec, so its result is what gets returned; only message, category
  // and channel deletions get it.
  return deletes ? spec.destructive() : spec;
}

ActionSpec chat_operation_spec(std::string_view id, std::string_view title,
                               const ChatOperation& operation) {
  auto encoded = encode_operation_payload(kChatOperationKind, operation);
  if (!encoded) fatal("ChatOperation is always serializable");
  // Operation specs are of type View and are not marked as changing the document.
  return ActionSpec::fixed_encoded(std::string(id), std::string(title), OperationType::View,
                                   std::move(*encoded));
}

void finalize_action_specs(Resource& resource) {
  for (ActionSpec& spec : resource.actions) {
    // View and Effect specs are left alone; only Action specs are marked, including the
    // text-parameter ones from chat_text_spec, which are not marked when they are built.
    if (spec.operation_type() != OperationType::Action) continue;
    spec.changes_document = true;
    // Any Action spec with the id "delete" becomes destructive, whatever its payload.
    if (spec.id() == "delete") spec = spec.destructive();
  }
  // Recurses, so channels inside a workspace and calls under a voice channel are covered by one
  // call on the root.
  for (Resource& child : resource.children) finalize_action_specs(child);
}

Resource workspace_resource(std::string_view id, std::string_view name) {
  std::string title = trimmed(name);
  // A blank or whitespace-only name is titled "Workspace".
  if (title.empty()) title = "Workspace";
  const std::string ws(id);
  return Resource("chat.workspace:" + ws, "chat.workspace", std::move(title))
      .with_action(chat_operation_spec("open", "Open workspace",
                                       ChatOperation{ChatOperation::OpenWorkspace{ws}}))
      .with_action(chat_text_spec("new-channel", "New channel", "Name", "channel name…",
                                  [ws](const std::string& text) {
                                    // A blank name gets the default "new-channel", and a fresh
                                    // channel id is drawn each time the encoder runs.
                                    std::string name = trimmed(text);
                                    if (name.empty()) name = "new-channel";
                                    return create_channel_action(ws, "", new_channel_id(), name,
                                                                 ChannelKind::Text);
                                  }))
      .with_action(chat_text_spec("new-category", "New category", "Name", "category name…",
                                  [ws](const std::string& text) {
                                    std::string name = trimmed(text);
                                    // A blank category name defaults to "New Category", with a new
                                    // id per encode.
                                    if (name.empty()) name = "New Category";
                                    return create_category_action(ws, new_category_id(), name);
                                  }));
}

Resource channel_resource(const ViewerContext& viewer, const Document& document,
                          std::string_view ws, const Channel& channel) {
  // id and me are copied because the encoder lambdas capture them by value and can outlive
  // `channel` and `viewer`.
  const std::string id = channel.id;
  const std::string me = viewer.me;
  Resource r("chat.channel:" + id, "chat.channel", channel_label(channel));
  r = std::move(r)
          .with_action(
              chat_operation_spec("open", "Open conversation",
                                  ChatOperation{ChatOperation::OpenChannel{std::string(ws), id}}))
          .with_action(chat_text_spec(
              "post", "Post message", "Message", "type a message…",
              [id, me, candidates = viewer.candidates](const std::string& text) {
                // The message id, time and mentions are all worked out when the host encodes the
                // post, with mentions drawn from the candidates copied into the lambda.
                return send_message_action(id, new_message_id(), me, unix_now_or_zero(), text,
                                           std::nullopt, std::nullopt,
                                           extract_mentions(text, candidates));
              }))
          .with_action(ActionSpec::with_text_parameter(
              "attach", "Attach file", "File path", "/var/workspace/report.pdf",
              OperationType::Effect, std::string(kChatOperationKind),
              [id](const ActionArgs& args) -> Encoded {
                // The path is trimmed before it goes into the ImportAttachment operation.
                ChatOperation op{ChatOperation::ImportAttachment{id, trimmed(text_argument(args))}};
                return vesk_actions::enforce_operation_type(
                    encode_operation_payload(kChatOperationKind, op), kChatOperationKind);
              }))
          .with_action(chat_text_spec(
              "rename", "Rename channel", "Name", "channel name…",
              [id](const std::string& text) { return rename_channel_action(id, trimmed(text)); }));
  // Only the toggle that fits the current state is offered: archived channels get unarchive, all
  // others get archive.
  if (channel.archived) {
    r = std::move(r).with_action(
        chat_action_spec("unarchive", "Unarchive channel", archive_channel_action(id, false)));
  } else {
    r = std::move(r).with_action(
        chat_action_spec("archive", "Archive channel", archive_channel_action(id, true)));
  }
  // The caller's count is used when the callback is set and knows this channel; otherwise the
  // document is counted, which walks the channel's whole history.
  const auto known = viewer.top_level_count ? viewer.top_level_count(id) : std::nullopt;
  const auto count =
      static_cast<std::int64_t>(known ? *known : doc_count_top_level_messages(document, id));
  r = std::move(r)
          .with_action(
              chat_action_spec("mark-read", "Mark as read", mark_read_action(id, me, count)))
          .with_action(chat_action_spec("delete", "Delete channel", delete_channel_action(id)));
  // Voice channels carry their call as a child, so the tree shows calls without a separate lookup.
  if (channel.kind == ChannelKind::Voice)
    r = std::move(r).with_child(call_resource(viewer, document, ws, channel));
  return r;
}

Resource category_resource(std::string_view ws, const Category& category) {
  const std::string id = category.id;
  Resource r("chat.category:" + id, "chat.category", category.name);
  r = std::move(r)
          .with_action(
              chat_operation_spec("open", "Open category",
                                  ChatOperation{ChatOperation::OpenCategory{std::string(ws), id}}))
          .with_action(chat_text_spec(
              "rename", "Rename category", "Name", "category name…",
              [id](const std::string& text) { return rename_category_action(id, trimmed(text)); }));
  // As with archiving, only the toggle that fits the current collapsed state is offered.
  if (category.collapsed) {
    r = std::move(r).with_action(
        chat_action_spec("expand", "Expand category", set_category_collapsed_action(id, false)));
  } else {
    r = std::move(r).with_action(
        chat_action_spec("collapse", "Collapse category", set_category_collapsed_action(id, true)));
  }
  return std::move(r).with_action(
      chat_action_spec("delete", "Delete category", delete_category_action(id)));
}

Resource call_resource(const ViewerContext& viewer, const Document& document, std::string_view ws,
                       const Channel& channel) {
  // References are enough here, since every spec below is fixed-encoded at once and no lambda
  // keeps them.
  const std::string& id = channel.id;
  const std::string& me = viewer.me;
  Resource r("chat.call:" + id, "chat.call", "Call: " + channel_label(channel));
  r = std::move(r).with_action(
      chat_operation_spec("open", "Open call conversation",
                          ChatOperation{ChatOperation::OpenChannel{std::string(ws), id}}));
  const auto participants = doc_read_call_participants(document, id);
  const CallParticipant* mine =
      first_where(participants, [&](const CallParticipant& p) { return p.user == me; });
  // When the viewer is not a participant, the only actions are open and join.
  if (!mine) {
    return std::move(r).with_action(
        chat_action_spec("join", "Join call", join_call_action(id, me)));
  }
  // Each toggle flips one flag and passes the others unchanged. For example, if muted is true and
  // deafened is false, "unmute" sends muted = false and deafened = false with the current
  // audio_only.
  const bool muted = mine->muted, deafened = mine->deafened, audio_only = mine->audio_only,
             sharing = mine->sharing;
  return std::move(r)
      .with_action(chat_action_spec("leave", "Leave call", leave_call_action(id, me)))
      .with_action(chat_action_spec(muted ? "unmute" : "mute", muted ? "Unmute" : "Mute",
                                    set_call_state_action(id, me, !muted, deafened, audio_only)))
      .with_action(chat_action_spec(deafened ? "undeafen" : "deafen",
                                    deafened ? "Undeafen" : "Deafen",
                                    set_call_state_action(id, me, muted, !deafened, audio_only)))
      .with_action(chat_action_spec(audio_only ? "enable-camera" : "audio-only",
                                    audio_only ? "Enable camera" : "Audio only",
                                    set_call_state_action(id, me, muted, deafened, !audio_only)))
      // Run by the window as its own "Share screen" control: the portal asks what to share.
      .with_action(chat_action_spec(
          sharing ? "stop-sharing" : "share-screen", sharing ? "Stop sharing" : "Share screen",
          ChatAction{chat_action::SetScreenShare{id, me, !sharing}}));
}

Resource person_resource(const Person& person) {
  return Resource("chat.person:" + person.id, "chat.person", person.name)
      .with_action(chat_operation_spec("open", "Open person",
                                       ChatOperation{ChatOperation::OpenPerson{person.id}}));
}

Resource attachment_resource(std::string_view ws, const Message& message) {
  // Without an attachment the title is empty; the path uses the message id, which resolve_resource
  // looks up.
  const std::string name = message.attachment ? attachment_name(*message.attachment) : "";
  return Resource("chat.attachment:" + message.id, "chat.attachment", name)
      .with_action(
          chat_operation_spec("open-message", "Reveal shared message", reveal(ws, message)));
}

Resource reaction_resource(const ViewerContext& viewer, std::string_view ws, const Message& message,
                           const ReactionGroup& reaction) {
  // Only viewer.me is checked here; former ids do not count as the viewer's reaction.
  const bool mine =
      std::find(reaction.users.begin(), reaction.users.end(), viewer.me) != reaction.users.end();
  // The path is "chat.reaction:<message id>:<emoji>", and the title is, for example, "👍 · 3" for
  // three users.
  Resource r("chat.reaction:" + message.id + ":" + reaction.emoji, "chat.reaction",
             reaction.emoji + " · " + std::to_string(reaction.users.size()));
  r = std::move(r).with_action(
      chat_operation_spec("open-message", "Reveal message", reveal(ws, message)));
  // Exactly one of remove or add is offered, depending on whether the viewer has already reacted.
  if (mine) {
    return std::move(r).with_action(chat_action_spec(
        "remove", "Remove my reaction",
        remove_reaction_action(message.channel, message.id, reaction.emoji, viewer.me)));
  }
  return std::move(r).with_action(chat_action_spec(
      "add", "Add my reaction",
      add_reaction_action(message.channel, message.id, reaction.emoji, viewer.me)));
}

Resource message_resource(const ViewerContext& viewer, std::string_view ws, const Message& message,
                          const std::vector<Person>& people) {
  const std::string channel = message.channel;
  const std::string id = message.id;
  const std::string me = viewer.me;
  // Title example: "Ana: hello there", with the preview cut to 72 characters.
  Resource r(message_path(id), "chat.message",
             author_name(people, message.author) + ": " + message_preview(message, 72));
  // Only the author is offered to rewrite or remove a message.
  const bool own = viewer.wrote(message.author);
  r = std::move(r).with_action(chat_operation_spec("open", "Reveal message", reveal(ws, message)));
  if (own) {
    r = std::move(r).with_action(chat_text_spec("edit", "Edit message", "Message", "new text…",
                                                [channel, id](const std::string& text) {
                                                  // The edit time is read when the encoder runs, not
                                                  // when the resource is built.
                                                  return edit_message_action(channel, id, text,
                                                                             unix_now_or_zero());
                                                }));
  }
  r = std::move(r)
          .with_action(chat_text_spec("react", "Add reaction", "Emoji", "👍",
                                      [channel, id, me](const std::string& text) {
                                        // The emoji text is trimmed and not checked further here.
                                        return add_reaction_action(channel, id, trimmed(text), me);
                                      }))
          .with_action(chat_action_spec(message.pinned ? "unpin" : "pin",
                                        message.pinned ? "Unpin message" : "Pin message",
                                        pin_message_action(channel, id, !message.pinned)));
  if (own) {
    r = std::move(r).with_action(
        chat_action_spec("delete", "Delete message", delete_message_action(channel, id)));
  }
  // One child for the attachment, if any, and one per reaction group, in the message's order.
  if (message.attachment) r = std::move(r).with_child(attachment_resource(ws, message));
  for (const ReactionGroup& g : message.reactions)
    r = std::move(r).with_child(reaction_resource(viewer, ws, message, g));
  return r;
}

std::optional<std::pair<Channel, Message>> find_message_in_document(const Document& document,
                                                                    std::string_view message_id) {
  // The id index says which lists hold it, rather than reading every id of the history; the
  // first channel in order, and the first map in its list, as a walk from the front finds.
  const MessageIdIndex& index = doc_message_id_index(document);
  // Returns early, without reading any channel, when the index has no entry for the id.
  if (!index.contains(message_id)) return std::nullopt;
  for (const Channel& channel : doc_read_channels(document)) {
    if (!index.holds(channel.id, message_id)) continue;
    if (auto map = index.find(channel.id, message_id))
      return std::pair{channel, read_message(document, *map, channel.id)};
  }
  return std::nullopt;
}

std::vector<Resource> resource_tree(const ViewerContext& viewer, const Document& document) {
  const std::vector<Person> people = doc_read_people(document);
  // The tree's "post" encoders mention the document's people, not the viewer's candidates.
  ViewerContext tree_viewer{viewer.me, viewer.selected_workspace, candidates_of(people),
                            viewer.top_level_count, viewer.former_ids};

  std::vector<Workspace> workspaces = doc_read_workspaces(document);
  // The selected workspace moves to the front while the others keep reader order; [A, B, C] with C
  // selected becomes [C, A, B].
  std::stable_partition(workspaces.begin(), workspaces.end(),
                        [&](const Workspace& w) { return w.id == viewer.selected_workspace; });
  const std::vector<Channel> channels = doc_read_channels(document);
  const std::vector<Category> categories = doc_read_categories(document);

  std::vector<Resource> out;
  // Each workspace, channel and category node costs one unit; call children and persons cost
  // nothing.
  std::size_t budget = kTreeNodeBudget;
  std::size_t taken = 0;
  for (const Workspace& w : workspaces) {
    // A workspace is added only while the budget lasts, so once it runs out the remaining
    // workspaces are dropped whole.
    if (taken >= kTreeWorkspaceLimit || budget == 0) break;
    Resource ws = workspace_resource(w.id, w.name);
    --budget;
    ++taken;

    std::vector<const Channel*> own;
    for (const Channel& c : channels)
      if (c.workspace == w.id) own.push_back(&c);
    // A stable sort, so channels with equal `order` keep reader order; the same holds for
    // categories below.
    std::stable_sort(own.begin(), own.end(),
                     [](const Channel* a, const Channel* b) { return a->order < b->order; });
    // Channels are spent before categories. For example, a first workspace with 80 channels takes
    // 1 + 71 units, and its categories and all later workspaces get nothing.
    for (const Channel* c : own) {
      if (budget == 0) break;
      ws.children.push_back(channel_resource(tree_viewer, document, w.id, *c));
      --budget;
    }

    std::vector<const Category*> cats;
    for (const Category& c : categories)
      if (c.workspace == w.id) cats.push_back(&c);
    std::stable_sort(cats.begin(), cats.end(),
                     [](const Category* a, const Category* b) { return a->order < b->order; });
    for (const Category* c : cats) {
      if (budget == 0) break;
      ws.children.push_back(category_resource(w.id, *c));
      --budget;
    }

    // Finalized here because the tree's text-parameter specs are not marked when they are built.
    finalize_action_specs(ws);
    out.push_back(std::move(ws));
  }

  Resource everyone = people_resource();
  // The people node is always added last, even when the budget is spent, and holds at most 23
  // persons.
  for (std::size_t i = 0; i < people.size() && i < kTreePersonLimit; ++i)
    everyone.children.push_back(person_resource(people[i]));
  out.push_back(std::move(everyone));
  return out;
}

std::optional<Resource> resolve_resource(const ViewerContext& viewer, const Document& document,
                                         std::string_view path) {
  // Gives the text after `prefix`, which may be empty, or nothing when the path does not start
  // with it.
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
  };

  // Only the exact path matches; the persons are not added as children here.
  if (path == "chat.people") return people_resource();

  if (auto id = rest_after("chat.workspace:")) {
    const auto workspaces = doc_read_workspaces(document);
    const Workspace* w = first_where(workspaces, [&](const Workspace& x) { return x.id == *id; });
    if (!w) return std::nullopt;
    return finalized(workspace_resource(w->id, w->name));
  }
  if (auto id = rest_after("chat.channel:")) {
    const auto channels = doc_read_channels(document);
    const Channel* c = first_where(channels, [&](const Channel& x) { return x.id == *id; });
    if (!c) return std::nullopt;
    // The channel's own workspace is used for its specs, whatever workspace is selected.
    return finalized(channel_resource(viewer, document, c->workspace, *c));
  }
  if (auto id = rest_after("chat.category:")) {
    const auto categories = doc_read_categories(document);
    const Category* c = first_where(categories, [&](const Category& x) { return x.id == *id; });
    if (!c) return std::nullopt;
    return finalized(category_resource(c->workspace, *c));
  }
  if (auto id = rest_after("chat.person:")) {
    const auto people = doc_read_people(document);
    const Person* p = first_where(people, [&](const Person& x) { return x.id == *id; });
    if (!p) return std::nullopt;
    // Not finalized, since a person carries only a View spec.
    return person_resource(*p);
  }
  if (auto id = rest_after("chat.call:")) {
    const auto channels = doc_read_channels(document);
    const Channel* c = first_where(
        channels, [&](const Channel& x) { return x.id == *id && x.kind == ChannelKind::Voice; });
    if (!c) return std::nullopt;
    return finalized(call_resource(viewer, document, c->workspace, *c));
  }
  if (auto id = rest_after("chat.attachment:")) {
    auto found = find_message_in_document(document, *id);
    // Resolves only when the message is found, its channel's workspace still exists and it has an
    // attachment.
    if (!found || !workspace_exists(document, found->first.workspace) || !found->second.attachment)
      return std::nullopt;
    return finalized(attachment_resource(found->first.workspace, found->second));
  }
  if (auto rest = rest_after("chat.reaction:")) {
    // Not split at ':': an emoji may contain one. Only messages whose id fits are read whole.
    std::optional<Resource> out;
    for_each_message_map(
        document, [&](const Channel& channel, const ObjId& map, std::string_view id) {
          // Requires the id followed by ':'. For rest "m1:👍", message "m1" matches with emoji "👍",
          // while message "m" fails because rest[1] is '1'.
          if (rest->size() <= id.size() || !rest->starts_with(id) || (*rest)[id.size()] != ':')
            return false;
          const std::string_view emoji = rest->substr(id.size() + 1);
          const Message message = read_message(document, map, channel.id);
          for (const ReactionGroup& g : message.reactions) {
            if (g.emoji != emoji) continue;
            // The first matching reaction ends the walk even when its workspace is gone, and in
            // that case nothing is returned.
            if (workspace_exists(document, channel.workspace))
              out = finalized(reaction_resource(viewer, channel.workspace, message, g));
            return true;
          }
          // A matching id with no such emoji lets the walk go on to later maps.
          return false;
        });
    return out;
  }
  if (auto id = rest_after("chat.message:")) {
    auto found = find_message_in_document(document, *id);
    // As with attachments, a message whose channel's workspace no longer exists resolves to
    // nothing.
    if (!found || !workspace_exists(document, found->first.workspace)) return std::nullopt;
    return finalized(
        message_resource(viewer, found->first.workspace, found->second, doc_read_people(document)));
  }
  // Unknown prefixes resolve to nothing.
  return std::nullopt;
}

}  // namespace chat
