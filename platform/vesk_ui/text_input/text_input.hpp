// A text editor widget: its text, caret and selection (byte offsets at UTF-8 boundaries),
// placeholder, focus and the author it writes for, and the editing keys, pointer selection and
// clipboard. Painting lives beside it (text_input_draw.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_ui/geometry.hpp"
#include "vesk_ui/text/long_text.hpp"
#include "vesk_ui/widget/event.hpp"

namespace vesk_ui::paint {
class Painter;
}
namespace vesk_ui::theme {
struct Theme;
}
namespace vesk_ui::text_render {
class TextRenderer;
}

namespace vesk_ui::widget::text_input {

// Horizontal space the editor keeps on each side of its text; above and below it keeps the
// theme's small gap.
inline constexpr double kTextPadX = 11;

// Option bits of a text input.
using Options = std::uint32_t;
inline constexpr Options kMultiline = 1u << 0;      // Shift+Enter inserts a line break
inline constexpr Options kSubmitOnEnter = 1u << 1;  // Enter submits instead of inserting

// The system clipboard as the editors use it. The host installs SDL's; without one, a clipboard
// private to the process stands in (headless tests).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string get_text() = 0;
  virtual void set_text(const std::string& text) = 0;
};
// Installs `clipboard` (not owned; null restores the private one).
void set_clipboard(Clipboard* clipboard);
Clipboard& clipboard();

// Maps a point relative to the editor's top-left corner to a byte index of its text. The painter
// installs one that knows the font and wrapping; without it a fixed-advance estimate is used.
using HitTest = std::function<std::size_t(std::string_view text, Point local)>;

// Text-carrying semantic action kinds of the accessibility layer.
inline constexpr std::uint8_t kActionReplaceSelectedText = 7;
inline constexpr std::uint8_t kActionSetValue = 8;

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
  // An insertion that would take the text past the byte limit is refused whole: nothing
  // changes, and `refused` says so until the text next changes.
  void insert(std::string_view text);

  // The most bytes the text may hold; none by default.
  void set_max_bytes(std::optional<std::size_t> max) { max_bytes_ = max; }
  std::optional<std::size_t> max_bytes() const { return max_bytes_; }
  // True after typing, a paste or a set value was refused for the byte limit, until the text
  // changes.
  bool refused() const { return refused_; }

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
  void set_hit_test(HitTest hit_test) { hit_test_ = std::move(hit_test); }

  // One input event; pointer positions are window pixels, divided by `scale`. Keys and text
  // reach a focused editor only; a press inside the editor places the caret. True when the
  // editor used the event.
  bool handle_event(const Event& event, Modifiers mods, double scale);
  // ReplaceSelectedText or SetValue from the accessibility layer; true when the text changed.
  bool perform_action(std::uint8_t kind, std::string_view text);

  // The selected text; empty without a selection.
  std::string selected_text() const;
  void select_all() { select(0, text_.size()); }

  // Paints the editor into `rect`: its text (or placeholder), selection and, when `focused`, the
  // caret.
  void draw(paint::Painter& painter, const theme::Theme& theme,
            const text_render::TextRenderer& text, const Rect& rect, bool focused) const;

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
  bool dragging_ = false;
  std::optional<std::size_t> max_bytes_;
  bool refused_ = false;
  Rect rect_;
  HitTest hit_test_;
  // The text's layout as the last draw made it, shaped again only near each edit.
  mutable text_render::LongTextLayout layout_;

  bool handle_key(const KeyEvent& key, Modifiers mods);
  std::size_t index_at(Point window_point, double scale) const;
  // Moves the caret; with `extend` the selection grows from its anchor, else it is dropped.
  void move_to(std::size_t index, bool extend);
  void erase_range(std::size_t a, std::size_t b);
  bool delete_selection();
};

}  // namespace vesk_ui::widget::text_input
