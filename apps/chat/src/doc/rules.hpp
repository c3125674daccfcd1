// What a new message must meet before it enters the document. Messages may come from any client
// of the action system, so nothing about them is trusted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "doc/access.hpp"
#include "records/chat_records.hpp"

namespace chat {

inline constexpr std::size_t kMaxMessageIdBytes = 128;
inline constexpr std::size_t kMaxMessageTextBytes = 65536;
inline constexpr std::size_t kMaxAttachmentNameBytes = 255;
inline constexpr std::uint64_t kMaxAttachmentBytes = 33554432;  // 32 MiB
inline constexpr std::uint32_t kMaxAttachmentSide = 16384;

// The channel exists, the id is well formed and unused in the whole document, the text and the
// attachment are within their limits, and a reply answers a top-level message.
bool is_valid_new_message(const Document& doc, std::string_view channel, std::string_view id,
                          std::size_t text_len, const std::optional<std::string>& parent,
                          const std::optional<Attachment>& attachment);

// Some channel's message list holds a message with this id. Answered from the document's id
// index (message_index.hpp).
bool doc_message_id_exists(const Document& doc, std::string_view id);
// The same by reading the id of every message: the reference the index is checked against.
bool doc_message_id_exists_by_scan(const Document& doc, std::string_view id);

// 1 to 255 bytes of UTF-8 without control characters (C0, DEL and C1).
bool is_valid_attachment_name(std::string_view name);

// Exactly 64 ASCII hex digits, either case.
bool is_blob_id(std::string_view text);

}  // namespace chat
