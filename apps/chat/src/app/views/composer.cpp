// The message composer below the conversation, or the view-only banner that replaces it.
#include "app/views/composer.hpp"

#include <algorithm>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/button/button.hpp"
#include "vesk_ui/paint/surface.hpp"

namespace chat {

using vesk_ui::Rect;
using vesk_ui::tokens::colors::Colors;
using vesk_ui::widget::button::Button;

namespace {
constexpr double kFrameRadius = 14;
constexpr double kActiveStroke = 1.6;
constexpr double kInputTextSize = 15;
constexpr double kSendWidth = 44;
constexpr double kEmojiAnchorLeft = 140;  // the picker opens this far left of the button
}  // namespace

// Send and emoji are placed from the right edge, and attach (when asked for) from the left; the
// input spans the gap between them. Its height is 2·G plus the text's measured height, capped at
// the frame's height minus 2·L, and centred. For a 60-high frame with L = 6, G = 8 and one 20-high
// line: v = min(36, 48) = 36, and top = r.y0 + 6 + 6.
Rect paint_composer_frame(Frame& f, const Rect& r, std::string_view text, bool has_text,
                          bool active, const UiTarget& field, bool with_attach) {
  const auto& th = f.theme;
  const double G = th.gap, L = th.line_spacing, P = th.padding, I = th.inset;
  const double B = th.header_button_height;
  const double cy = r.center().y;

  f.painter.fill_rounded_rect(r, kFrameRadius, th.card);
  if (active)
    f.painter.stroke_rounded_rect(r, kFrameRadius, kActiveStroke, th.edit_stroke);
  else
    f.painter.stroke_rounded_rect(r, kFrameRadius, 1, Colors::edge_on(th.card));
  f.hit(r, field);

  // Without the attach button the text starts at the inset, and with it after the button and
  // padding.
  double t = r.x0 + I;
  if (with_attach) {
    const Rect attach{r.x0 + P, cy - B / 2, r.x0 + P + B, cy + B / 2};
    Button{.label = "+", .corner_radius = 8}.draw(f.painter, th, f.text, attach);
    f.hit(attach, ui_target::Attach{});
    t = attach.x1 + P;
  }

  const Rect send{r.x1 - P - kSendWidth, cy - B / 2, r.x1 - P, cy + B / 2};
  Button{.label = "➤",
         .corner_radius = 9,
         .text_size = 16,
         .kind = vesk_ui::widget::button::Kind::Primary,
         .disabled = !has_text}
      .draw(f.painter, th, f.text, send);
  f.hit(send, ui_target::Send{});

  const Rect emoji{send.x0 - G - B, cy - B / 2, send.x0 - G, cy + B / 2};
  draw_text_centred(f, "🙂", th.muted, Weight::Regular, 16, emoji.center());
  // The emoji target carries the picker's anchor: 140 left of the button and 8 above the frame.
  f.hit(emoji, ui_target::ComposerEmoji{{emoji.x0 - kEmojiAnchorLeft, r.y0 - 8}});

  const double left = t - L, right = emoji.x0 - G;
  // An empty field is measured as "Ag", so it keeps one line's height. The wrap width is the
  // input's minus 22, at least 40.
  const double text_h = measure_text_height_up_to(
      f, text.empty() ? std::string_view("Ag") : text, kInputTextSize,
      std::max(right - left - 22, 40.0), r.height() - 2 * L - 2 * G);
  const double v = std::min(2 * G + text_h, r.height() - 2 * L);
  const double top = r.y0 + L + ((r.height() - 2 * L) - v) / 2;
  return {left, top, right, top + v};
}

void paint_composer_limit_notice(Frame& f, const Rect& r, const TextInput& editor) {
  // The notice shows only while the editor reports refused text. The pill straddles the frame's
  // top edge, centred on r.y0.
  if (!editor.refused()) return;
  // Over the top edge of the frame, where the eye already is while typing.
  constexpr double kNoticeSize = 12, kPadX = 10, kHeight = 22;
  const std::string_view notice = "Too long: a message holds at most 65,536 bytes";
  const double w = measure_text(f, notice, kNoticeSize).width + 2 * kPadX;
  const Rect pill{r.x0 + 16, r.y0 - kHeight / 2, r.x0 + 16 + w, r.y0 + kHeight / 2};
  f.painter.fill_rounded_rect(pill, kHeight / 2, f.theme.colors().lift(0.35));
  draw_text(f, notice, f.theme.danger_text, kNoticeSize, pill.x0 + kPadX,
            pill.center().y - measure_text(f, notice, kNoticeSize).height / 2);
}

void paint_view_only_banner(Frame& f, const Rect& r) {
  f.painter.fill_rounded_rect(r, kFrameRadius, f.theme.colors().lift(0.35));
  draw_text(f, "🔒 View-only access to this workspace", f.theme.muted, 14, r.x0 + 16,
            r.center().y - 8);
}

void paint_separator(Frame& f, double x0, double x1, double y, const vesk_ui::Color& surface) {
  // A hairline centred where the padding-wide separator would be: a band as wide as the padding
  // reads as a bar, not as a division.
  constexpr double kSeparatorWidth = 1;
  vesk_ui::paint::surface::separator(f.painter, x0, x1, y, Colors::edge_on(surface),
                                     kSeparatorWidth);
}

void paint_popover_card(Frame& f, const Rect& r) {
  namespace surface = vesk_ui::paint::surface;
  // Shadow first, then fill, then outline, so each paints over the one before.
  surface::shadow(f.painter, r, kFrameRadius, f.theme.popover_shadow);
  f.painter.fill_rounded_rect(r, kFrameRadius, f.theme.popover);
  surface::edge_outline(f.painter, r, kFrameRadius, f.theme.panel_border);
}

void paint_composer(Frame& f, const ChatApp& app, const Panes& panes) {
  const Rect& r = panes.composer;
  ComposerOutput out;
  if (app.can_write()) {
    const std::string& text = app.composer.text();
    // The main composer is active unless a thread or an edited message holds focus.
    const bool active = !app.thread_focus && !app.edited_message;
    const Rect input = paint_composer_frame(f, r, text, !text.empty(), active,
                                            ui_target::FocusMain{}, true);
    app.composer.draw(f.painter, f.theme, f.text, input, active);
    paint_composer_limit_notice(f, r, app.composer);
    out.input = input;
    out.active = active;
  } else {
    paint_view_only_banner(f, r);
  }
  f.out.composer = out;
}

void apply_composer_outputs(ChatApp& app, const FrameOutputs& out) {
  // A composer whose output is absent this frame is left unchanged. An inactive one loses focus
  // and its selection, on every frame that reports it. One that becomes active gains focus and
  // asks for a caret redraw only on that change.
  auto apply = [](TextInput& editor, const std::optional<ComposerOutput>& o) {
    if (!o) return;
    if (o->input) editor.set_layout_rect(*o->input);
    if (!o->active) {
      editor.set_focused(false);
      editor.clear_selection();
    } else if (!editor.focused()) {
      editor.set_focused(true);
      editor.request_caret_redraw();
    }
  };
  apply(app.composer, out.composer);
  // The thread composer is updated the same way, from its own output slot.
  apply(app.thread_composer, out.thread_composer);
}

}  // namespace chat
