// A video widget: a leaf in the layout tree that receives its rectangle from the layout pass,
// decodes the H.264 access units it is fed and paints the newest picture over that rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vesk_callstream/decoder.hpp"
#include "vesk_ui/paint/image.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::widget::video_player {

class VideoPlayer : public Widget {
 public:
  std::string_view name() const override { return "VideoPlayer"; }

  // A leaf with `style`, bound to this player.
  std::expected<layout::NodeId, layout::LayoutError> build_leaf(layout::LayoutTree& tree,
                                                                const layout::Style& style);
  void apply_layout(const layout::LayoutTree& tree, layout::NodeId node, double x,
                    double y) override;
  Rect app_bounds() const override { return rect_; }
  const Rect& rect() const { return rect_; }

  // Decodes one Annex-B access unit; the picture it completes replaces the shown one. A unit
  // that completes none, or a damaged one, leaves the last picture up.
  void feed_frame(std::span<const std::uint8_t> unit);
  std::size_t frames_fed() const { return fed_; }

  bool has_picture() const { return picture_.is_valid(); }
  // The newest decoded picture. Its pixels are kept as decoded; the painter converts and scales
  // them once, on the first frame that shows them, so pictures replaced unseen cost nothing.
  const paint::Image& picture() const { return picture_; }

  // The picture scaled to cover the laid-out rectangle, centred, the overflow cut off. Nothing
  // without a picture or without an area.
  void draw(PaintCtx& ctx, state::State& state) override;
  // The same over `rect` (the tile the view paints, where layout put the player unless the tile
  // moved after layout), inside corners rounded by `radius`.
  void paint(paint::Painter& painter, const Rect& rect, double radius) const;

 private:
  Rect rect_;
  vesk_callstream::decoder::H264Decoder decoder_;
  paint::Image picture_;
  std::size_t fed_ = 0;
};

}  // namespace vesk_ui::widget::video_player
