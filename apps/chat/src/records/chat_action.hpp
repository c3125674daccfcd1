/*
 * Defines one payload struct for each kind of workspace change and gathers all twenty-two as the
 * alternatives of the single variant inside ChatAction. Readers, writers and a stream renderer for
 * the whole action are declared alongside. Every payload, and ChatAction itself, uses defaulted
 * equality, so two actions are equal only when they hold the same alternative with member-wise
 * equal fields, optionals and vectors included. The readers accept raw bytes or text and return a
 * JsonResult. The writers produce compact text or an ordered value tree.
 */
#pragma once
// One change of the shared workspace, and its JSON payload form ("chat.action").
// The variant order is fixed: it is the index that applying dispatches on.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/agent_work.hpp"
#include "records/chat_records.hpp"
#include "records/json_forms.hpp"

namespace chat {

namespace chat_action {

// parent, attachment and reference may each be absent and mentions may be empty, so a message
// without them fills only channel, id, author, ts and text; ts and the strings default to zero and
// empty.
struct SendMessage {
  std::string channel;
  std::string id;
  std::string author;
  std::int64_t ts = 0;
  std::string text;
  std::optional<std::string> parent;
  std::optional<Attachment> attachment;
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  bool operator==(const SendMessage&) const = default;
};
// Names the message by channel and id, as DeleteMessage does, and carries a ts of its own that is
// separate from the one given when the message was sent.
struct EditMessage {
  std::string channel;
  std::string id;
  std::string text;
  std::int64_t ts = 0;
  bool operator==(const EditMessage&) const = default;
};
struct DeleteMessage {
  std::string channel;
  std::string id;
  bool operator==(const DeleteMessage&) const = default;
};
// AddReaction and RemoveReaction have identical members, so only the variant index tells the two
// apart; a value moved from one alternative to the other keeps every field.
struct AddReaction {
  std::string channel;
  std::string msg;
  std::string emoji;
  std::string user;
  bool operator==(const AddReaction&) const = default;
};
struct RemoveReaction {
  std::string channel;
  std::string msg;
  std::string emoji;
  std::string user;
  bool operator==(const RemoveReaction&) const = default;
};
struct PinMessage {
  std::string channel;
  std::string msg;
  bool pinned = false;
  bool operator==(const PinMessage&) const = default;
};
struct CreateChannel {
  std::string workspace;
  std::string category;
  std::string id;
  std::string name;
  ChannelKind kind = ChannelKind::Text;
  bool operator==(const CreateChannel&) const = default;
};
struct CreateCategory {
  std::string workspace;
  std::string id;
  std::string name;
  bool operator==(const CreateCategory&) const = default;
};
struct RenameCategory {
  std::string id;
  std::string name;
  bool operator==(const RenameCategory&) const = default;
};
struct DeleteCategory {
  std::string id;
  bool operator==(const DeleteCategory&) const = default;
};
struct SetCategoryCollapsed {
  std::string id;
  bool collapsed = false;
  bool operator==(const SetCategoryCollapsed&) const = default;
};
// Carries only a direction flag, not a target position; up is false by default.
struct ReorderChannel {
  std::string id;
  bool up = false;
  bool operator==(const ReorderChannel&) const = default;
};
struct RenameChannel {
  std::string id;
  std::string name;
  bool operator==(const RenameChannel&) const = default;
};
struct DeleteChannel {
  std::string id;
  bool operator==(const DeleteChannel&) const = default;
};
struct ArchiveChannel {
  std::string id;
  bool archived = false;
  bool operator==(const ArchiveChannel&) const = default;
};
struct MarkRead {
  std::string channel;
  std::string user;
  std::int64_t count = 0;
  bool operator==(const MarkRead&) const = default;
};
// say is optional, so a work update may come with no accompanying text.
struct SetAgentWork {
  std::string channel;
  std::string msg;
  AgentWork work;
  std::optional<std::string> say;
  bool operator==(const SetAgentWork&) const = default;
};
struct JoinCall {
  std::string channel;
  std::string user;
  bool operator==(const JoinCall&) const = default;
};
struct LeaveCall {
  std::string channel;
  std::string user;
  bool operator==(const LeaveCall&) const = default;
};
// All four flags travel together in one record, each false by default, so a value-initialised
// SetCallState has every flag off.
struct SetCallState {
  std::string channel;
  std::string user;
  bool talking = false;
  bool muted = false;
  bool deafened = false;
  bool audio_only = false;
  bool operator==(const SetCallState&) const = default;
};
struct SetScreenShare {
  std::string channel;
  std::string user;
  bool sharing = false;
  bool operator==(const SetScreenShare&) const = default;
};
struct SetCallTicket {
  std::string channel;
  std::string user;
  std::string ticket;
  bool operator==(const SetCallTicket&) const = default;
};

}  // namespace chat_action

struct ChatAction {
  using SendMessage = chat_action::SendMessage;
  using EditMessage = chat_action::EditMessage;
  using DeleteMessage = chat_action::DeleteMessage;
  using AddReaction = chat_action::AddReaction;
  using RemoveReaction = chat_action::RemoveReaction;
  using PinMessage = chat_action::PinMessage;
  using CreateChannel = chat_action::CreateChannel;
  using CreateCategory = chat_action::CreateCategory;
  using RenameCategory = chat_action::RenameCategory;
  using DeleteCategory = chat_action::DeleteCategory;
  using SetCategoryCollapsed = chat_action::SetCategoryCollapsed;
  using ReorderChannel = chat_action::ReorderChannel;
  using RenameChannel = chat_action::RenameChannel;
  using DeleteChannel = chat_action::DeleteChannel;
  using ArchiveChannel = chat_action::ArchiveChannel;
  using MarkRead = chat_action::MarkRead;
  using SetAgentWork = chat_action::SetAgentWork;
  using JoinCall = chat_action::JoinCall;
  using LeaveCall = chat_action::LeaveCall;
  using SetCallState = chat_action::SetCallState;
  using SetScreenShare = chat_action::SetScreenShare;
  using SetCallTicket = chat_action::SetCallTicket;

  // std::variant numbers its alternatives from zero in this order, so SendMessage is 0 and
  // SetCallTicket is 21. Adding a payload at the end keeps every existing index, while inserting
  // or reordering shifts all later ones. A default-constructed ChatAction holds an empty
  // SendMessage.
  std::variant<SendMessage, EditMessage, DeleteMessage, AddReaction, RemoveReaction, PinMessage,
               CreateChannel, CreateCategory, RenameCategory, DeleteCategory, SetCategoryCollapsed,
               ReorderChannel, RenameChannel, DeleteChannel, ArchiveChannel, MarkRead, SetAgentWork,
               JoinCall, LeaveCall, SetCallState, SetScreenShare, SetCallTicket>
      value;
  // Compares the variants, so actions holding different alternatives are unequal before any field
  // is looked at.
  bool operator==(const ChatAction&) const = default;
};

// The compact JSON payload, e.g. {"DeleteChannel":{"id":"c_1"}}.
std::string chat_action_to_json(const ChatAction& action);
// The same action as a value tree: an object with one member named after the variant.
nlohmann::ordered_json chat_action_to_value(const ChatAction& action);
JsonResult<ChatAction> chat_action_from_json(std::span<const std::uint8_t> bytes);
JsonResult<ChatAction> chat_action_from_json(std::string_view text);

std::ostream& operator<<(std::ostream& os, const ChatAction& v);

}  // namespace chat
