/*
 * Edits a UTF-8 string held as bytes. The caret and both selection ends stay on code-point
 * boundaries and move by grapheme clusters or words, found with utf8proc. The helpers in the
 * anonymous namespace scan only a short window before an index, so a key costs a few bytes of
 * work, not the whole text. handle_event sends keys to handle_key, text to insert, and presses,
 * double clicks and drags to index_at and move_to. Every edit ends in insert or erase_range, which
 * set dirty_ and clear refused_. Clipboard keys go through clipboard(), a process-private store
 * until set_clipboard installs another.
 */
#include "vesk_ui/text_input/text_input.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vesk_ui::widget::text_input {

namespace {

std::size_t boundary_at_or_before(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// One code point at byte `i`; invalid bytes read as themselves, one byte long.
std::pair<utf8proc_int32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            utf8proc_ssize_t(s.size() - i), &cp);
  // A malformed sequence yields its first byte as the code point with length 1, so scans still
  // advance.
  if (n <= 0) return {static_cast<unsigned char>(s[i]), 1};
  return {cp, std::size_t(n)};
}

// Clusters are found from a little before `i`, where one starts in any text but the most
// contrived: a key then looks at a few bytes, not at the whole text.
constexpr std::size_t kClusterLookBack = 64;

std::size_t window_start(std::string_view s, std::size_t i) {
  // For i = 100 the scan starts at byte 36, or the code-point start before it; for i ≤ 64 it
  // starts at 0.
  return boundary_at_or_before(s, i > kClusterLookBack ? i - kClusterLookBack : 0);
}

std::size_t next_cluster(std::string_view s, std::size_t i) {
  utf8proc_int32_t state = 0, prev = -1;
  for (std::size_t j = window_start(s, i); j < s.size();) {
    auto [cp, n] = decode_at(s, j);
    // The window's first code point counts as a cluster start; after it, utf8proc's stateful break
    // rules decide, with state carried across the scan.
    const bool starts = prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state);
    // Only a start strictly after i counts, so an i inside a cluster still moves to the next one;
    // with no later start the result is s.size().
    if (starts && j > i) return j;
    prev = cp;
    j += n;
  }
  return s.size();
}

std::size_t prev_cluster(std::string_view s, std::size_t i) {
  const std::size_t from = window_start(s, i);
  std::size_t best = from;
  utf8proc_int32_t state = 0, prev = -1;
  for (std::size_t j = from; j < s.size() && j < i;) {
    auto [cp, n] = decode_at(s, j);
    // Keeps the last cluster start below i; the window start always qualifies, so i = 0 gives 0.
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) best = j;
    prev = cp;
    j += n;
  }
  return best;
}

// Letters, marks, numbers and the connector punctuation make words.
bool is_word_char(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Only the first code point at i is classified, so a cluster counts by its base character.
bool word_at(std::string_view s, std::size_t i) { return is_word_char(decode_at(s, i).first); }

// Past the end of the next word (skipping what lies before it).
std::size_t next_word_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !word_at(s, i)) i = next_cluster(s, i);
  while (i < s.size() && word_at(s, i)) i = next_cluster(s, i);
  return i;
}

// The start of the word before `i` (skipping what lies between).
std::size_t prev_word_start(std::string_view s, std::size_t i) {
  while (i > 0 && !word_at(s, prev_cluster(s, i))) i = prev_cluster(s, i);
  while (i > 0 && word_at(s, prev_cluster(s, i))) i = prev_cluster(s, i);
  return i;
}

std::size_t line_start(std::string_view s, std::size_t i) {
  // Searching from i − 1 makes a caret right after a newline that line's start, while a caret on a
  // newline belongs to the line it ends: in "ab\ncd", i = 3 gives 3 and i = 2 gives 0.
  auto p = s.rfind('\n', i == 0 ? std::string_view::npos : i - 1);
  if (i == 0) return 0;
  return p == std::string_view::npos ? 0 : p + 1;
}

