// The layout of an editor's text, kept from frame to frame and shaped again only near each edit.
//
// Shaping a long paragraph whole costs far more than a frame (and grows faster than its length),
// so the text is kept as blocks of whole lines: a paragraph, or a run of about kBlockBytes of a
// paragraph's lines, each shaped on its own from a line start. Lines depend only on the text from
// their line start, so the blocks stack into the layout the whole text would have. An edit shapes
// the text again from the line before it, block by block, until a line start meets one of the old
// layout's in the unchanged rest; from there the old blocks stay. A frame then measures, places
// the caret and draws from the blocks it touches: a keystroke in 64 KiB costs a line or a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_ui/text/text_render.hpp"

namespace vesk_ui::text_render {

class LongTextLayout {
 public:
  // A block is cut at the last line start before this many bytes of its paragraph.
  static constexpr std::size_t kBlockBytes = 512;

  // Brings the layout up to `text` as `renderer` shapes it with `style`. A change of style or of
  // the renderer's text scale shapes everything again.
  void update(const TextRenderer& renderer, std::string_view text, const TextStyle& style);

  const std::string& text() const { return text_; }
  double height() const;
  // Where the caret for a byte index stands (clamped to the text), in the layout's coordinates.
  CaretPos caret_at(std::size_t byte_index) const;
  // The byte index nearest to a point in the layout's coordinates.
  std::size_t index_at(Point p) const;
  // Draws the lines that meet the band from `top` to `bottom` (layout coordinates), with the
  // layout's top-left corner at `at`.
  void draw(const TextRenderer& renderer, paint::Painter& p, Point at, const Color& color,
            double top, double bottom) const;

  // For tests and benchmarks: the blocks held and the bytes the last update shaped.
  std::size_t block_count() const { return blocks_.size(); }
  std::size_t shaped_bytes() const { return shaped_bytes_; }

 private:
  struct Block {
    std::size_t start = 0, end = 0;  // the block's bytes of the text
    bool paragraph_end = false;      // `end` is a line feed or the end of the text
    std::shared_ptr<const TextRenderer::Shaped> shaped;
    // Kept lines: starts relative to `start`, and tops (one more: the bottom of the last).
    std::vector<std::uint32_t> line_starts;
    std::vector<double> line_tops;
    double y = 0;  // top in the whole layout
    std::size_t lines() const { return line_starts.size(); }
    double height() const { return line_tops.back(); }
  };

  // Shapes the text from `start` (a line start) within its paragraph ending at `paragraph_end`:
  // up to the paragraph's end when it is near, else up to the last line start in a window of
  // kBlockBytes. With `whole`, the range [start, paragraph_end) is one block of whole lines.
  Block shape_block(const TextRenderer& renderer, std::size_t start, std::size_t paragraph_end,
                    bool whole = false);
  // The block holding the caret or line at `index` (the last starting at or before it).
  std::size_t block_at(const std::vector<Block>& blocks, std::size_t index) const;
  void place_blocks();

  std::string text_;
  TextStyle style_;
  float scale_ = 0;
  std::vector<Block> blocks_;
  std::size_t shaped_bytes_ = 0;
};

}  // namespace vesk_ui::text_render
