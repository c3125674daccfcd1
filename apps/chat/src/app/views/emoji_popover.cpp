// The emoji picker: a fixed set of frequent emoji and four categories, opened from the composer
// or from a message's add-reaction chip.
#include <array>
#include <cmath>
#include <string_view>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/composer.hpp"
#include "app/views/views.hpp"

namespace chat {

using vesk_ui::Rect;

namespace {

using Row = std::array<std::string_view, 12>;

// Six emoji, so the frequent block fills one row of seven cells.
constexpr std::array<std::string_view, 6> kFrequent = {"👍", "🎉", "❤️", "😂", "🚀", "👀"};

struct EmojiSet {
  std::string_view name;
  Row emoji;
};
// Each category has twelve emoji, which makes two grid rows: seven cells, then five.
constexpr std::array<EmojiSet, 4> kCategories = {{
    {"Smileys", {"😀", "😄", "😁", "😂", "🙂", "😉", "😍", "😎", "🤔", "😇", "🥳", "😴"}},
    {"Gestures", {"👍", "👎", "👏", "🙌", "🙏", "💪", "🤝", "👋", "✌️", "🤙", "👀", "🫶"}},
    {"Symbols", {"❤️", "🔥", "⭐", "✨", "🎉", "🚀", "💯", "✅", "❌", "⚡", "💡", "📌"}},
    {"Objects", {"☕", "🍕", "🎧", "📷", "🖥️", "📝", "🐛", "🌈", "🌙", "☀️", "🎈", "🧩"}},
}};

constexpr int kColumns = 7;
// A 296 px grid width split into 7 columns, about 42.29 px per cell before scaling.
constexpr double kCell = 296.0 / kColumns;
constexpr double kCellGap = 4;
constexpr double kGridGapBelow = 6;
constexpr double kEmojiSize = 19;
constexpr double kTitleSize = 13;
constexpr double kLabelSize = 10.5;

}  // namespace

// Places emoji row by row, seven to a row, and returns the y below the last row plus a gap.
// Example: twelve emoji take ceil(12/7) = 2 rows, returning top + 2·cell + 6k.
double paint_emoji_grid(Frame& f, std::span<const std::string_view> emoji, double left,
                        double top, double k) {
  const double cell_size = kCell * k;
  for (std::size_t i = 0; i < emoji.size(); ++i) {
    const double x = left + double(i % kColumns) * cell_size;
    const double y = top + double(i / kColumns) * cell_size;
    // Each cell is trimmed by `kCellGap` on its right and bottom, leaving gaps between
    // neighbouring hit areas.
    const Rect cell{x, y, x + cell_size - kCellGap * k, y + cell_size - kCellGap * k};
    draw_text_centred(f, emoji[i], f.theme.text, Weight::Regular, kEmojiSize * k, cell.center());
    f.hit(cell, ui_target::EmojiChoice{std::string(emoji[i])});
  }
  const double rows = std::ceil(double(emoji.size()) / kColumns);
  return top + rows * cell_size + kGridGapBelow * k;
}

void paint_emoji_popover(Frame& f, const ChatApp& app, const Panes& panes) {
  if (!app.emoji_picker_open) return;
  // A Dismiss target covering the whole window is pushed before the card and its cells.
  f.hit(panes.window, ui_target::Dismiss{});
  const Rect r = emoji_popover_rect(panes, app.emoji_anchor);
  paint_popover_card(f, r);
  // 1 unless a short window shrank the picker to fit.
  const double k = r.height() / geometry::kEmojiPopoverHeight;
  const double x = r.x0, y = r.y0;
  draw_text(f, app.emoji_target ? "Add reaction" : "Emoji", f.theme.text, kTitleSize * k,
            x + 14 * k, y + 12 * k);
  draw_text(f, "Frequent", f.theme.muted, kLabelSize * k, x + 14 * k, y + 36 * k);
  double top = paint_emoji_grid(f, kFrequent, x + 12 * k, y + 52 * k, k);
  for (const EmojiSet& c : kCategories) {
    draw_text(f, c.name, f.theme.muted, kLabelSize * k, x + 14 * k, top);
    top = paint_emoji_grid(f, c.emoji, x + 12 * k, top + 16 * k, k);
  }
}

}  // namespace chat
