// A push button: a rounded fill with a centred label. Stateless apart from what it shows; the
// caller records where it was drawn and routes clicks itself.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace vesk_ui::widget::button {

enum class Kind : std::uint8_t {
  Secondary,  // a raised neutral fill
  Primary,    // the accent fill, for the one main action of a surface
};

struct Button {
  std::string label;
  double corner_radius = 8;
  double text_size = 14;
  Kind kind = Kind::Secondary;
  bool disabled = false;
  bool hovered = false;

  // Paints the button filling `rect`.
  void draw(paint::Painter& painter, const theme::Theme& theme,
            const text_render::TextRenderer& text, const Rect& rect) const;
};

}  // namespace vesk_ui::widget::button
