// Outside payloads as the chat takes them in. The first byte picks the road:
//   0: a "chat.action" payload: decoded, written again and read back to the same action, then
//      dispatched onto a small workspace, which must always succeed;
//   1: a "chat.operation" payload: decoded and written again to the same operation;
//   2: a message text: its mentions lie inside the text, start with "@", in order, apart.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/builders.hpp"
#include "actions/dispatch.hpp"
#include "doc/seed.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const chat::MentionCandidate kCandidates[] = {
    {"u_ann", "Ann", false},   {"u_anna", "Anna", false}, {"u_bot", "Helper Bot", true},
    {"u_dot", "\u0130ris", false}, {"u_e", "Émile", false},  {"u_empty", "", false},
};

void chat_action(std::string_view payload) {
  auto typed = chat::decode_chat_action(payload);
  if (!typed) {
    check(typed.error().kind == vesk_actions::ActionErrorKind::Decode);
    return;
  }
  const chat::ChatAction action = dynamic_cast<chat::TypedChatAction&>(**typed).action();
  auto encoded = chat::encode_typed_payload(chat::kChatActionKind, action);
  check(encoded.has_value());
  auto again = chat::decode_chat_action(encoded->payload);
  check(again.has_value());
  check(dynamic_cast<chat::TypedChatAction&>(**again).action() == action);

  automerge::Document doc;
  chat::seed_home_workspace(doc, "u_me", "Me", "ME");
  doc.commit();
  vesk_ui::action_host::ActionHost host;
  check(chat::dispatch_typed_action(host, doc, chat::kChatActionKind, action,
                                    chat::describe_chat_action(action))
            .has_value());
  check(host.last_encoded_action == *encoded);
}

void chat_operation(std::string_view payload) {
  auto op = chat::decode_operation(chat::kChatOperationKind, payload);
  if (!op) return;
  check(op->has_value());
  auto encoded = chat::encode_operation_payload(chat::kChatOperationKind, **op);
  check(encoded.has_value());
  auto again = chat::decode_operation(chat::kChatOperationKind, encoded->payload);
  check(again && *again && **again == **op);
}

void mentions(std::string_view text) {
  std::uint64_t end = 0;
  for (const chat::Mention& m : chat::extract_mentions(text, kCandidates)) {
    check(m.start >= end);
    check(m.len >= 2 && m.start + m.len <= text.size());
    check(text[m.start] == '@');
    end = m.start + m.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      chat_action(rest);
      break;
    case 1:
      chat_operation(rest);
      break;
    default:
      mentions(rest);
  }
  return 0;
}
