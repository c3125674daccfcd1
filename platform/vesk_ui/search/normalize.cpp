/*
 * Turns text into its search form. ASCII letters and digits are lowered in place; other code
 * points are decoded, then case-folded, compatibility-decomposed and stripped of marks by
 * utf8proc, and anything that is not a letter or number ends the current word. Writer holds the
 * output and delays each blank until the next word character arrives, so a run of separators
 * becomes one blank and none is left at either end.
 */
#include <utf8proc.h>

#include <string>
#include <string_view>

#include "vesk_ui/search/provider.hpp"

namespace vesk_ui::search::provider {
namespace {

constexpr utf8proc_option_t kFoldOptions =
    static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                   UTF8PROC_STRIPMARK | UTF8PROC_IGNORE);

bool is_word_char(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Appends one word character, opening a new word with a blank when the previous one was closed.
struct Writer {
  std::string out;
  bool pending_blank = false;

  // On empty output nothing is marked, which is what keeps a leading blank out.
  void separator() {
    if (!out.empty()) pending_blank = true;
  }
  void ascii(char c) {
    if (pending_blank) out.push_back(' '), pending_blank = false;
    out.push_back(c);
  }
  void code_point(utf8proc_int32_t cp) {
    if (pending_blank) out.push_back(' '), pending_blank = false;
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
};

}  // namespace

// For example "É-tude": É folds to e, '-' marks a blank, 't' then writes " t", giving "e tude".
std::string normalize_search_text(std::string_view text) {
  Writer w;
  w.out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  utf8proc_int32_t folded[32];
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      // Most text is ASCII: fold it without asking the tables.
      if (c >= 'A' && c <= 'Z') {
        w.ascii(static_cast<char>(c - 'A' + 'a'));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        w.ascii(static_cast<char>(c));
      } else {
        w.separator();
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    // A bad byte is skipped alone, so decoding picks up again at the next byte.
    if (len <= 0) {
      w.separator();
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(len);
    int last_boundclass = 0;
    auto count = utf8proc_decompose_char(cp, folded, 32, kFoldOptions, &last_boundclass);
    // A count over 32 is the size the decomposition would need, larger than the buffer, so the
    // character only splits the word.
    if (count < 0 || count > 32) {
      w.separator();
      continue;
    }
    if (count == 0) continue;  // ignorable or a lone mark: drop without splitting the word
    for (utf8proc_ssize_t k = 0; k < count; ++k) {
      if (is_word_char(folded[k])) {
        w.code_point(folded[k]);
      } else {
        w.separator();
      }
    }
  }
  return std::move(w.out);
}

}  // namespace vesk_ui::search::provider
