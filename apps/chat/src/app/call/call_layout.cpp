/*
 * Lays out the expanded call. call_control_buttons measures the control buttons and wraps them
 * into centred rows near the window bottom. call_stage_rect takes the area between the header and
 * that bar. layout_call_tiles puts one tile per roster entry in that area: a grid when nobody
 * shares, or a stage above a strip of tiles when call_presenter finds a sharer. The file also
 * supplies the roster, presenter, notice and title that the views show.
 */
#include "app/call/call_layout.hpp"

#include <algorithm>
#include <cmath>

#include "app/call/call_geometry.hpp"
#include "app/chat_app.hpp"
#include "app/i18n.hpp"

namespace chat {

using vesk_ui::Rect;

namespace {

// Lengths of the expanded call's bar and header (the metrics' initial values).
constexpr double kBarSideMargin = 24;
constexpr double kBarMinWidth = 120;
constexpr double kBarBottomGap = 18;
constexpr double kAreaAboveBar = 14;
constexpr double kStripGap = 14;
constexpr double kStripTileGap = 12;

// Characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", which is two
  // bytes, counts as 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

double header_height(const CallBarMetrics& m) {
  double sum = 0;
  for (double h : m.header) sum += h;
  return sum;
}

}  // namespace

bool local_mic_live(const ChatApp& app) {
  return !app.call_flags.muted && !app.capture_failed;
}

std::optional<std::string> call_notice(const ChatApp& app) {
  // A set call_status is shown as it is and hides the device notices. With no status and only
  // playback failed, the text is "Sound output unavailable · leave and rejoin to try again".
  if (app.call_status) return app.call_status;
  const char* what = app.capture_failed && app.playback_failed
                         ? "Microphone and sound output unavailable"
                     : app.capture_failed  ? "Microphone unavailable"
                     : app.playback_failed ? "Sound output unavailable"
                                           : nullptr;
  if (!what) return std::nullopt;
  return std::string(what) + " · leave and rejoin to try again";
}

std::vector<RosterEntry> call_roster(const ChatApp& app) {
  std::vector<RosterEntry> roster;
  const CallFlags& f = app.call_flags;
  const bool live = local_mic_live(app);
  // The local user comes first, with talking and muted both taken from local_mic_live, so a failed
  // microphone shows as muted even while the mute flag is off.
  roster.push_back(RosterEntry{app.local_identity.id, live, !live, f.audio_only, f.sharing});
  for (const auto& p : app.voice_participants(app.call_channel)) {
    if (p.user == app.local_identity.id) continue;
    // A muted member never shows as talking, even if its row says talking.
    roster.push_back(RosterEntry{p.user, p.talking && !p.muted, p.muted, p.audio_only, p.sharing});
  }
  return roster;
}

std::optional<std::string> call_presenter(const ChatApp& app) {
  // A local share wins; otherwise the first other member whose row says sharing is the presenter.
  if (app.call_flags.sharing) return app.local_identity.id;
  for (const auto& p : app.voice_participants(app.call_channel))
    if (p.sharing && p.user != app.local_identity.id) return p.user;
  return std::nullopt;
}

std::string call_channel_title(const ChatApp& app) {
  const Channel* c = app.find_channel(app.call_channel);
  return c ? c->name : "Call";
}

double call_button_width(const CallBarMetrics& metrics, std::string_view fluent_id,
                         std::string_view label) {
  // A measured width is used when the id is in kCallBarLabelIds and its index lies within labels.
  // Otherwise the width is estimated as 8 per character plus 26, so a 5-character label gives 66.
  if (metrics.labels) {
    for (std::size_t i = 0; i < kCallBarLabelIds.size(); ++i)
      if (kCallBarLabelIds[i] == fluent_id && i < metrics.labels->size())
        return (*metrics.labels)[i].width;
  }
  return 8.0 * static_cast<double>(char_count(label)) + 26;
}

CallBar call_control_buttons(const ChatApp& app) {
  const CallFlags& f = app.call_flags;
  const CallBarMetrics& m = app.call_bar_metrics;
  const bool write = app.can_write();
  struct Spec {
    std::string_view id;
    bool active, danger, enabled;
    UiTarget target;
  };
  // This array sets the bar's order. The first three buttons need write permission; collapse and
  // leave are always enabled.
  const Spec specs[] = {
      {f.muted ? "chat-call-unmute" : "chat-call-mute", f.muted, false, write,
       ui_target::CallMute{}},
      {f.deafened ? "chat-call-undeafen" : "chat-call-deafen", f.deafened, false, write,
       ui_target::CallDeafen{}},
      {"chat-call-audio-only", f.audio_only, false, write, ui_target::CallAudioOnly{}},
      {"chat-call-collapse", false, false, true, ui_target::CallExpand{}},
      {"chat-call-leave", false, true, true, ui_target::CallLeave{}},
  };
  CallBar bar;
  std::vector<double> widths;
  for (const auto& s : specs) {
    CallButton b{tr(s.id), s.active, s.danger, s.enabled, s.target, {}};
    widths.push_back(call_button_width(m, s.id, b.label));
    bar.buttons.push_back(std::move(b));
  }
  const Rect app_rect = app.app_bounds();
  const double available = std::max(app_rect.width() - 2 * m.side_margin, kBarMinWidth);
  // Greedy rows: a button opens a new row when it would overflow the current one.
  std::vector<std::vector<std::size_t>> rows(1);
  std::vector<double> row_widths(1, 0);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // The first button of a row is placed even if it is wider than available. Example: available
    // 300, gap 8, all widths 80. 80+8+80+8+80 = 256 fits, but adding 8+80 gives 344, so the fourth
    // button opens row two.
    if (!rows.back().empty() && row_widths.back() + m.gap + widths[i] > available) {
      rows.emplace_back();
      row_widths.push_back(0);
    }
    row_widths.back() += (rows.back().empty() ? 0 : m.gap) + widths[i];
    rows.back().push_back(i);
  }
  const double widest = *std::max_element(row_widths.begin(), row_widths.end());
  const double n_rows = static_cast<double>(rows.size());
  const double bar_w = widest + 2 * m.padding;
  // The bar is as wide as its widest row plus padding and as tall as its rows plus the gaps
  // between them. It sits kBarBottomGap above the window bottom, centred horizontally.
  const double bar_h = n_rows * m.button_height + (n_rows - 1) * m.gap + 2 * m.padding;
  const double bottom = app_rect.y1 - kBarBottomGap;
  const double left = app_rect.x0 + (app_rect.width() - bar_w) / 2;
  bar.rect = Rect{left, bottom - bar_h, left + bar_w, bottom};
  double y = bar.rect.y0 + m.padding;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double x = bar.rect.x0 + (bar_w - row_widths[r]) / 2;
    for (std::size_t i : rows[r]) {
      bar.buttons[i].rect = Rect{x, y, x + widths[i], y + m.button_height};
      x += widths[i] + m.gap;
    }
    y += m.button_height + m.gap;
  }
  return bar;
}

