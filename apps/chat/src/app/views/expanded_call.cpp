// The expanded call over the whole window: title and subtitle, the grid of tiles or the
// presenter's stage with its strip, the local user's tile and the control bar.
#include <algorithm>
#include <bit>
#include <string>

#include "app/call/call_layout.hpp"
#include "app/chat_app.hpp"
#include "app/i18n.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/call_tiles.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/text/i18n.hpp"
#include "vesk_ui/paint/image_store.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Point;
using vesk_ui::Rect;
using vesk_ui::text_render::Weight;
using vesk_ui::tokens::colors::Colors;

namespace {

// Corner radius shared by the stage fill, the image and the outline.
constexpr double kStageRadius = 16;

// Shows the raw id when no person matches it.
std::string presenter_name(const ChatApp& app, const std::string& id) {
  const Person* p = app.find_person(id);
  return p ? p->name : id;
}

// What the bar's metrics depend on in this frame.
CallBarMetricsKey metrics_key(const Frame& f) {
  // Floats are bit-cast so the key compares them exactly. The i18n revision is included so a
  // language change triggers a fresh measure.
  return CallBarMetricsKey{true, std::bit_cast<std::uint32_t>(f.text.text_scale()),
                           std::bit_cast<std::uint32_t>(f.theme.scale_factor),
                           vesk_ui::i18n::I18nManager::global().revision()};
}

// The bar's and header's lengths from the theme, and each label at 13 px with the padding on
// both sides.
CallBarMetrics measure_call_bar_metrics(const Frame& f) {
  // Gap, line spacing, padding and margin, copied from the theme into the metrics.
  const double G = f.theme.gap, L = f.theme.line_spacing, P = f.theme.padding, M = f.theme.margin;
  CallBarMetrics m;
  std::vector<MeasuredLabel> labels;
  // One label per id, translated, with its width measured at 13 px plus padding on both sides.
  for (std::string_view id : kCallBarLabelIds) {
    std::string text = tr(id);
    const double width = measure_text(f, text, 13).width + 2 * P;
    labels.push_back(MeasuredLabel{std::move(text), width});
  }
  m.labels = std::move(labels);
  // Button height is the text height plus a gap above and below, never under 32.
  m.button_height = std::max(measure_text(f, "Ag", 13).height + 2 * G, 32.0);
  m.gap = G;
  m.padding = P;
  m.side_margin = M;
  // The header holds title height, subtitle height, margin, line spacing and gap, in that order.
  // The painter reads [2] as the title's top offset and [0] + [3] as the subtitle's drop.
  m.header = {measure_text(f, "Ag", 20, Weight::Bold).height, measure_text(f, "Ag", 12).height, M,
              L, G};
  return m;
}

// Shows the presenter's screen image when one with a non-zero size exists; otherwise shows a
// placeholder with a monitor glyph and two lines of text.
void paint_stage(Frame& f, const ChatApp& app, const Rect& stage, const std::string& presenter) {
  const bool local = presenter == app.local_identity.id;
  const std::string name = presenter_name(app, presenter);
  if (auto it = app.screen_images.find(presenter);
      it != app.screen_images.end() && it->second.width > 0 && it->second.height > 0) {
    f.painter.fill_rounded_rect(stage, kStageRadius, Color::rgba8(0, 0, 0));
    const auto& img = it->second;
    vesk_ui::image_store::paint_image_cover(
        f.painter, picture_image(img), stage, kStageRadius);
  } else {
    f.painter.fill_rounded_rect(stage, kStageRadius, f.theme.popover);
    // The inner panel is inset by 14 % of the stage's shorter side, at most 90 px. Example: 600 ×
    // 400 gives 56.
    const double inset = std::min(std::min(stage.width(), stage.height()) * 0.14, 90.0);
    const Rect inner{stage.x0 + inset, stage.y0 + inset, stage.x1 - inset, stage.y1 - inset};
    f.painter.fill_rounded_rect(inner, kStageRadius, f.theme.colors().lift(0.35));
    f.painter.stroke_rounded_rect(inner, kStageRadius, 1, Colors::hairline_on(f.theme.panel, 26));
    // The glyph size is 20 % of the stage height, clamped to 44…120. Example: a 400 px stage gives
    // 80, so the screen spans c.y − 49.6 to c.y.
    const double g = std::clamp(stage.height() * 0.2, 44.0, 120.0);
    const Point c = stage.center();
    const Rect screen{c.x - g / 2, c.y - 0.62 * g, c.x + g / 2, c.y};
    f.painter.fill_rounded_rect(screen, 8, f.theme.screen_glyph);
    f.painter.stroke_rounded_rect(screen, 8, 2, f.theme.accent);
    f.painter.fill_rounded_rect(Rect{c.x - 0.06 * g, c.y, c.x + 0.06 * g, c.y + 0.0992 * g}, 2,
                                f.theme.screen_glyph);
    const Rect foot{c.x - 0.22 * g, c.y + 0.0992 * g, c.x + 0.22 * g, c.y + 0.1550 * g};
    f.painter.fill_rounded_rect(foot, 3, f.theme.screen_glyph);
    const std::string first = local ? "You're sharing your screen" : name + " is sharing a screen";
    const std::string second =
        local ? "Everyone in the call sees your screen" : "Connecting to the shared screen…";
    const auto s1 = measure_text(f, first, 15, Weight::Bold);
    draw_text_weighted(f, first, f.theme.text, Weight::Bold, std::nullopt, 15, c.x - s1.width / 2,
                       foot.y1 + 18);
    const auto s2 = measure_text(f, second, 12);
    draw_text(f, second, f.theme.muted, 12, c.x - s2.width / 2, foot.y1 + 40);
  }
  // The screen tile and the accent outline are drawn in both branches, last of all.
  paint_local_screen_tile(f, stage, name, local);
  f.painter.stroke_rounded_rect(stage, kStageRadius, 2, f.theme.accent);
}

}  // namespace

