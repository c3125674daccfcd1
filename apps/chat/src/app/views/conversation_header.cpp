// The band above the conversation: title, topic and header buttons.
#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/paint/surface.hpp"
#include "vesk_ui/theme/colors.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Rect;

// Placed right to left: the call button at the edge, the people button left of it, then the title,
// which stops at `right_limit`.
void paint_conversation_header(Frame& f, const ChatApp& app, const Panes& panes) {
  const Rect& h = panes.header;
  const auto& th = f.theme;
  const double cy = h.center().y;
  f.painter.fill_rect(h, th.window_background);
  f.painter.fill_rect({h.x0, h.y1 - 1, h.x1, h.y1},
                      vesk_ui::tokens::colors::Colors::edge_on(th.window_background));

  const bool docked = !panes.narrow && app.sidebar_toggle.effective(app.narrow_layout);
  // The title starts 18 in when the sidebar is docked, else 54 in.
  const double title_x = h.x0 + (docked ? 18 : 54);
  double right_limit = h.x1 - 12;

  // With no other people there are no header buttons, and the title may run to 12 short of the
  // right edge.
  if (app.has_other_people()) {
    const double B = th.header_button_height, P = th.padding, T = th.header_button_text_size;
    const bool in_call = app.call_flags.in_call;
    const std::string call_label = in_call ? "● In call" : "📹 Call";
    auto cl = measure_text(f, call_label, T);
    const Rect call{h.x1 - th.inset - cl.width - 2 * P, cy - B / 2, h.x1 - th.inset, cy + B / 2};
    if (in_call)
      f.painter.fill_rounded_rect(call, 8, th.accent);
    else
      vesk_ui::paint::surface::card(f.painter, call, 8, th.colors().lift(0.72));
    draw_text(f, call_label, in_call ? th.on_surface(th.accent) : th.text, T, call.x0 + P,
              cy - cl.height / 2);
    f.hit(call, ui_target::StartCall{});

    const std::string people_label = "👥 " + std::to_string(app.people.size());
    auto pl = measure_text(f, people_label, T);
    const double G = th.gap;
    // The people button's width is its text plus 2·G, where the call button uses 2·P.
    const Rect people{call.x0 - G - pl.width - 2 * G, cy - B / 2, call.x0 - G, cy + B / 2};
    // The button is highlighted while the right flap is shown.
    const bool shown = app.details_toggle.effective(app.compact_layout);
    if (shown)
      f.painter.fill_rounded_rect(people, 8, th.accent.multiply_alpha(0.22f));
    else
      vesk_ui::paint::surface::card(f.painter, people, 8, th.colors().lift(0.35));
    draw_text(f, people_label, shown ? th.highlight : th.muted, T, people.x0 + G,
              cy - pl.height / 2);
    f.hit(people, ui_target::ToggleRightFlap{});
    right_limit = people.x0 - 12;
  }

  // Without a channel, the "#" glyph still shows, with an empty name and no subtitle.
  const Channel* channel = app.find_channel(app.current_channel);
  const bool voice = channel && channel->kind == ChannelKind::Voice;
  draw_text(f, voice ? "🔊" : "#", th.muted, 18, title_x, cy - 11);
  const std::string name =
      ellipsize_text(f, channel ? channel->name : std::string(), 17,
                     std::max(right_limit - (title_x + 22), 0.0), Weight::Bold);
  auto ns = draw_text_weighted(f, name, th.text, Weight::Bold, std::nullopt, 17, title_x + 22,
                               cy - 11);

  std::string subtitle;
  if (channel) {
    if (app.inbox_mode) {
      const Workspace* ws = nullptr;
      // If several workspaces match, the last one wins; if none does, the fallback name is used.
      for (const Workspace& w : app.workspace_list)
        if (w.id == channel->workspace) ws = &w;
      const std::string ws_name = ws ? ws->name : "Vesk workspace";
      // In inbox mode an empty topic gives "From <workspace>", else "<workspace> · <topic>".
      subtitle = channel->topic.empty() ? "From " + ws_name : ws_name + " · " + channel->topic;
    } else {
      subtitle = channel->topic;
    }
  }
  const double name_right = title_x + 22 + ns.width;
  const double room = right_limit - (name_right + 18);
  // The subtitle is drawn only when at least 48 remains after the name and an 18 gap.
  if (!subtitle.empty() && room >= 48)
    draw_text(f, ellipsize_text(f, subtitle, 13, room), th.muted, 13, name_right + 18, cy - 7);
}

}  // namespace chat
