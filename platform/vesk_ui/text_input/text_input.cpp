#include "vesk_ui/text_input/text_input.hpp"

#include <algorithm>

namespace vesk_ui::widget::text_input {

namespace {
std::size_t boundary_at_or_before(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
}  // namespace

void TextInput::set_text(std::string_view text) {
  if (text == text_) return;
  text_ = text;
  dirty_ = true;
  caret_ = boundary_at_or_before(text_, caret_);
  if (caret_ > text_.size()) caret_ = text_.size();
  selection_.reset();
}

void TextInput::set_caret(std::size_t byte_index) {
  caret_ = boundary_at_or_before(text_, byte_index);
}

void TextInput::insert(std::string_view text) {
  if (selection_) {
    auto [a, b] = *selection_;
    if (a > b) std::swap(a, b);
    a = boundary_at_or_before(text_, a);
    b = boundary_at_or_before(text_, b);
    text_.erase(a, b - a);
    caret_ = a;
    selection_.reset();
    dirty_ = true;
  }
  if (text.empty()) return;
  text_.insert(caret_, text);
  caret_ += text.size();
  dirty_ = true;
}

void TextInput::select(std::size_t from, std::size_t to) {
  selection_ = std::pair{boundary_at_or_before(text_, from), boundary_at_or_before(text_, to)};
}

}  // namespace vesk_ui::widget::text_input