std::size_t line_end(std::string_view s, std::size_t i) {
  // An index on a newline is that line's end; with no newline after i, the line ends at the text's
  // end.
  auto p = s.find('\n', i);
  return p == std::string_view::npos ? s.size() : p;
}

std::size_t count_clusters(std::string_view s, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  // Counts cluster steps from `from` until reaching or passing `to`; the arrow keys use it as the
  // caret's column.
  for (std::size_t i = from; i < to; i = next_cluster(s, i)) ++n;
  return n;
}

std::size_t advance_clusters(std::string_view s, std::size_t from, std::size_t limit,
                             std::size_t n) {
  std::size_t i = from;
  while (n-- > 0 && i < limit) i = next_cluster(s, i);
  return std::min(i, limit);
}

class PrivateClipboard final : public Clipboard {
 public:
  std::string get_text() override { return text_; }
  void set_text(const std::string& text) override { text_ = text; }

 private:
  std::string text_;
};

PrivateClipboard private_clipboard;
// Null makes clipboard() hand out private_clipboard; an installed clipboard is not owned.
Clipboard* installed_clipboard = nullptr;

}  // namespace

void set_clipboard(Clipboard* c) { installed_clipboard = c; }
Clipboard& clipboard() { return installed_clipboard ? *installed_clipboard : private_clipboard; }

void TextInput::set_text(std::string_view text) {
  // The same text leaves dirty_, refused_, caret and selection as they were.
  if (text == text_) return;
  text_ = text;
  dirty_ = true;
  refused_ = false;
  // The caret keeps its byte offset, pulled back to the text's end and to a code-point boundary.
  // The selection is dropped, since its offsets may not fit the new text.
  caret_ = boundary_at_or_before(text_, caret_);
  if (caret_ > text_.size()) caret_ = text_.size();
  selection_.reset();
}

void TextInput::set_caret(std::size_t byte_index) {
  caret_ = boundary_at_or_before(text_, byte_index);
}

void TextInput::insert(std::string_view text) {
  if (max_bytes_) {
    std::size_t replaced = 0;
    if (selection_) {
      auto [a, b] = *selection_;
      if (a > b) std::swap(a, b);
      // Both ends are clamped, so only covered bytes count. Example: with 10 bytes, selection
      // 2..5, inserting 4 bytes under a limit of 10 gives 10 − 3 + 4 = 11, which is refused.
      replaced = std::min(b, text_.size()) - std::min(a, text_.size());
    }
    if (text_.size() - replaced + text.size() > *max_bytes_) {
      // Refused before delete_selection, so the text and selection stay as they were.
      refused_ = true;
      return;
    }
  }
  delete_selection();
  // Empty input still deletes the selection.
  if (text.empty()) return;
  text_.insert(caret_, text);
  caret_ += text.size();
  dirty_ = true;
  refused_ = false;
}

void TextInput::select(std::size_t from, std::size_t to) {
  // Both ends are clamped and snapped but keep their order; first is the anchor that move_to
  // extends from.
  selection_ = std::pair{boundary_at_or_before(text_, from), boundary_at_or_before(text_, to)};
}

std::string TextInput::selected_text() const {
  if (!selection_) return {};
  auto [a, b] = *selection_;
  if (a > b) std::swap(a, b);
  b = std::min(b, text_.size());
  return a < b ? text_.substr(a, b - a) : std::string();
}

void TextInput::erase_range(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  b = std::min(b, text_.size());
  if (a >= b) return;
  text_.erase(a, b - a);
  caret_ = a;
  dirty_ = true;
  refused_ = false;
}

bool TextInput::delete_selection() {
  if (!selection_) return false;
  auto [a, b] = *selection_;
  // Even a collapsed selection is cleared; it returns false so Backspace and Delete go on to erase
  // a cluster.
  selection_.reset();
  if (a == b) return false;
  erase_range(boundary_at_or_before(text_, a), boundary_at_or_before(text_, b));
  return true;
}