Rect call_stage_rect(const ChatApp& app) {
  return call_stage_rect(app, call_control_buttons(app));
}

Rect call_stage_rect(const ChatApp& app, const CallBar& bar) {
  const Rect a = app.app_bounds();
  // The side margin is 5% of the width, clamped to 16..40, so a width of 600 gives 30. The stage
  // keeps a height of at least 1 even when the bar reaches the header.
  const double m = std::clamp(a.width() * 0.05, 16.0, 40.0);
  const double top = a.y0 + header_height(app.call_bar_metrics);
  return Rect{a.x0 + m, top, a.x1 - m, std::max(bar.rect.y0 - kAreaAboveBar, top + 1)};
}

std::vector<Rect> grid_tiles(const Rect& area, std::size_t n) {
  const double W = area.width(), H = area.height();
  if (n == 0 || W <= 1 || H <= 1) return {};
  const double g = std::clamp(std::min(W, H) * 0.05, 6.0, 16.0);
  std::size_t best_c = 0;
  double best_score = -1, best_w = 0, best_h = 0;
  std::size_t best_r = 0;
  // Each column count from 1 to n is scored by tile size, with a penalty when a tile is wider than
  // 2.4:1 or narrower than 0.85:1. Example: n 4 in 800×600, g 16. One column scores about 91, two
  // columns 392, three 256, four about 69, so a 2×2 grid wins.
  for (std::size_t c = 1; c <= n; ++c) {
    const std::size_t r = (n + c - 1) / c;
    const double w = (W - g * double(c - 1)) / double(c);
    const double h = (H - g * double(r - 1)) / double(r);
    if (w <= 0 || h <= 0) continue;
    const double a = w / h;
    const double factor = a > 2.4 ? 2.4 / a : a < 0.85 ? a / 0.85 : 1.0;
    const double score = std::min(w, 1.6 * h) * factor;
    if (score > best_score) {
      best_score = score;
      best_c = c;
      best_r = r;
      best_w = w;
      best_h = h;
    }
  }
  if (best_c == 0) return {};
  std::vector<Rect> tiles;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i / best_c, col = i % best_c;
    // Full rows hold best_c tiles; the last row holds the remainder and is centred. For example, 5
    // tiles in 3 columns leave 2 centred on the second row.
    const std::size_t k = row + 1 < best_r ? best_c : n - row * best_c;
    const double row_w = double(k) * best_w + g * double(k - 1);
    const double x = area.x0 + (W - row_w) / 2 + double(col) * (best_w + g);
    const double y = area.y0 + double(row) * (best_h + g);
    tiles.push_back(Rect{x, y, x + best_w, y + best_h});
  }
  return tiles;
}

