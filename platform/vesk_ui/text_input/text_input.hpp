// The state of a text editor widget: its text, caret and selection (byte offsets at UTF-8
// boundaries), placeholder, focus and the author it writes for. Painting and key handling come
// with the views that use it; this holds what the app reads and writes between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_ui/geometry.hpp"

namespace vesk_ui::widget::text_input {

// Option bits of a text input.
using Options = std::uint32_t;
inline constexpr Options kMultiline = 1u << 0;      // Shift+Enter inserts a line break
inline constexpr Options kSubmitOnEnter = 1u << 1;  // Enter submits instead of inserting

class TextInput {
 public:
  // An editor whose text lives in the app (not bound to a document).
  static TextInput local(float text_size, Options options) { return TextInput(text_size, options); }

  float text_size() const { return text_size_; }
  Options options() const { return options_; }

  const std::string& text() const { return text_; }
  // Replaces the text; the caret moves to the end when it no longer lies inside it. Marks the
  // editor dirty only when the text changed.
  void set_text(std::string_view text);
  std::size_t caret() const { return caret_; }
  // Clamped to the text and moved back to a UTF-8 boundary.
  void set_caret(std::size_t byte_index);
  void move_caret_to_end() { caret_ = text_.size(); }
  // Inserts at the caret (replacing the selection) and moves the caret behind the insertion.
  void insert(std::string_view text);

  std::optional<std::pair<std::size_t, std::size_t>> selection() const { return selection_; }
  void select(std::size_t from, std::size_t to);
  void clear_selection() { selection_.reset(); }

  const std::string& placeholder() const { return placeholder_; }
  void set_placeholder(std::string_view text) { placeholder_ = text; }

  const std::string& local_author() const { return local_author_; }
  void set_local_author(std::string_view author) { local_author_ = author; }

  bool focused() const { return focused_; }
  void set_focused(bool focused) { focused_ = focused; }
  // Restarts the caret blink so the caret shows at once.
  void request_caret_redraw() { caret_redraw_ = true; }
  bool take_caret_redraw() { return std::exchange(caret_redraw_, false); }

  // True once after the text changed.
  bool take_dirty() { return std::exchange(dirty_, false); }
  // True once after Enter submitted the editor.
  bool take_submitted() { return std::exchange(submitted_, false); }
  void mark_submitted() { submitted_ = true; }

  // Where the last layout put the editor (logical pixels); empty before the first.
  const Rect& layout_rect() const { return rect_; }
  void set_layout_rect(const Rect& r) { rect_ = r; }

 private:
  TextInput(float size, Options options) : text_size_(size), options_(options) {}
  float text_size_ = 15;
  Options options_ = 0;
  std::string text_;
  std::size_t caret_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> selection_;
  std::string placeholder_;
  std::string local_author_;
  bool focused_ = false;
  bool caret_redraw_ = false;
  bool dirty_ = false;
  bool submitted_ = false;
  Rect rect_;
};

}  // namespace vesk_ui::widget::text_input
