// The floating call surface: the compact panel wherever the host shows it, scaled in
// while it settles after a hand-over.
#include "app/call/call_layout.hpp"
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_floating_surface(Frame& f, const ChatApp& app) {
  const auto look = app.floating_placement.presentation();
  if (app.floating_placement.is_handoff_animating()) f.out.animating = true;  // settling in
  vesk_ui::paint::Painter::Saved saved(f.painter);
  // The surface settles in by its size only: faded, the conversation would show through its
  // title, picture and buttons.
  if (look.scale != 1) {
    const vesk_ui::Point c = floating_call_hit_rect(app).center();
    f.painter.translate(c.x, c.y);
    f.painter.scale(look.scale);
    f.painter.translate(-c.x, -c.y);
  }
  paint_call_panel(f, app);
}

}  // namespace chat
