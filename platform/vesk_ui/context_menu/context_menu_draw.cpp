// Painting of the open menu: a popover card with one row per item, the highlighted row raised,
// destructive items in the danger colour and disabled ones muted.
#include <string_view>

#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/paint/surface.hpp"

namespace vesk_ui::widget::context_menu {

namespace {

// The glyph shown for an item's icon code; codes without one show none.
std::string_view icon_glyph(std::uint32_t icon) {
  switch (icon) {
    case 15: return "↑";
    case 16: return "↓";
    case 18: return "+";
    case 36: return "🗄";
    case 49: return "✎";
    case 55: return "📌";
    case 78: return "🗑";
    default: return {};
  }
}

constexpr double kRadius = 10;
constexpr double kRowInset = 4;
constexpr double kHighlightRadius = 6;
constexpr double kIconCentre = 22;
constexpr double kLabelLeft = 42;
constexpr double kLabelSize = 14;
constexpr double kIconSize = 14;

}  // namespace

void ContextMenu::draw(paint::Painter& p, const theme::Theme& theme,
                       const text_render::TextRenderer& text) const {
  if (!shown_) return;
  namespace surface = paint::surface;
  const Rect r = rect();
  const double s = scale_;
  const double rh = row_height();
  surface::shadow(p, r, kRadius * s, theme.popover_shadow);
  p.fill_rounded_rect(r, kRadius * s, theme.popover);
  surface::edge_outline(p, r, kRadius * s, tokens::colors::Colors::edge_on(theme.popover));

  text_render::TextStyle label_style;
  label_style.size = kLabelSize * s;
  label_style.ellipsize_width = r.width() - (kLabelLeft + 12) * s;
  text_render::TextStyle icon_style;
  icon_style.size = kIconSize * s;
  const auto colors = theme.colors();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const MenuItem& item = items_[i];
    const Rect row{r.x0, r.y0 + rh * double(i), r.x1, r.y0 + rh * double(i + 1)};
    const double cy = row.center().y;
    // The row under the pointer or the keyboard is raised, as in any desktop menu; a disabled
    // row cannot be chosen, so it never looks chosen.
    if (highlighted_ == i && item.enabled)
      p.fill_rounded_rect({row.x0 + kRowInset * s, row.y0 + s, row.x1 - kRowInset * s, row.y1 - s},
                          kHighlightRadius * s, colors.lift(1.0));
    const Color ink = !item.enabled      ? theme.muted
                      : item.destructive ? theme.danger_text
                                         : theme.text;
    if (auto glyph = icon_glyph(item.icon); !glyph.empty()) {
      const auto g = text.measure(glyph, icon_style);
      text.draw(p, {row.x0 + kIconCentre * s - g.width / 2, cy - g.height / 2}, glyph,
                item.destructive && item.enabled ? theme.danger_text : theme.muted, icon_style);
    }
    const auto l = text.measure(item.label, label_style);
    text.draw(p, {row.x0 + kLabelLeft * s, cy - l.height / 2}, item.label, ink, label_style);
  }
}

}  // namespace vesk_ui::widget::context_menu
