#include "vesk_ui/video_player/video_player.hpp"

namespace vesk_ui::widget::video_player {

std::expected<layout::NodeId, layout::LayoutError> VideoPlayer::build_leaf(
    layout::LayoutTree& tree, const layout::Style& style) {
  auto leaf = tree.new_leaf(style);
  if (!leaf) return leaf;
  if (auto r = tree.bind(*leaf, this); !r) return std::unexpected(r.error());
  return leaf;
}

void VideoPlayer::apply_layout(const layout::LayoutTree& tree, layout::NodeId node, double x,
                               double y) {
  auto l = tree.layout(node);
  if (!l) return;
  rect_ = Rect::from_xywh(x + l->x, y + l->y, l->width, l->height);
}

void VideoPlayer::feed_frame(std::span<const std::uint8_t> unit) {
  last_.assign(unit.begin(), unit.end());
  ++fed_;
}

}  // namespace vesk_ui::widget::video_player
