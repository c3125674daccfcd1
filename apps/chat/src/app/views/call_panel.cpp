// The compact call panel while in a call: title band, own tile, summary line, the dock of
// members and a row of buttons.
#include <algorithm>
#include <cmath>
#include <string>

#include "app/call/call_geometry.hpp"
#include "app/call/call_layout.hpp"
#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/call_tiles.hpp"
#include "app/views/views.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Point;
using vesk_ui::Rect;
using vesk_ui::text_render::Weight;
using vesk_ui::tokens::colors::Colors;

namespace {

constexpr double kPanelRadius = 16;
constexpr double kTitleBand = 30;
constexpr double kDockCell = 42;
constexpr double kDockAvatar = 15;
// From this many roster entries on, the summary arrow shows the list as closed even while
// participants_open is set.
constexpr std::size_t kLargeRoster = 13;
constexpr double kButtonHeight = 28;
constexpr double kButtonTopAboveBottom = 34;
// Narrower panels get no Expand button.
constexpr double kExpandMinWidth = 300;
// Below this button width each button shows its icon instead of its label.
constexpr double kLabelMinWidth = 58;

// The dock fades in and grows downward with the view transition. `t` is eased by smoothstep: t =
// 0.25 gives 0.15625, and t = 0.5 gives 0.5. Cells lie in a grid of 42-wide columns, at least one.
// A 300-wide panel holds floor(272 / 42) = 6, so entry 7 sits in column 1, row 1. Fewer than two
// entries, or a transition at rest near zero, paint nothing.
void paint_dock(Frame& f, const ChatApp& app, const Rect& P, const Rect& area,
                const std::vector<RosterEntry>& roster) {
  const double t = std::clamp(app.view_transition.value, 0.0, 1.0);
  if (roster.size() < 2 || t <= 0.001) return;
  const double eased = t * t * (3 - 2 * t);
  const std::size_t columns =
      static_cast<std::size_t>(std::max(std::floor((P.width() - 28) / kDockCell), 1.0));
  // The clip and opacity pushed next are held under this guard for the rest of the function.
  vesk_ui::paint::Painter::Saved saved(f.painter);
  f.painter.clip(Rect{area.x0, area.y0, area.x1, area.y0 + area.height() * eased});
  f.painter.push_opacity(static_cast<float>(eased));
  for (std::size_t i = 0; i < roster.size(); ++i) {
    const RosterEntry& e = roster[i];
    const Person* p = app.find_person(e.user);
    if (!p) continue;  // the cell stays empty
    const double cx = area.x0 + (double(i % columns) + 0.5) * kDockCell;
    const double cy = area.y0 + (double(i / columns) + 0.5) * kDockCell;
    if (e.talking) f.painter.stroke_circle(Point{cx, cy}, 18, 2, f.theme.online);
    paint_avatar(f, p->initials, static_cast<std::uint64_t>(p->color_idx), std::nullopt, cx, cy,
                 kDockAvatar);
    const Point dot{cx + 11, cy + 11};
    // Only one dot is drawn: muted takes precedence over audio-only.
    if (e.muted)
      f.painter.fill_circle(dot, 6.5, f.theme.danger);
    else if (e.audio_only)
      f.painter.fill_circle(dot, 6.5, f.theme.idle);
  }
}

// The buttons are Mute, Deafen, Expand (on wide panels only) and Leave. They share the width left
// after 12 of inset per side and gaps between them, at least 24 each. For width 300, gap 8 and 4
// buttons: (300 − 24 − 24) / 4 = 63, wide enough for labels.
void paint_panel_buttons(Frame& f, const ChatApp& app, const Rect& P) {
  struct Button {
    std::string label, icon;
    bool danger;
    UiTarget target;
  };
  const CallFlags& fl = app.call_flags;
  std::vector<Button> buttons{
      {fl.muted ? "Unmute" : "Mute", fl.muted ? "🔇" : "🎤", false, ui_target::CallMute{}},
      {fl.deafened ? "Undeafen" : "Deafen", fl.deafened ? "🔕" : "🎧", false,
       ui_target::CallDeafen{}}};
  if (P.width() >= kExpandMinWidth)
    buttons.push_back({"Expand", "⤢", false, ui_target::CallExpand{}});
  buttons.push_back({"Leave", "✕", true, ui_target::CallLeave{}});
  const double gap = f.theme.gap;
  const double count = static_cast<double>(buttons.size());
  const double w = std::max((P.width() - 24 - gap * (count - 1)) / count, 24.0);
  const double top = P.y1 - kButtonTopAboveBottom;
  double x = P.x0 + 12;
  const auto colors = f.theme.colors();
  for (const auto& b : buttons) {
    const Rect r{x, top, x + w, top + kButtonHeight};
    const bool hovered = app.hovered_call_control == b.target;
    // Leave is always danger-filled and fades to 85% alpha on hover. The other buttons lift from
    // 0.7 to 1.0 on hover.
    Color fill = b.danger ? f.theme.danger : colors.lift(hovered ? 1.0 : 0.7);
    if (b.danger && hovered) fill = fill.multiply_alpha(0.85f);
    f.painter.fill_rounded_rect(r, 8, fill);
    draw_text_centred(f, w < kLabelMinWidth ? b.icon : b.label, f.theme.on_surface(fill),
                      Weight::Medium, 12, r.center());
    f.hit(r, b.target);
    x += w + gap;
  }
}

}  // namespace

