// Painting of the text editor: placeholder, selection, text and caret inside the editor's
// rectangle, and the hit test that maps a point back to the same text layout.
#include <algorithm>
#include <optional>
#include <utility>

#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text_input/text_input.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace vesk_ui::widget::text_input {

namespace {

using text_render::TextRenderer;
using text_render::TextStyle;

constexpr double kPadX = kTextPadX;
constexpr double kCaretWidth = 1.5;
constexpr float kSelectionAlpha = 0.38f;

double text_width(const Rect& rect) { return std::max(rect.width() - 2 * kPadX, 1.0); }

// A multi-line editor wraps to its width; a single-line one keeps one line and scrolls sideways.
TextStyle style_for(double size, const Rect& rect, bool multiline) {
  TextStyle st;
  st.size = size;
  if (multiline) st.wrap_width = text_width(rect);
  return st;
}

void paint_selection(paint::Painter& p, const text_render::LongTextLayout& layout,
                     std::pair<std::size_t, std::size_t> range, std::optional<double> wrap,
                     const Color& color) {
  auto [a, b] = range;
  if (a > b) std::swap(a, b);
  if (a == b) return;
  const auto from = layout.caret_at(a);
  const auto to = layout.caret_at(b);
  const double right = wrap.value_or(to.x);
  if (from.y == to.y) {
    p.fill_rect({from.x, from.y, to.x, from.y + from.height}, color);
    return;
  }
  p.fill_rect({from.x, from.y, std::max(right, from.x), from.y + from.height}, color);
  p.fill_rect({0, from.y + from.height, right, to.y}, color);
  p.fill_rect({0, to.y, to.x, to.y + to.height}, color);
}

}  // namespace

void TextInput::draw(paint::Painter& painter, const theme::Theme& theme,
                     const text_render::TextRenderer& text, const Rect& rect,
                     bool focused) const {
  if (rect.is_empty()) return;
  paint::Painter::Saved saved(painter);
  painter.clip(rect);
  const bool multiline = (options_ & kMultiline) != 0;
  const TextStyle st = style_for(text_size_, rect, multiline);
  const double pad_y = theme.gap;
  const double visible_height = rect.height() - 2 * pad_y;
  // The caret's line stays inside the editor: the text moves up as far as that takes.
  if (!text_.empty()) layout_.update(text, text_, st);
  const auto caret = text_.empty() ? text_render::CaretPos{} : layout_.caret_at(caret_);
  const double shift =
      text_.empty() ? 0.0 : std::max(caret.y + caret.height - visible_height, 0.0);
  // A single line moves left as far as keeps the caret in view.
  const double shift_x = multiline || text_.empty()
                             ? 0.0
                             : std::max(caret.x + kCaretWidth - text_width(rect), 0.0);
  painter.translate(rect.x0 + kPadX - shift_x, rect.y0 + pad_y - shift);

  if (text_.empty()) {
    // An empty editor is sized for one line, so a long placeholder ends in "…" instead of
    // wrapping onto a line the editor cuts off.
    if (!placeholder_.empty()) {
      TextStyle one = st;
      one.ellipsize_width = text_width(rect);
      one.wrap_width.reset();
      text.draw(painter, {0, 0}, placeholder_, theme.muted, one);
    }
  } else {
    if (selection_)
      paint_selection(painter, layout_, *selection_, st.wrap_width,
                      theme.accent.multiply_alpha(kSelectionAlpha));
    // Only the lines in view are drawn.
    layout_.draw(text, painter, {0, 0}, theme.text, shift - pad_y, shift + rect.height());
  }
  if (focused) {
    const auto c = text_.empty() ? text.caret_at(text_, st, caret_) : caret;
    painter.fill_rect({c.x, c.y, c.x + kCaretWidth, c.y + c.height}, theme.text);
  }
}

}  // namespace vesk_ui::widget::text_input
