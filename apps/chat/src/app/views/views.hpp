// The views of the window, one per file in this folder, each painting one part of the frame from
// the app's state. `draw` calls them in paint order.
#pragma once

#include "app/frame.hpp"
#include "app/panes.hpp"

namespace chat {

class ChatApp;

// The pane geometry of the app's next frame (measures the composer's draft with `text`).
PaneToggles pane_toggles(const ChatApp& app, const vesk_ui::text_render::TextRenderer& text);
Panes panes_of(const ChatApp& app, const vesk_ui::text_render::TextRenderer& text);

// Every view of the window in paint order, recording the frame's hit regions.
void paint_window(Frame& frame, const ChatApp& app, const Panes& panes);

void paint_sidebar(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_conversation_header(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_message_list(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_composer(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_emoji_popover(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_history_popover(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_attachment_picker(Frame& frame, const ChatApp& app, const Panes& panes);
void paint_details_panel(Frame& frame, const ChatApp& app, const Panes& panes);
// The call: the compact call panel (in the window, or wherever the floating call host shows it),
// or the expanded call over the window.
void paint_call_panel(Frame& frame, const ChatApp& app);
void paint_floating_surface(Frame& frame, const ChatApp& app);
void paint_expanded_call(Frame& frame, const ChatApp& app, const Panes& panes);
// Before a frame is painted: measures the expanded call's bar again when the text renderer, the
// scale or the translations changed, so the bar is laid out with its own metrics at once.
void renew_call_bar_metrics(ChatApp& app, const Frame& frame);

}  // namespace chat
