// A popup menu: a column of items opened at a point. Its state (items, rectangle, shown,
// highlighted and chosen item) and its input: arrows and Home/End move the highlight, Enter or
// space choose, Escape or a click outside close. Painting lives beside it (context_menu_draw.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"
#include "vesk_ui/widget/event.hpp"

namespace vesk_ui::widget::context_menu {

struct MenuItem {
  std::string label;
  std::function<void()> handler;  // may be empty
  bool destructive = false;
  bool enabled = true;
  std::uint8_t style = 0;
  std::uint32_t icon = 0;
};

class ContextMenu {
 public:
  // Rows of `row_height` in a menu `width` wide, both in logical pixels before `scale`.
  ContextMenu(double row_height, double width, double scale, std::vector<MenuItem> items)
      : row_height_(row_height), width_(width), scale_(scale), items_(std::move(items)) {}

  const std::vector<MenuItem>& items() const { return items_; }
  double row_height() const { return row_height_ * scale_; }
  double width() const { return width_ * scale_; }
  double height() const { return row_height() * double(items_.size()); }

  // Opens with the top-left corner at `p`.
  void open_at(Point p);
  // Opens at `p`, moved so the menu stays inside `bounds` where it fits.
  void open_at_clamped(Point p, const Rect& bounds);
  void close() { shown_ = false; }
  bool shown() const { return shown_; }
  Rect rect() const { return Rect::from_xywh(origin_.x, origin_.y, width(), height()); }

  // The item chosen since the last look, taken once.
  std::optional<std::size_t> take_chosen() { return std::exchange(chosen_, std::nullopt); }
  // Chooses an enabled item, runs its handler and closes the menu.
  bool choose(std::size_t index);

  // Paints the open menu at its rectangle; nothing when closed.
  void draw(paint::Painter& painter, const theme::Theme& theme,
            const text_render::TextRenderer& text) const;

  // The item the keyboard or the pointer points at.
  std::optional<std::size_t> highlighted() const { return highlighted_; }
  // The item row under a point in logical pixels.
  std::optional<std::size_t> item_at(Point p) const;

  // One event while shown; pointer positions are window pixels, divided by `scale`. True when
  // the menu used it. A press outside closes the menu without using the press.
  bool handle_event(const Event& event, Modifiers mods, double scale);
  // "context-menu:item:N": actions 0 (click) and 2 (default) choose item N, 1 (focus) highlights
  // it. True when performed.
  bool perform_semantic_action(std::string_view id, std::uint8_t kind);

  // The open menu as a menu node with one item node per entry, each keyed by its semantic id
  // "context-menu:item:" and its index; none while closed.
  std::optional<a11y::AccessNode> accessibility() const;

 private:
  double row_height_, width_, scale_;
  std::vector<MenuItem> items_;
  Point origin_;
  bool shown_ = false;
  std::optional<std::size_t> chosen_;
  std::optional<std::size_t> highlighted_;

  void step_highlight(int direction);
};

// The semantic id of item `index`: "context-menu:item:" + index.
std::string item_control_id(std::size_t index);

}  // namespace vesk_ui::widget::context_menu
