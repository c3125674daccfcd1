/*
 * Applies a ChatAction to the document by sending its variant alternative to the matching writer.
 * A visitor picks one writer per alternative with if constexpr, and the static_assert in the last
 * branch stops compilation when an alternative has no writer. Only SendMessage is checked here,
 * against is_valid_new_message, before it is inserted; every other writer gets the action's fields
 * directly. The result is always success.
 */
#include "doc/apply.hpp"

#include <type_traits>
#include <variant>

#include "doc/rules.hpp"
#include "doc/writers.hpp"

namespace chat {

namespace {

// Depends on T so that the static_assert fires only when its branch is instantiated; a plain false
// would fail every compilation.
template <class>
inline constexpr bool kAlwaysFalse = false;

// A message that fails the check is dropped without a report. Otherwise its fields are copied into
// a Message, while channel and id are passed to the insert separately.
void send_message(Document& doc, const ChatAction::SendMessage& a) {
  // The check is given the text's byte count, not the text itself, together with the parent and
  // attachment.
  if (!is_valid_new_message(doc, a.channel, a.id, a.text.size(), a.parent, a.attachment)) return;
  Message m;
  m.author = a.author;
  m.ts = a.ts;
  m.parent = a.parent;
  m.text = a.text;
  m.mentions = a.mentions;
  m.reference = a.reference;
  m.attachment = a.attachment;
  // is_valid_new_message has just checked that the id is unused.
  doc_insert_message_unchecked(doc, a.channel, a.id, m);
}

}  // namespace

std::expected<void, std::string> apply_chat_action(const ChatAction& action, Document& doc) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ChatAction::SendMessage>) {
          send_message(doc, a);
        } else if constexpr (std::is_same_v<T, ChatAction::EditMessage>) {
          doc_edit_message_text(doc, a.channel, a.id, a.text, a.ts);
        } else if constexpr (std::is_same_v<T, ChatAction::DeleteMessage>) {
          doc_delete_message(doc, a.channel, a.id);
        } else if constexpr (std::is_same_v<T, ChatAction::AddReaction>) {
          doc_add_reaction(doc, a.channel, a.msg, a.emoji, a.user);
        } else if constexpr (std::is_same_v<T, ChatAction::RemoveReaction>) {
          doc_remove_reaction(doc, a.channel, a.msg, a.emoji, a.user);
        } else if constexpr (std::is_same_v<T, ChatAction::PinMessage>) {
          doc_set_pinned(doc, a.channel, a.msg, a.pinned);
        } else if constexpr (std::is_same_v<T, ChatAction::CreateChannel>) {
          doc_create_channel(doc, a.workspace, a.category, a.id, a.name, a.kind);
        } else if constexpr (std::is_same_v<T, ChatAction::CreateCategory>) {
          doc_create_category(doc, a.workspace, a.id, a.name);
        } else if constexpr (std::is_same_v<T, ChatAction::RenameCategory>) {
          doc_rename_category(doc, a.id, a.name);
        } else if constexpr (std::is_same_v<T, ChatAction::DeleteCategory>) {
          doc_delete_category(doc, a.id);
        } else if constexpr (std::is_same_v<T, ChatAction::SetCategoryCollapsed>) {
          doc_set_category_collapsed(doc, a.id, a.collapsed);
        } else if constexpr (std::is_same_v<T, ChatAction::ReorderChannel>) {
          doc_reorder_channel(doc, a.id, a.up);
        } else if constexpr (std::is_same_v<T, ChatAction::RenameChannel>) {
          doc_rename_channel(doc, a.id, a.name);
        } else if constexpr (std::is_same_v<T, ChatAction::DeleteChannel>) {
          doc_delete_channel(doc, a.id);
        } else if constexpr (std::is_same_v<T, ChatAction::ArchiveChannel>) {
          doc_set_channel_archived(doc, a.id, a.archived);
        } else if constexpr (std::is_same_v<T, ChatAction::MarkRead>) {
          doc_mark_read(doc, a.channel, a.user, a.count);
        } else if constexpr (std::is_same_v<T, ChatAction::SetAgentWork>) {
          (void)doc_set_agent_work(doc, a.channel, a.msg, a.work, a.say);
        } else if constexpr (std::is_same_v<T, ChatAction::JoinCall>) {
          doc_join_call(doc, a.channel, a.user);
        } else if constexpr (std::is_same_v<T, ChatAction::LeaveCall>) {
          doc_leave_call(doc, a.channel, a.user);
        } else if constexpr (std::is_same_v<T, ChatAction::SetCallState>) {
          doc_set_call_state(doc, a.channel, a.user, a.talking, a.muted, a.deafened, a.audio_only);
        } else if constexpr (std::is_same_v<T, ChatAction::SetScreenShare>) {
          doc_set_screen_share(doc, a.channel, a.user, a.sharing);
        } else if constexpr (std::is_same_v<T, ChatAction::SetCallTicket>) {
          doc_set_call_ticket(doc, a.channel, a.user, a.ticket);
        } else {
          // Reached only for an alternative with no branch above, turning that gap into a compile
          // error instead of a silently ignored action.
          static_assert(kAlwaysFalse<T>, "every action has a writer");
        }
      },
      action.value);
  // No writer's result reaches here; doc_set_agent_work's answer is discarded too. A caller
  // therefore cannot learn from this whether the document changed.
  return {};
}

}  // namespace chat
