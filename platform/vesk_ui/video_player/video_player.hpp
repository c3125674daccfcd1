// A video widget: a leaf in the layout tree that receives its rectangle from the layout pass and
// the encoded units of its stream. Decoding and painting come with the view that shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk_ui/widget.hpp"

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

  // Hands the player one encoded unit; the newest one is kept.
  void feed_frame(std::span<const std::uint8_t> unit);
  std::size_t frames_fed() const { return fed_; }
  const std::vector<std::uint8_t>& last_unit() const { return last_; }

 private:
  Rect rect_;
  std::vector<std::uint8_t> last_;
  std::size_t fed_ = 0;
};

}  // namespace vesk_ui::widget::video_player
