// One frame of the window: layout modes and pane animation, then every view in paint order.
#include <chrono>
#include <cmath>

#include "app/chat_app.hpp"
#include "app/call/call_layout.hpp"
#include "app/call/floating_call.hpp"
#include "app/frame.hpp"
#include "app/paint_helpers.hpp"
#include "app/panes.hpp"
#include "app/views/composer.hpp"
#include "app/views/views.hpp"

namespace chat {

using vesk_ui::Rect;

namespace {

// Steps 1 to 5 of a frame: the scale, the layout modes and the animated panes.
void update_layout_modes(ChatApp& app, float factor) {
  app.scale_factor = factor;
  const double s = std::isfinite(factor) ? std::max(double(factor), 1.0) : 1.0;
  const double w = app.app_bounds().width() / s;
  if (!(w >= 1)) return;  // no usable window yet: keep the previous modes
  app.narrow_layout = w < geometry::kNarrowBelow;
  app.compact_layout = w < geometry::kCompactBelow;
  app.sidebar_toggle.set_mode(app.narrow_layout);
  app.details_toggle.set_mode(app.compact_layout);
  const auto now = AnimatedToggle::Clock::now();
  const bool sidebar_moves = app.sidebar_toggle.tick(app.narrow_layout, now);
  const bool details_moves = app.details_toggle.tick(app.compact_layout, now);
  app.animating = sidebar_moves || details_moves;
}

constexpr double kFocusRingRadius = 9;
constexpr double kFocusRingWidth = 2;

void paint_scrim(Frame& f, const Rect& window, double value) {
  if (value <= 0) return;
  f.painter.fill_rect(window, f.theme.scrim.multiply_alpha(float(value * geometry::kScrimAlpha)));
  f.hit(window, ui_target::Dismiss{});
}

void paint_nav_button(Frame& f, const Panes& p) {
  if (!p.nav_button) return;
  const Rect& r = p.nav_button_rect;
  f.painter.fill_rounded_rect(r, 8, f.theme.colors().lift(0.72));
  draw_text_centred(f, "☰", f.theme.text, vesk_ui::text_render::Weight::Regular,
                    f.theme.title_text_size, r.center());
  f.hit(r, ui_target::ToggleLeftFlap{});
}

// The focused control, outlined; a focus index this frame's controls no longer reach is stale.
void paint_focus_ring(Frame& f, const ChatApp& app) {
  if (!app.focus_index) return;
  const auto targets = focus_targets(app, f.out.hit_regions);
  if (*app.focus_index >= targets.size()) {
    f.out.stale_focus = true;
    return;
  }
  f.painter.stroke_rounded_rect(targets[*app.focus_index].rect, kFocusRingRadius, kFocusRingWidth,
                                f.theme.highlight);
}

}  // namespace

PaneToggles pane_toggles(const ChatApp& app, const vesk_ui::text_render::TextRenderer& text) {
  PaneToggles t = pane_toggles(app);
  const auto [left, right] = content_columns(app.app_bounds(), t);
  const std::string& draft = app.composer.text();
  if (!draft.empty()) {
    // Past this height the composer is as tall as it gets: a long draft is not shaped whole.
    vesk_ui::text_render::TextStyle st;
    st.size = geometry::kComposerTextSize;
    st.wrap_width = composer_text_width(left, right);
    t.draft_text_height =
        text.measure_up_to(draft, st, composer_text_height_cap(app.scale_factor)).height;
  }
  return t;
}

Panes panes_of(const ChatApp& app, const vesk_ui::text_render::TextRenderer& text) {
  return compute_panes(app.app_bounds(), app.scale_factor, pane_toggles(app, text));
}

void paint_window(Frame& f, const ChatApp& app, const Panes& p) {
  f.painter.fill_rect(p.window, f.theme.window_background);
  paint_conversation_header(f, app, p);
  paint_message_list(f, app, p);
  paint_composer(f, app, p);
  // Where the window has no room for the call panel beside the details panel, the panel lies
  // under it like the conversation it floats over, rather than covering the people list.
  const bool call_panel = call_panel_in_window(app, f.theme.scale_factor);
  const bool call_panel_under = call_panel && p.details_painted &&
                                floating_call_hit_rect(app).x1 > p.details.x0 &&
                                floating_call_hit_rect(app).x0 < p.details.x1;
  if (call_panel_under) paint_call_panel(f, app);
  paint_scrim(f, p.window, p.details_scrim);
  if (p.details_painted) {
    f.cover(p.details);
    paint_details_panel(f, app, p);
  }
  paint_scrim(f, p.window, p.sidebar_scrim);
  if (p.sidebar_painted) {
    f.cover(p.sidebar);
    paint_sidebar(f, app, p);
  }
  paint_nav_button(f, p);
  if (app.call_flags.in_call && app.call_flags.expanded) {
    f.cover(p.window);
    paint_expanded_call(f, app, p);
  } else if (call_panel && !call_panel_under) {
    paint_call_panel(f, app);
  }
  if (app.context_menu && app.context_menu->menu.shown())
    app.context_menu->menu.draw(f.painter, f.theme, f.text);
  paint_emoji_popover(f, app, p);
  paint_history_popover(f, app, p);
  paint_attachment_picker(f, app, p);
  paint_focus_ring(f, app);
  // A resting pointer's tip shows once its delay has passed, without further input.
  if (app.tooltip_host.has_pending_hover()) f.out.animating = true;
  // A tip would cover the menu it belongs to; it waits until the menu is gone.
  if (app.tooltip_host.armed() && app.tooltip_host.tip() && !app.has_open_popup()) {
    const auto& tip = *app.tooltip_host.tip();
    vesk_ui::widget::tooltip::draw_hover_tooltip(f.painter, f.theme, f.text, tip.text,
                                                 tip.anchor, p.window);
  }
}

void ChatApp::draw_with_presence(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State& state,
                                 const vesk_ui::presence::PresenceCtx& presence,
                                 const vesk_ui::permissions::PermissionContext& perms) {
  permissions = perms;
  sync_presence(presence);
  draw(ctx, state);
}

void ChatApp::draw(vesk_ui::widget::PaintCtx& ctx, vesk_ui::state::State& /*state*/) {
  update_layout_modes(*this, ctx.theme.scale_factor);
  advance_call_frame(*this, ctx.theme, std::chrono::steady_clock::now());
  tooltip_host.tick(vesk_ui::widget::tooltip::Clock::now());

  Frame frame{ctx.painter, ctx.theme, ctx.text, {}};
  // Before anything is laid out, so this frame's bar is already the settled one.
  renew_call_bar_metrics(*this, frame);
  {
    vesk_ui::paint::Painter::Saved saved(ctx.painter);
    paint_window(frame, *this, panes_of(*this, ctx.text));
  }

  FrameOutputs& out = frame.out;
  hit_regions = std::move(out.hit_regions);
  if (out.stale_focus) focus_index.reset();
  if (out.scroll) {
    scroll_offset = out.scroll->scroll_offset;
    content_height = out.scroll->content_height;
    at_bottom = out.scroll->at_bottom;
    reveal_pending = out.scroll->reveal_pending;
  }
  animating = animating || out.animating;
  if (out.edit_field_rect) {
    edit_field.set_placeholder("Edit message…");
    edit_field.set_layout_rect(*out.edit_field_rect);
  }
  if (out.rename_field_rect) rename_field.set_layout_rect(*out.rename_field_rect);
  apply_composer_outputs(*this, out);
  if (out.shown_blobs != shown_blobs) {
    shown_blobs = std::move(out.shown_blobs);
    ++blobs_revision;
  }
}

}  // namespace chat
