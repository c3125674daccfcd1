/*
 * Connects the player to the layout and paint passes. build_leaf adds a node bound to this player,
 * apply_layout turns that node's computed place into rect_, feed_frame decodes units into
 * picture_, and draw paints picture_ over rect_. rect_ and picture_ are the state these steps
 * share, so nothing shows until there is both a layout and a decoded picture.
 */
#include "vesk_ui/video_player/video_player.hpp"

#include <utility>

#include "vesk_ui/paint/image_store.hpp"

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
  // Counted before decoding, so frames_fed includes units that decode to nothing or fail.
  ++fed_;
  auto decoded = decoder_.decode(unit);
  if (!decoded) return;
  auto image = paint::Image::from_rgba8(decoded->width, decoded->height, std::move(decoded->rgba));
  if (image.is_valid()) picture_ = std::move(image);
}

void VideoPlayer::draw(PaintCtx& ctx, state::State& /*state*/) { paint(ctx.painter, rect_, 0); }

void VideoPlayer::paint(paint::Painter& painter, const Rect& rect, double radius) const {
  if (!has_picture() || rect.is_empty()) return;
  image_store::paint_image_cover(painter, picture_, rect, radius);
}

}  // namespace vesk_ui::widget::video_player