TileLayout stage_tiles(const Rect& area, std::size_t n) {
  TileLayout out;
  const double H = area.height();
  // The strip is 24% of the height, clamped to 88..190, but never more than 40% of it. A height of
  // 500 gives 120, so the stage ends 120 + 14 above the bottom.
  const double strip = std::min(std::clamp(H * 0.24, 88.0, 190.0), H * 0.4);
  const double stage_bottom = std::max(area.y1 - strip - kStripGap, area.y0 + 1);
  out.stage = Rect{area.x0, area.y0, area.x1, stage_bottom};
  const double strip_top = stage_bottom + kStripGap;
  const double h = area.y1 - strip_top;
  const double W = area.width();
  if (n == 0 || W <= 1 || h <= 1) return out;
  // Tiles share the width equally, each at least 1 wide and at most 1.5 times the strip height,
  // and the row is centred.
  const double w = std::clamp((W - kStripTileGap * double(n - 1)) / double(n), 1.0, 1.5 * h);
  const double row_w = double(n) * w + kStripTileGap * double(n - 1);
  double x = area.x0 + (W - row_w) / 2;
  for (std::size_t i = 0; i < n; ++i, x += w + kStripTileGap)
    out.tiles.push_back(Rect{x, strip_top, x + w, strip_top + h});
  return out;
}

TileLayout layout_call_tiles(const ChatApp& app, std::size_t n) {
  return layout_call_tiles(app, n, call_stage_rect(app));
}

TileLayout layout_call_tiles(const ChatApp& app, std::size_t n, const Rect& area) {
  if (call_presenter(app)) return stage_tiles(area, n);
  return TileLayout{grid_tiles(area, n), std::nullopt};
}

Rect local_tile_rect(const ChatApp& app) {
  const Rect area = call_stage_rect(app);
  // The layout's first tile is the local one, because call_roster puts the local user first.
  return local_tile_rect(layout_call_tiles(app, call_roster(app).size(), area), area);
}

Rect local_tile_rect(const TileLayout& layout, const Rect& area) {
  if (!layout.tiles.empty()) return layout.tiles.front();
  return layout.stage ? *layout.stage : area;
}

Rect floating_call_hit_rect(const ChatApp& app) {
  const Rect f = floating_call_rect(app);
  // The hit area reaches 12 past each side, 40 above the surface and the dock's height below it.
  return Rect{f.x0 - 12, f.y0 - 40, f.x1 + 12, f.y1 + call_dock_height(app)};
}

}  // namespace chat
