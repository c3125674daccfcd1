/*
 * Defines one payload struct for each request kind, each a plain aggregate with defaulted
 * equality, and gathers the six as the alternatives of the variant inside ChatOperation, with JSON
 * text readers, a writer and a stream renderer. An operation compares equal only to one holding
 * the same alternative with equal members.
 */
#pragma once
// One request that the application carries out itself, and its JSON payload form
// ("chat.operation").

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_forms.hpp"

namespace chat {

namespace chat_operation {

struct OpenWorkspace {
  std::string workspace;
  bool operator==(const OpenWorkspace&) const = default;
};
struct OpenChannel {
  std::string workspace;
  std::string channel;
  bool operator==(const OpenChannel&) const = default;
};
struct OpenCategory {
  std::string workspace;
  std::string category;
  bool operator==(const OpenCategory&) const = default;
};
// parent is the only optional member in the six payloads; every other member is a plain string.
struct RevealMessage {
  std::string workspace;
  std::string channel;
  std::string message;
  std::optional<std::string> parent;
  bool operator==(const RevealMessage&) const = default;
};
struct OpenPerson {
  std::string user;
  bool operator==(const OpenPerson&) const = default;
};
struct ImportAttachment {
  std::string channel;
  std::string path;
  bool operator==(const ImportAttachment&) const = default;
};

}  // namespace chat_operation

struct ChatOperation {
  using OpenWorkspace = chat_operation::OpenWorkspace;
  using OpenChannel = chat_operation::OpenChannel;
  using OpenCategory = chat_operation::OpenCategory;
  using RevealMessage = chat_operation::RevealMessage;
  using OpenPerson = chat_operation::OpenPerson;
  using ImportAttachment = chat_operation::ImportAttachment;

  // Alternatives are indexed from zero in this order; a default-constructed ChatOperation holds an
  // empty OpenWorkspace.
  std::variant<OpenWorkspace, OpenChannel, OpenCategory, RevealMessage, OpenPerson,
               ImportAttachment>
      value;
  bool operator==(const ChatOperation&) const = default;
};

std::string chat_operation_to_json(const ChatOperation& op);
JsonResult<ChatOperation> chat_operation_from_json(std::span<const std::uint8_t> bytes);
JsonResult<ChatOperation> chat_operation_from_json(std::string_view text);

std::ostream& operator<<(std::ostream& os, const ChatOperation& v);

}  // namespace chat
