/*
 * Decides whether a new message may enter the document: a well-formed id unused anywhere, a
 * channel that exists, text and attachment within their limits, and a parent that is not itself a
 * reply. Uniqueness and parent lookup are answered from the document's message id index;
 * doc_message_id_exists_by_scan gives the same answer by walking every channel list. Attachment
 * names are decoded as UTF-8 one character at a time, and blob ids must be 64 hex digits.
 */
#include "doc/rules.hpp"

#include <variant>

#include "doc/message_index.hpp"

namespace chat {

namespace {

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Images need both sides in 1..16384, while videos also accept 0: a video with w = 0 passes, and
// an image with w = 0 is refused.
bool valid_side(std::uint32_t v, bool zero_ok) {
  return (zero_ok || v >= 1) && v <= kMaxAttachmentSide;
}

bool valid_size(std::uint64_t size) {
  return size >= 1 && size <= kMaxAttachmentBytes;
}

// The visit dispatches on the variant's alternative. Every kind needs a valid name and blob id.
// Image checks its sides but no size, Video checks size and sides, and the final else covers every
// other alternative with a size check only.
bool is_valid_attachment(const Attachment& attachment) {
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if (!is_valid_attachment_name(a.name) || !is_blob_id(a.blob)) return false;
        if constexpr (std::is_same_v<T, Attachment::Image>) {
          return valid_side(a.w, false) && valid_side(a.h, false);
        } else if constexpr (std::is_same_v<T, Attachment::Video>) {
          return valid_size(a.size) && valid_side(a.w, true) && valid_side(a.h, true);
        } else {
          return valid_size(a.size);
        }
      },
      attachment.value);
}

}  // namespace

bool doc_message_id_exists(const Document& doc, std::string_view id) {
  return doc_message_id_index(doc).contains(id);
}

bool doc_message_id_exists_by_scan(const Document& doc, std::string_view id) {
  // Without a "messages" map no message exists; channels without a list and elements that are not
  // maps are skipped.
  auto messages = get_map(doc, ROOT, "messages");
  if (!messages) return false;
  for (const std::string& channel : doc.keys(*messages)) {
    auto list = get_list(doc, *messages, channel);
    if (!list) continue;
    const std::size_t n = doc.length(*list);
    for (std::size_t i = 0; i < n; ++i) {
      auto map = get_map_at(doc, *list, i);
      if (map && get_string(doc, *map, "id") == id) return true;
    }
  }
  return false;
}

bool is_valid_new_message(const Document& doc, std::string_view channel, std::string_view id,
                          std::size_t text_len, const std::optional<std::string>& parent,
                          const std::optional<Attachment>& attachment) {
  // The channel must be a key under "channels" that holds a map.
  auto channels = get_map(doc, ROOT, "channels");
  if (!channels || !get_map(doc, *channels, channel)) return false;
  // The id must be 1 to 128 bytes, each a letter, a digit, '_' or '-'.
  if (id.empty() || id.size() > kMaxMessageIdBytes) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  if (text_len > kMaxMessageTextBytes) return false;
  // The index is fetched once and serves both the uniqueness check and the parent lookup below.
  const MessageIdIndex& index = doc_message_id_index(doc);
  if (index.contains(id)) return false;
  if (attachment && !is_valid_attachment(*attachment)) return false;
  // An empty parent string counts as no parent. A found parent whose own "parent" is non-empty is
  // a reply, so answering it would make a thread two levels deep.
  if (parent && !parent->empty()) {
    // Threads are one level deep; a parent that is not (or no longer) here is accepted.
    if (auto found = index.find(channel, *parent)) {
      if (!get_string(doc, *found, "parent").empty()) return false;
    }
  }
  return true;
}

bool is_valid_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxAttachmentNameBytes) return false;
  // Decode UTF-8; a byte sequence that is no character is refused along with control characters.
  std::size_t i = 0;
  while (i < name.size()) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    // The lead byte gives the length: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A
    // stray continuation byte (10xxxxxx) or 11111xxx is refused.
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the name is refused.
    if (i + len > name.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(name[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms are refused: C0 80 decodes to 0 with length 2, below kMin[2] = 0x80. Values
    // above U+10FFFF and surrogates are refused too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Refuses C0 controls (0..0x1F), DEL (0x7F) and C1 controls (0x80..0x9F).
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

bool is_blob_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace chat