// Runs only while the call is shown expanded. It re-measures only when the key changes, and asks
// for a refresh only when the measured metrics differ. `paint_expanded_call` reads the stored
// metrics.
void renew_call_bar_metrics(ChatApp& app, const Frame& f) {
  if (!app.call_flags.in_call || !app.call_flags.expanded) return;
  const CallBarMetricsKey key = metrics_key(f);
  if (key == app.call_bar_metrics_key) return;
  app.call_bar_metrics_key = key;
  CallBarMetrics fresh = measure_call_bar_metrics(f);
  // The key is already stored, so identical metrics are not measured again until the key changes.
  if (fresh == app.call_bar_metrics) return;
  app.call_bar_metrics = std::move(fresh);
  app.refresh_requested = true;  // the bar and the call area move
}

void paint_expanded_call(Frame& f, const ChatApp& app, const Panes& panes) {
  const Rect window = panes.window;
  const double cx = window.center().x;
  const CallBarMetrics& m = app.call_bar_metrics;

  // The scrim over the window background, in one fill when the background is opaque (a
  // full-window pass less in every frame of the call).
  if (f.theme.window_background.a >= 1) {
    // One fill of the background blended toward the opaque scrim by the scrim's alpha. Example:
    // with alpha 0.6, the colour is 60 % of the way to the scrim.
    f.painter.fill_rect(window, vesk_ui::lerp(f.theme.window_background,
                                              f.theme.scrim.with_alpha(1), f.theme.scrim.a));
  } else {
    f.painter.fill_rect(window, f.theme.window_background);
    f.painter.fill_rect(window, f.theme.scrim);
  }
  // Like every scrim: what lies hidden beneath cannot be clicked.
  f.hit(window, ui_target::Dismiss{});

  // Title and subtitle.
  const double title_top = window.y0 + m.header[2];
  const std::string title = call_channel_title(app);
  const auto ts = measure_text(f, title, 20, Weight::Bold);
  draw_text_weighted(f, title, f.theme.text, Weight::Bold, std::nullopt, 20, cx - ts.width / 2,
                     title_top);
  const auto roster = call_roster(app);
  const auto presenter = call_presenter(app);
  // Example: "4 in the call · Ana is sharing a screen", or "You are sharing a screen" when the
  // presenter is the local user.
  std::string subtitle = std::to_string(roster.size()) + " in the call";
  if (presenter) {
    subtitle +=
        " · " +
        (*presenter == app.local_identity.id ? std::string("You are")
                                             : app.person_display_name(*presenter) + " is") +
        " sharing a screen";
  }
  const auto ss = measure_text(f, subtitle, 12);
  draw_text(f, subtitle, f.theme.muted, 12, cx - ss.width / 2,
            title_top + m.header[0] + m.header[3]);

  // The bar is laid out once; the call area and the tiles follow from it.
  const CallBar bar = call_control_buttons(app);
  // The bar decides the call area, and the area decides the tile layout and the local tile.
  const Rect area = call_stage_rect(app, bar);
  const TileLayout layout = layout_call_tiles(app, roster.size(), area);
  const Rect own = local_tile_rect(layout, area);

  // Tiles: the local user's first, then the members in roster order.
  const bool muted = !local_mic_live(app);
  const Color outline = muted ? Colors::hairline_on(f.theme.panel, 51) : f.theme.online;
  const double outline_width = muted ? 1.5 : 2.5;
  if (layout.stage) paint_stage(f, app, *layout.stage, *presenter);
  // Tile 0 belongs to the local user, so roster members start at 1. The loop stops at whichever of
  // tiles or roster runs out first.
  for (std::size_t i = 1; i < layout.tiles.size() && i < roster.size(); ++i)
    paint_video_tile(f, app, layout.tiles[i], roster[i]);
  if (!layout.tiles.empty()) {
    // The radius is 12 beside the stage and 14 in the plain grid.
    const double radius = layout.stage ? 12 : 14;
    {
      // The clip to the rounded tile ends before the stroke, so the outline is not cut in half.
      vesk_ui::paint::Painter::Saved saved(f.painter);
      f.painter.clip_rounded(own, radius);
      paint_own_picture(f, app, own, radius);
    }
    f.painter.stroke_rounded_rect(own, radius, outline_width, outline);
  }
  // The badge and the notice are drawn at `own` even when the layout has no tiles.
  paint_mic_badge(f, own, "You (host)", muted);
  paint_call_notice(f, app, own);

  // Control bar.
  f.painter.fill_rounded_rect(bar.rect, 16, f.theme.popover);
  f.painter.stroke_rounded_rect(bar.rect, 16, 1, Colors::edge_on(f.theme.popover));
  // Disabled buttons are painted but get no hit region.
  for (const auto& b : bar.buttons) {
    paint_round_call_button(f, b, app.hovered_call_control == b.target);
    if (b.enabled) f.hit(b.rect, b.target);
  }
}

}  // namespace chat
