/*
 * Holds the menu's open, highlight and choice state and turns keys, pointer events and semantic
 * actions into highlight moves, choices or closing. Opening resets the choice and the highlight.
 * Choosing runs the item's handler, records the index for `take_chosen`, and closes. Positions are
 * compared against `rect()`, whose size already includes `scale_`.
 */
#include "vesk_ui/context_menu/context_menu.hpp"

#include <algorithm>
#include <charconv>

namespace vesk_ui::widget::context_menu {

namespace {
constexpr std::string_view kItemPrefix = "context-menu:item:";
}

std::string item_control_id(std::size_t index) {
  return std::string(kItemPrefix) + std::to_string(index);
}

void ContextMenu::open_at(Point p) {
  origin_ = p;
  shown_ = true;
  // A reopened menu reports no earlier choice and starts with nothing highlighted.
  chosen_.reset();
  highlighted_.reset();
}

void ContextMenu::open_at_clamped(Point p, const Rect& bounds) {
  // A menu larger than the bounds keeps its top-left corner inside them.
  double x = std::max(std::min(p.x, bounds.x1 - width()), bounds.x0);
  // The min is taken before the max, so the top edge wins. With bounds y0 0 and y1 100, a height
  // of 150 and p.y 50, min gives -50 and max gives 0.
  double y = std::max(std::min(p.y, bounds.y1 - height()), bounds.y0);
  open_at({x, y});
}

bool ContextMenu::choose(std::size_t index) {
  if (!shown_ || index >= items_.size() || !items_[index].enabled) return false;
  // The handler runs before `chosen_` is set and the menu closes.
  if (items_[index].handler) items_[index].handler();
  chosen_ = index;
  shown_ = false;
  return true;
}

std::optional<std::size_t> ContextMenu::item_at(Point p) const {
  // The row-height test also rejects NaN and zero, which would otherwise divide by zero below.
  if (!rect().contains(p) || !(row_height() > 0)) return std::nullopt;
  auto i = std::size_t((p.y - origin_.y) / row_height());
  // This catches a point on the bottom edge that `contains` may accept. With origin y 100 and row
  // height 30, y 175 gives row 2.
  if (i >= items_.size()) return std::nullopt;
  return i;
}

void ContextMenu::step_highlight(int direction) {
  const std::size_t n = items_.size();
  if (n == 0) return;
  // With nothing highlighted the start sits just before the end it moves from, so the first step
  // lands on item 0 going down or on item n-1 going up.
  std::size_t i = highlighted_ ? *highlighted_ : (direction > 0 ? n - 1 : 0);
  // Disabled items are skipped; with none enabled the highlight stays.
  for (std::size_t tries = 0; tries < n; ++tries) {
    // Adding n-1 modulo n steps back without unsigned underflow: with n 4 and i 0, moving up gives
    // (0+4+3)%4 = 3.
    i = (i + n + std::size_t(direction > 0 ? 1 : n - 1)) % n;
    if (items_[i].enabled) {
      highlighted_ = i;
      return;
    }
  }
}

bool ContextMenu::handle_event(const Event& event, Modifiers /*mods*/, double scale) {
  if (!shown_) return false;
  if (!(scale > 0)) scale = 1;
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    // Key releases are used but do nothing, so they never reach what lies under the menu.
    if (!key->pressed) return true;
    if (key->is(NamedKey::Escape)) {
      close();
      return true;
    }
    if (key->is(NamedKey::ArrowDown) || key->is(NamedKey::Tab)) {
      step_highlight(1);
      return true;
    }
    if (key->is(NamedKey::ArrowUp)) {
      step_highlight(-1);
      return true;
    }
    if (key->is(NamedKey::Home)) {
      highlighted_.reset();
      step_highlight(1);
      return true;
    }
    if (key->is(NamedKey::End)) {
      highlighted_.reset();
      step_highlight(-1);
      return true;
    }
    if (key->is(NamedKey::Enter) || key->character == " ") {
      if (highlighted_) choose(*highlighted_);
      return true;
    }
    return false;
  }
  if (const auto* m = std::get_if<PointerMove>(&event)) {
    // The highlight follows the pointer and leaves with it.
    auto at = item_at({m->x / scale, m->y / scale});
    const bool changed = at != highlighted_;
    highlighted_ = at;
    // Leaving the items is reported once, when the highlight clears; later moves outside are not
    // used.
    return at.has_value() || changed;
  }
  if (const auto* b = std::get_if<PointerButton>(&event)) {
    Point p{b->x / scale, b->y / scale};
    if (!rect().contains(p)) {
      if (b->pressed) close();
      // False lets the press that closed the menu still reach whatever is under it.
      return false;
    }
    // Items are chosen on release so the press that opened nothing cannot choose.
    if (b->button == MouseButton::Primary && !b->pressed) {
      if (auto at = item_at(p)) choose(*at);
    }
    return true;
  }
  // The wheel is used while shown, so content behind the menu does not scroll.
  return std::holds_alternative<Wheel>(event);
}

bool ContextMenu::perform_semantic_action(std::string_view id, std::uint8_t kind) {
  if (!shown_ || !id.starts_with(kItemPrefix)) return false;
  id.remove_prefix(kItemPrefix.size());
  std::size_t index = 0;
  // from_chars must consume the whole remainder, so "3x", an empty number or a sign are all
  // refused.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
  if (ec != std::errc() || end != id.data() + id.size() || index >= items_.size()) return false;
  if (kind == 1) {
    // Focus highlights even a disabled item; the choose path below refuses it instead.
    highlighted_ = index;
    return true;
  }
  if (kind == 0 || kind == 2) return choose(index);
  return false;
}

}  // namespace vesk_ui::widget::context_menu