void TextInput::move_to(std::size_t index, bool extend) {
  index = boundary_at_or_before(text_, index);
  if (extend) {
    // The anchor is the existing selection's first end, or the caret when nothing is selected, so
    // repeated Shift moves grow from one fixed point.
    std::size_t anchor = selection_ ? selection_->first : caret_;
    selection_ = std::pair{anchor, index};
  } else {
    selection_.reset();
  }
  caret_ = index;
}

std::size_t TextInput::index_at(Point window_point, double scale) const {
  Point local{window_point.x / scale - rect_.x0, window_point.y / scale - rect_.y0};
  if (hit_test_) return boundary_at_or_before(text_, hit_test_(text_, local));
  // Fixed advance: lines of 1.3 text sizes, characters of 0.55.
  const double line_h = text_size_ * 1.3, advance = text_size_ * 0.55;
  std::size_t start = 0;
  for (int line = int(std::max(0.0, std::floor(local.y / line_h))); line > 0; --line) {
    auto nl = text_.find('\n', start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t end = line_end(text_, start);
  auto column = std::size_t(std::max(0L, std::lround(local.x / advance)));
  return advance_clusters(text_, start, end, column);
}

bool TextInput::handle_event(const Event& event, Modifiers mods, double scale) {
  // A zero, negative or NaN scale falls back to 1, so the divisions below stay finite.
  if (!(scale > 0)) scale = 1;
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    if (!focused_ || !key->pressed) return false;
    return handle_key(*key, mods);
  }
  if (const auto* text = std::get_if<TextEvent>(&event)) {
    if (!focused_ || text->text.empty()) return false;
    insert(text->text);
    return true;
  }
  if (const auto* b = std::get_if<PointerButton>(&event)) {
    if (b->button != MouseButton::Primary) return false;
    // A release reports true only when it ends a drag.
    if (!b->pressed) return std::exchange(dragging_, false);
    Point p{b->x, b->y};
    if (!rect_.contains({p.x / scale, p.y / scale})) return false;
    std::size_t at = index_at(p, scale);
    if (b->clicks >= 2) {
      // The word under the pointer (or the run of other characters there).
      std::size_t a = at, e = at;
      bool word = at < text_.size() && word_at(text_, at);
      // Both scans stop at a newline, so a double click never selects across lines.
      while (a > 0 && word_at(text_, prev_cluster(text_, a)) == word &&
             text_[prev_cluster(text_, a)] != '\n')
        a = prev_cluster(text_, a);
      while (e < text_.size() && word_at(text_, e) == word && text_[e] != '\n')
        e = next_cluster(text_, e);
      selection_ = std::pair{a, e};
      caret_ = e;
      dragging_ = false;
      return true;
    }
    // Shift+click extends from the anchor. A plain press drops the selection, so the first drag
    // move anchors at the caret set here.
    move_to(at, (mods & kShift) != 0);
    dragging_ = true;
    return true;
  }
  if (const auto* m = std::get_if<PointerMove>(&event)) {
    if (!dragging_) return false;
    std::size_t anchor = selection_ ? selection_->first : caret_;
    std::size_t at = index_at({m->x, m->y}, scale);
    selection_ = std::pair{anchor, at};
    caret_ = at;
    return true;
  }
  return false;
}

bool TextInput::handle_key(const KeyEvent& key, Modifiers mods) {
  const bool shift = mods & kShift, ctrl = mods & kControl;
  if (!key.named) {
    if (!ctrl || key.character.size() != 1) return false;
    // OR-ing 0x20 maps ASCII capitals to lower case, so Ctrl+Shift+C also copies.
    switch (key.character[0] | 0x20) {
      case 'a':
        select_all();
        // select_all leaves the caret where it was; here it goes to the end.
        caret_ = text_.size();
        return true;
      case 'c':
        if (selection_) clipboard().set_text(selected_text());
        return true;
      case 'x':
        if (selection_) {
          clipboard().set_text(selected_text());
          delete_selection();
        }
        return true;
      case 'v': {
        std::string pasted = clipboard().get_text();
        // A single-line editor turns pasted newlines into spaces before insert checks the byte
        // limit.
        if (!(options_ & kMultiline)) std::replace(pasted.begin(), pasted.end(), '\n', ' ');
        insert(pasted);
        return true;
      }
      default:
        return false;
    }
  }
  switch (*key.named) {
    case NamedKey::Enter:
      // Shift+Enter inserts a newline in any multi-line editor; plain Enter does so only without
      // kSubmitOnEnter. Otherwise Enter only sets submitted_.
      if (shift && (options_ & kMultiline)) {
        insert("\n");
      } else if ((options_ & kMultiline) && !(options_ & kSubmitOnEnter)) {
        insert("\n");
      } else {
        submitted_ = true;
      }
      return true;
    case NamedKey::Backspace:
      // A selection is deleted first. Otherwise Ctrl erases back to the previous word's start, and
      // plain Backspace erases one cluster.
      if (delete_selection()) return true;
      if (caret_ > 0)
        erase_range(ctrl ? prev_word_start(text_, caret_) : prev_cluster(text_, caret_), caret_);
      return true;
    case NamedKey::Delete:
      if (delete_selection()) return true;
      if (caret_ < text_.size())
        erase_range(caret_, ctrl ? next_word_end(text_, caret_) : next_cluster(text_, caret_));
      return true;
    case NamedKey::ArrowLeft:
      // Without Shift, an existing selection collapses to its left end.
      if (selection_ && !shift) {
        move_to(std::min(selection_->first, selection_->second), false);
      } else {
        move_to(ctrl ? prev_word_start(text_, caret_) : prev_cluster(text_, caret_), shift);
      }
      return true;
    case NamedKey::ArrowRight:
      if (selection_ && !shift) {
        move_to(std::max(selection_->first, selection_->second), false);
      } else {
        move_to(ctrl ? next_word_end(text_, caret_) : next_cluster(text_, caret_), shift);
      }
      return true;
    case NamedKey::Home:
      move_to(ctrl ? 0 : line_start(text_, caret_), shift);
      return true;
    case NamedKey::End:
      move_to(ctrl ? text_.size() : line_end(text_, caret_), shift);
      return true;
    case NamedKey::ArrowUp:
    case NamedKey::ArrowDown: {
      std::size_t start = line_start(text_, caret_);
      // The column counts clusters, not bytes, so a caret after "é" stands one column in.
      std::size_t column = count_clusters(text_, start, caret_);
      if (*key.named == NamedKey::ArrowUp) {
        // On the first or last line the key goes unused, so the caller can pass it on.
        if (start == 0) return false;
        std::size_t prev = line_start(text_, start - 1);
        // The previous line runs from prev to its newline at start − 1; a shorter line puts the
        // caret at its end.
        move_to(advance_clusters(text_, prev, start - 1, column), shift);
      } else {
        std::size_t end = line_end(text_, caret_);
        if (end >= text_.size()) return false;
        move_to(advance_clusters(text_, end + 1, line_end(text_, end + 1), column), shift);
      }
      return true;
    }
    default:
      return false;
  }
}

bool TextInput::perform_action(std::uint8_t kind, std::string_view text) {
  // A copy taken before the action, so the result reports a real change.
  std::string before = text_;
  if (kind == kActionSetValue) {
    // set_text has no byte limit of its own, so the check is made here. Only the new value's
    // length counts, since it replaces everything.
    if (max_bytes_ && text.size() > *max_bytes_) {
      refused_ = true;
      return false;
    }
    set_text(text);
    // SetValue moves the caret to the end even when the text did not change.
    caret_ = text_.size();
  } else if (kind == kActionReplaceSelectedText) {
    insert(text);
  } else {
    return false;
  }
  return text_ != before;
}

}  // namespace vesk_ui::widget::text_input
