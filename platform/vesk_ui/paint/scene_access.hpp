// Internal: the Cairo side of a Scene, for the text renderer and the renderers in this library.
#pragma once

#include <cairo.h>

#include "vesk_ui/paint/scene.hpp"

namespace vesk_ui::paint::detail {

struct SceneAccess {
  static cairo_t* cr(Scene& s);
  static cairo_surface_t* recording(const Scene& s);
  static void mark_failed(Scene& s);
};

// Sets the current Cairo matrix to `t` (the scene's drawing always starts from identity).
void set_transform(cairo_t* cr, const Affine& t);
void set_source(cairo_t* cr, const Brush& brush);

// Replays `scene` onto `target` (an image surface) at `scale` device pixels per logical pixel,
// after filling the target with `background`.
bool replay(const Scene& scene, cairo_surface_t* target, double scale, const Color& background);

// A Cairo image surface of `image`'s pixels (converted when needed); the caller destroys it.
cairo_surface_t* image_surface(const Image& image);

}  // namespace vesk_ui::paint::detail
