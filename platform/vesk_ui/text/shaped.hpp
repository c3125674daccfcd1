// A Pango layout kept by its owner (text_render.hpp's TextRenderer::Shaped): for the text code
// that reads a kept layout's lines itself. Not for views.
#pragma once

#include <pango/pangocairo.h>

#include "vesk_ui/text/text_render.hpp"

namespace vesk_ui::text_render {

class TextRenderer::Shaped {
 public:
  explicit Shaped(PangoLayout* l) : layout(l) {}
  ~Shaped() { g_object_unref(layout); }
  Shaped(const Shaped&) = delete;
  Shaped& operator=(const Shaped&) = delete;
  PangoLayout* const layout;
};

}  // namespace vesk_ui::text_render