// `F` is the own tile and `P` the whole panel. An empty `P` means no panel is painted and no
// targets are registered.
void paint_call_panel(Frame& f, const ChatApp& app) {
  const Rect F = floating_call_rect(app);
  const Rect P = floating_call_hit_rect(app);
  if (P.is_empty()) return;
  // Marking the frame as animating keeps frames coming while the transition runs.
  if (app.view_transition.running) f.out.animating = true;  // the dock opens or closes
  const auto roster = call_roster(app);

  // Shadow, body, soft outline.
  f.painter.fill_rounded_rect(Rect{P.x0 - 2, P.y0 + 2, P.x1 + 2, P.y1 + 6}, kPanelRadius + 2,
                              Color::rgba8(0, 0, 0, 70));
  f.painter.fill_rounded_rect(P, kPanelRadius, f.theme.popover);
  f.painter.stroke_rounded_rect(P, kPanelRadius, 1, Colors::edge_on(f.theme.popover));

  // Title band.
  draw_text_weighted(
      f, ellipsize_text(f, call_channel_title(app), 13, P.width() - 16 - 64, Weight::Semibold),
      f.theme.text, Weight::Semibold, std::nullopt, 13, P.x0 + 16, P.y0 + 10);
  // The count is at least 1, so the title band never shows 0.
  const std::size_t members =
      std::max<std::size_t>(app.voice_participants(app.call_channel).size(), 1);
  draw_text(f, std::to_string(members), f.theme.muted, 11.5, P.x1 - 48, P.y0 + 10);
  // A 3×2 grip of dots left of the count marks the title band as the drag handle.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      f.painter.fill_circle(Point{P.x1 - 58 + 4.0 * j, P.y0 + 13 + 4.0 * i}, 1.2, f.theme.muted);
  f.hit(Rect{P.x0, P.y0, P.x1, P.y0 + kTitleBand}, ui_target::CallDragHandle{});

  // Own tile.
  {
    vesk_ui::paint::Painter::Saved saved(f.painter);
    f.painter.clip_rounded(F, 10);
    paint_own_picture(f, app, F, 10);
  }
  const bool mic_live = local_mic_live(app);
  // A live mic gets a thick accent ring; otherwise the tile gets a faint hairline.
  if (!mic_live)
    f.painter.stroke_rounded_rect(F, 10, 1, Colors::hairline_on(f.theme.popover, 51));
  else
    f.painter.stroke_rounded_rect(F, 10, 2.5, f.theme.accent);
  paint_mic_badge(f, F, "You", !mic_live);
  paint_call_notice(f, app, F);

  // Summary line.
  const bool list_open = app.call_flags.participants_open && roster.size() < kLargeRoster;
  // The label follows the voice participant count (3 or fewer reads peer-to-peer), while the
  // summary's number is the roster size; the two counts are computed separately.
  const std::string label = members <= 3 ? "peer-to-peer" : "host relay";
  const std::string summary = std::string(list_open ? "▾" : "▸") + " " +
                              std::to_string(roster.size()) + " in call · " + label;
  draw_text(f, summary, f.theme.muted, 11, P.x0 + 14, F.y1 + 13);
  f.hit(Rect{P.x0 + 12, F.y1 + 8, P.x1 - 12, F.y1 + 30}, ui_target::CallParticipantsToggle{});

  // The dock starts 20 below the summary line and ends 48 above the panel's bottom, which clears
  // the buttons placed 34 above it.
  paint_dock(f, app, P, Rect{P.x0 + 8, F.y1 + 13 + 20, P.x1 - 8, P.y1 - 48}, roster);
  paint_panel_buttons(f, app, P);
}

}  // namespace chat
