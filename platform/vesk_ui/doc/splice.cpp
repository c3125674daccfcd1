/*
 * Checks both the stored text and the new content as UTF-8, recording where each code point
 * starts. It then trims the longest run of equal code points from the front, and then from the
 * back, and splices only the stretch between them into the document. Counting in code points
 * rather than bytes means a multi-byte character is compared and replaced as a whole, and the
 * positions handed to the splice are code-point counts.
 */
#include "vesk_ui/doc/splice.hpp"

#include <cstdint>
#include <vector>

namespace vesk_ui::doc {
namespace {

// Byte offsets of each code point's start, plus the end; none when the text is not UTF-8.
std::expected<std::vector<std::size_t>, std::string> code_point_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  starts.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length. Continuation bytes, the overlong leads 0xc0 and 0xc1, and
    // anything from 0xf5 up get 0 and are rejected just below.
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xc2 && c <= 0xdf ? 2
                      : c >= 0xe0 && c <= 0xef ? 3
                      : c >= 0xf0 && c <= 0xf4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return std::unexpected("text is not valid UTF-8");
    // Keeps only the lead byte's payload bits. For len 3, 0x7f >> 3 is 0x0f, the low four bits.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return std::unexpected("text is not valid UTF-8");
      cp = cp << 6 | (cc & 0x3f);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF. For
    // example, the bytes E0 80 80 decode to 0, which is below 0x800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return std::unexpected("text is not valid UTF-8");
    }
    i += len;
  }
  // The closing entry lets the last code point span starts[i] to starts[i + 1], like every other
  // code point.
  starts.push_back(s.size());
  return starts;
}

}  // namespace

std::expected<SpliceResult, std::string> splice_text_diffed(automerge::Document& doc,
                                                            const automerge::ObjId& text,
                                                            std::string_view content) {
  auto current = doc.text(text);
  if (!current) return std::unexpected(current.error());
  auto old_starts = code_point_starts(*current);
  if (!old_starts) return std::unexpected(old_starts.error());
  auto new_starts = code_point_starts(content);
  if (!new_starts) return std::unexpected(new_starts.error());

  std::string_view old_text = *current;
  std::size_t old_len = old_starts->size() - 1, new_len = new_starts->size() - 1;
  auto cp_at = [](std::string_view s, const std::vector<std::size_t>& starts, std::size_t i) {
    return s.substr(starts[i], starts[i + 1] - starts[i]);
  };
  std::size_t prefix = 0;
  while (prefix < old_len && prefix < new_len &&
         cp_at(old_text, *old_starts, prefix) == cp_at(content, *new_starts, prefix)) {
    ++prefix;
  }
  std::size_t suffix = 0;
  // The suffix is bounded by what the prefix left, so the two never overlap. Old "aa" and new
  // "aaa" give prefix 2 and suffix 0, which is one insertion at position 2.
  while (suffix < old_len - prefix && suffix < new_len - prefix &&
         cp_at(old_text, *old_starts, old_len - 1 - suffix) ==
             cp_at(content, *new_starts, new_len - 1 - suffix)) {
    ++suffix;
  }
  SpliceResult result{prefix, old_len - prefix - suffix, new_len - prefix - suffix};
  if (!result.changed()) return result;
  // The inserted bytes run from the start of code point `prefix` to the start of the first code
  // point of the common suffix.
  std::string_view inserted = content.substr(
      (*new_starts)[prefix], (*new_starts)[new_len - suffix] - (*new_starts)[prefix]);
  // The deleted count is in code points, not bytes.
  auto spliced = doc.splice_text(text, prefix, result.deleted, inserted);
  if (!spliced) return std::unexpected(spliced.error());
  return result;
}

}  // namespace vesk_ui::doc
