// The two pictures of the demo content, drawn here so that demos and screenshots need no files.
#pragma once

#include "images/canvas.hpp"

namespace chat::images {

// 640 x 360: a 2 x 2 grid of call tiles, the first one with a green talking ring.
Canvas draw_call_grid();

// 620 x 400: a mock document window on a dark background.
Canvas draw_shared_shot();

}  // namespace chat::images
