// Pieces of the composer and the popovers that more than one view paints: the composer frame
// (main and thread composer), the view-only banner, the popover card and the emoji grid.
#pragma once

#include <span>
#include <string_view>

#include "app/frame.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/text_input/text_input.hpp"

namespace chat {

class ChatApp;

// Paints the frame of a composer in `r` with its buttons and their hit regions (the field target
// over the whole frame first) and returns the rectangle of the text input inside it.
vesk_ui::Rect paint_composer_frame(Frame& f, const vesk_ui::Rect& r, std::string_view text,
                                   bool has_text, bool active, const UiTarget& field,
                                   bool with_attach);
// Over the top of composer frame `r`, while `editor` refuses text past a message's limit.
void paint_composer_limit_notice(Frame& f, const vesk_ui::Rect& r,
                                 const vesk_ui::widget::text_input::TextInput& editor);
// Replaces a composer when writing is not permitted.
void paint_view_only_banner(Frame& f, const vesk_ui::Rect& r);
// The shadow, fill and outline every popover card shares.
void paint_popover_card(Frame& f, const vesk_ui::Rect& r);
// A separator of the theme's separator width across x0..x1 at y, in the tone of `surface`.
void paint_separator(Frame& f, double x0, double x1, double y, const vesk_ui::Color& surface);
// Paints a grid of emoji seven to a row with their hit regions, its cells `k` times their usual
// size; returns the top for what follows.
double paint_emoji_grid(Frame& f, std::span<const std::string_view> emoji, double left,
                        double top, double k = 1);

// Hands the composers their layout and keyboard focus as this frame painted them.
void apply_composer_outputs(ChatApp& app, const FrameOutputs& out);

}  // namespace chat
