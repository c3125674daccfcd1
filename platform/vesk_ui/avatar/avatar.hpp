// The avatar widget: a coloured disc with a person's initials.
#pragma once

#include <string>
#include <string_view>

#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/text_render.hpp"

namespace vesk_ui::widget::avatar {

class Avatar {
 public:
  // The first character of each of the first two words, upper-cased; one word gives one letter,
  // no words the empty text. Words are separated by white space. Input that is not valid UTF-8
  // gives the empty text.
  static std::string initials_for_name(std::string_view name);

  // A disc filling `r` in `fill` with the initials centred on it, in a text colour readable on
  // the fill, sized to the disc.
  static void draw_at(paint::Painter& painter, const text_render::TextRenderer& text,
                      const Rect& r, std::string_view initials, const Color& fill);
};

}  // namespace vesk_ui::widget::avatar
