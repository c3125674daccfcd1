// The floating call surface: the compact panel wherever the host shows it, scaled and faded in
// while it settles after a hand-over.
#include "app/call/call_layout.hpp"
#include "app/chat_app.hpp"
#include "app/views/views.hpp"

namespace chat {

void paint_floating_surface(Frame& f, const ChatApp& app) {
  const auto look = app.floating_placement.presentation();
  vesk_ui::paint::Painter::Saved saved(f.painter);
  if (look.scale != 1 || look.opacity < 1) {
    const vesk_ui::Point c = floating_call_hit_rect(app).center();
    f.painter.translate(c.x, c.y);
    f.painter.scale(look.scale);
    f.painter.translate(-c.x, -c.y);
    f.painter.push_opacity(static_cast<float>(look.opacity));
  }
  paint_call_panel(f, app);
}

}  // namespace chat
