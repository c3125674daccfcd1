/*
 * Keeps an editor text laid out as a sequence of blocks, each holding its own Pango layout, its
 * line starts and its line tops. update finds the common prefix and suffix of the old and new
 * text. It reuses the old blocks before the edit, reshapes forward through shape_block, and then
 * reuses shifted old blocks once a new line start matches an old one. place_blocks then stacks the
 * blocks vertically. caret_at, index_at and draw find blocks by byte index or by y with binary
 * searches, so they rely on blocks_ being sorted by start and by y, which update keeps.
 */
#include "vesk_ui/text/long_text.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/shaped.hpp"

namespace vesk_ui::text_render {

namespace {

// Pango units to pixels: with PANGO_SCALE at 1024, 15360 becomes 15.0.
double from_pango(int v) { return double(v) / PANGO_SCALE; }

// Only these fields are compared; any difference here makes update discard every block.
bool same_style(const TextStyle& a, const TextStyle& b) {
  return a.size == b.size && a.weight == b.weight && a.italic == b.italic &&
         a.wrap_width == b.wrap_width && a.ellipsize_width == b.ellipsize_width &&
         a.align == b.align && a.line_height_factor == b.line_height_factor;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) so that a cut never splits a character. If
// "é" sits at bytes 3–4, i = 4 gives 3.
std::size_t utf8_boundary_at_or_before(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The index of the last kept line starting at or before `rel` (relative to the block).
template <typename Block>
std::size_t line_at(const Block& b, std::size_t rel) {
  // upper_bound finds the first start past rel, so the line before it holds rel. With starts {0,
  // 40, 80} and rel 50, the result is 1.
  auto it = std::upper_bound(b.line_starts.begin(), b.line_starts.end(), rel);
  return it == b.line_starts.begin() ? 0 : std::size_t(it - b.line_starts.begin()) - 1;
}

// Keeps the first `lines` lines of a block; the next line's start becomes its end.
template <typename Block>
void truncate(Block& b, std::size_t lines) {
  // Requires lines < line_starts.size(). line_tops keeps one more entry, the dropped line's top,
  // so height() stays the bottom of the last kept line.
  b.end = b.start + b.line_starts[lines];
  b.line_starts.resize(lines);
  b.line_tops.resize(lines + 1);
  b.paragraph_end = false;
}

}  // namespace

LongTextLayout::Block LongTextLayout::shape_block(const TextRenderer& renderer, std::size_t start,
                                                  std::size_t paragraph_end, bool whole) {
  Block b;
  b.start = start;
  // When a window yields only one line, that line may be cut, so the window doubles and shapes
  // again. A 2000-byte unbroken line takes windows of 512, 1024 and 2048 bytes.
  for (std::size_t window = kBlockBytes;; window *= 2) {
    const bool to_end = whole || paragraph_end - start <= window;
    const std::size_t end =
        to_end ? paragraph_end : utf8_boundary_at_or_before(text_, start + window);
    b.shaped = renderer.shape(std::string_view(text_).substr(start, end - start), style_);
    // Counts every attempt, including the discarded ones.
    shaped_bytes_ += end - start;
    PangoLayout* l = b.shaped->layout;
    b.line_starts.clear();
    b.line_tops.clear();
    PangoLayoutIter* it = pango_layout_get_iter(l);
    int y1 = 0;
    do {
      int top = 0;
      // After the loop, y1 holds the last line's bottom, which becomes the extra line_tops entry.
      pango_layout_iter_get_line_yrange(it, &top, &y1);
      b.line_starts.push_back(std::uint32_t(pango_layout_iter_get_line_readonly(it)->start_index));
      b.line_tops.push_back(from_pango(top));
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    b.line_tops.push_back(from_pango(y1));
    if (to_end) {
      b.end = paragraph_end;
      // Without whole, end is always a newline or the text's end. With whole, paragraph_end may be
      // an old block's end in the middle of a paragraph, so the byte there decides.
      b.paragraph_end = !whole || paragraph_end == text_.size() || text_[paragraph_end] == '\n';
      return b;
    }
    // The window's last line may be cut short: it starts the next block.
    if (b.lines() >= 2) {
      truncate(b, b.lines() - 1);
      return b;
    }
  }
}

// Blocks are sorted by start. An index before the first block maps to block 0.
std::size_t LongTextLayout::block_at(const std::vector<Block>& blocks, std::size_t index) const {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), index,
                             [](std::size_t i, const Block& b) { return i < b.start; });
  return it == blocks.begin() ? 0 : std::size_t(it - blocks.begin()) - 1;
}

// Must run after every change to blocks_, since each y is the sum of the heights above it.
void LongTextLayout::place_blocks() {
  double y = 0;
  for (Block& b : blocks_) {
    b.y = y;
    y += b.height();
  }
}

void LongTextLayout::update(const TextRenderer& renderer, std::string_view given,
                            const TextStyle& style) {
  // Reset so that shaped_bytes() reports this update only.
  shaped_bytes_ = 0;
  const bool same = !blocks_.empty() && scale_ == renderer.text_scale() && same_style(style, style_);
  if (same && given == text_) return;
  // Pango takes valid UTF-8 only; a damaged text is laid out as its repaired form.
  std::string repaired;
  std::string_view text = given;
  // The second comparison below sees the repaired form, so a damaged text that repairs to the
  // current text_ changes nothing.
  if (!g_utf8_validate(given.data(), gssize(given.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(given.data(), gssize(given.size()));
    repaired = fixed;
    g_free(fixed);
    text = repaired;
  }
  if (same && text == text_) return;

  // When the style or scale changed, old stays empty and shaping starts at byte 0.
  std::vector<Block> old = same ? std::move(blocks_) : std::vector<Block>{};
  // The first changed byte, and how many bytes at the end stayed.
  const std::size_t n_old = text_.size(), n_new = text.size();
  std::size_t first = 0, kept_end = 0;
  if (same) {
    const std::size_t common = std::min(n_old, n_new);
    // first is the length of the common prefix, and kept_end the common suffix, capped so the two
    // don't overlap. Old "abcd" and new "abXcd" give first 2 and kept_end 2, so unchanged_from is
    // 3.
    first = std::size_t(std::mismatch(text_.begin(), text_.begin() + std::ptrdiff_t(common),
                                      text.begin())
                            .first -
                        text_.begin());
    while (kept_end < common - first && text_[n_old - 1 - kept_end] == text[n_new - 1 - kept_end])
      ++kept_end;
  }
  text_.assign(text);
  style_ = style;
  scale_ = renderer.text_scale();
  // Shifts old offsets after the edit; it is +1 in the example above.
  const std::ptrdiff_t delta = std::ptrdiff_t(n_new) - std::ptrdiff_t(n_old);

  std::vector<Block> blocks;
  std::size_t pos = 0;
  if (!old.empty()) {
    // From the line before the one holding the first change: a word there may move back up.
    std::size_t k = block_at(old, first);
    std::size_t li = line_at(old[k], first - old[k].start);
    if (li > 0) {
      --li;
    } else if (k > 0 && !old[k - 1].paragraph_end) {
      --k;
      li = old[k].lines() - 1;
    }
    blocks.assign(old.begin(), old.begin() + std::ptrdiff_t(k));
    pos = old[k].start + old[k].line_starts[li];
    // Keeps the old block's first li lines as a truncated copy. With li == 0 the whole block is
    // shaped again.
    if (li > 0) {
      blocks.push_back(old[k]);
      truncate(blocks.back(), li);
    }
  }

  // A line start of the new layout at or after `unchanged_from` that the old layout has too:
  // from there on both are the same, and the old blocks are kept.
  const std::size_t unchanged_from = n_new - kept_end;
  auto old_line = [&](std::size_t s) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // Starts at or before first could still be affected by the edit. s - delta is the same byte in
    // the old text.
    if (old.empty() || s < unchanged_from || s <= first) return std::nullopt;
    const std::size_t s_old = std::size_t(std::ptrdiff_t(s) - delta);
    const std::size_t j = block_at(old, s_old);
    const Block& o = old[j];
    // The +1 admits an empty paragraph, whose block starts and ends at the same byte.
    if (s_old < o.start || s_old >= o.end + (o.paragraph_end ? 1 : 0)) return std::nullopt;
    const std::size_t m = line_at(o, s_old - o.start);
    if (o.start + o.line_starts[m] != s_old) return std::nullopt;
    return std::pair{j, m};
  };
  // Old layouts depend only on their own bytes, so they are reused with shifted offsets;
  // place_blocks recomputes their y.
  auto keep_old_from = [&](std::size_t j) {
    for (; j < old.size(); ++j) {
      Block o = old[j];
      o.start = std::size_t(std::ptrdiff_t(o.start) + delta);
      o.end = std::size_t(std::ptrdiff_t(o.end) + delta);
      blocks.push_back(std::move(o));
    }
  };

  for (;;) {
    const std::size_t found = text_.find('\n', pos);
    const std::size_t paragraph_end = found == std::string::npos ? n_new : found;
    Block b = shape_block(renderer, pos, paragraph_end);
    // The block reaches the end of the text, so no later line start exists to match.
    const bool last = b.paragraph_end && b.end >= n_new;
    // A block ending a paragraph is followed by the byte after its newline.
    const std::size_t next = b.paragraph_end ? b.end + 1 : b.end;
    bool synced = false;
    for (std::size_t i = 1; i <= b.lines() && !synced; ++i) {
      if (i == b.lines() && last) break;
      const std::size_t s = i < b.lines() ? b.start + b.line_starts[i] : next;
      const auto match = old_line(s);
      if (!match) continue;
      // Cuts before the matching line so that the old layout supplies it.
      if (i < b.lines()) truncate(b, i);
      blocks.push_back(std::move(b));
      auto [j, m] = *match;
      // An old layout cannot be split at a line, so the old block's remaining lines are shaped
      // anew from s as whole lines. They match the old ones because lines depend only on the text
      // from their start.
      if (m > 0) {
        // The rest of that old block, as whole lines.
        const std::size_t end = std::size_t(std::ptrdiff_t(old[j].end) + delta);
        blocks.push_back(shape_block(renderer, s, end, true));
        ++j;
      }
      keep_old_from(j);
      synced = true;
    }
    if (synced) break;
    blocks.push_back(std::move(b));
    if (last) break;
    pos = next;
  }
  blocks_ = std::move(blocks);
  place_blocks();
}

double LongTextLayout::height() const {
  // The bottom of the last block.
  return blocks_.empty() ? 0.0 : blocks_.back().y + blocks_.back().height();
}

CaretPos LongTextLayout::caret_at(std::size_t byte_index) const {
  if (blocks_.empty()) return {};
  const std::size_t i = utf8_boundary_at_or_before(text_, byte_index);
  const Block& b = blocks_[block_at(blocks_, i)];
  // Clamps into the block. The newline byte after a paragraph-end block maps to that block's end,
  // so the caret in "ab\n" at byte 2 stands after "b".
  const std::size_t rel = std::min(i, b.end) - std::min(b.start, i);
  PangoRectangle strong;
  pango_layout_get_cursor_pos(b.shaped->layout, int(rel), &strong, nullptr);
  return {from_pango(strong.x), b.y + from_pango(strong.y), from_pango(strong.height)};
}

std::size_t LongTextLayout::index_at(Point p) const {
  if (blocks_.empty()) return 0;
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), p.y,
                             [](double y, const Block& b) { return y < b.y; });
  const Block& b = it == blocks_.begin() ? blocks_.front() : *std::prev(it);
  // Inside the block's kept lines: its layout may hold one more, which the next block shows.
  const double y = std::clamp(p.y - b.y, 0.0, std::max(b.height() - 0.5, 0.0));
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(b.shaped->layout, int(p.x * PANGO_SCALE), int(y * PANGO_SCALE), &index,
                           &trailing);
  // trailing counts characters past the hit's leading edge; the loop walks that many forward.
  const char* laid = pango_layout_get_text(b.shaped->layout);
  const char* s = laid + index;
  for (int n = 0; n < trailing && *s; ++n) s = g_utf8_next_char(s);
  // Clamped so that a hit near the bottom never passes the block's end.
  return std::min(b.start + std::size_t(s - laid), b.end);
}

void LongTextLayout::draw(const TextRenderer& renderer, paint::Painter& p, Point at,
                          const Color& color, double top, double bottom) const {
  // The first block whose bottom lies below top; drawing stops at the first block starting at or
  // below bottom.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), top,
                             [](double y, const Block& b) { return y < b.y + b.height(); });
  constexpr double kWide = 1e6;  // the band clips rows, not columns
  for (; it != blocks_.end() && it->y < bottom; ++it) {
    const Block& b = *it;
    // Empty paragraphs take height but draw nothing.
    if (b.end == b.start) continue;
    // The clip is limited to the block's kept rows, so the extra line in a truncated layout stays
    // hidden.
    renderer.draw_shaped(p, {at.x, at.y + b.y}, *b.shaped,
                         std::string_view(text_).substr(b.start, b.end - b.start), color, style_,
                         Rect{at.x - kWide, at.y + b.y, at.x + kWide, at.y + b.y + b.height()});
  }
}

}  // namespace vesk_ui::text_render
