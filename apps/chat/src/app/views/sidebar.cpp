// The left pane: workspace rail, channel list or inbox, identity bar.
#include <algorithm>
#include <map>

#include "app/chat_app.hpp"
#include "app/i18n.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/composer.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/paint/surface.hpp"
#include "vesk_ui/text_input/text_input.hpp"
#include "vesk_ui/theme/colors.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Rect;
using vesk_ui::tokens::colors::Colors;

namespace {

const Color kWhite = Color::rgba8(255, 255, 255);
// The rename field's text input pads its own text horizontally by this much, so the field is
// widened by it on both sides to start the text exactly at the given x.
constexpr double kInputPadX = vesk_ui::widget::text_input::kTextPadX;

// Only what the inbox lists, so that every unread counted can be found there.
std::uint32_t total_unread(const ChatApp& app) {
  std::uint32_t n = 0;
  // Channels from every workspace count, not only the selected one.
  for (const Channel& c : app.channel_list)
    if (app.inbox_lists(c)) n += c.unread;  // wraps like the label's count
  return n;
}

// Linear search for the selected workspace by id; null when no workspace matches, in which case
// the rail omits its tile and the panel title starts with an empty name.
const Workspace* selected_workspace(const ChatApp& app) {
  for (const Workspace& w : app.workspace_list)
    if (w.id == app.selected_workspace) return &w;
  return nullptr;
}

// The rail's top is the inbox button, then a hairline, then a tile for the selected workspace;
// both register hit targets so a click switches to the inbox or back to the current workspace.
void paint_rail(Frame& f, const ChatApp& app, const Rect& rail) {
  const auto& th = f.theme;
  const double X = rail.x0, y0 = rail.y0;
  f.painter.fill_rect(rail, th.rail);

  const Rect inbox{X + 10, y0 + 16, X + 58, y0 + 64};
  if (app.inbox_mode)
    f.painter.fill_rounded_rect(inbox, 16, th.accent);
  else
    vesk_ui::paint::surface::card(f.painter, inbox, 24, th.card);
  // In inbox mode the button is filled with the accent and its glyph turns white; otherwise the
  // glyph is muted on a card.
  draw_text(f, "✉", app.inbox_mode ? kWhite : th.muted, 20, X + 24, inbox.center().y - 12);
  const std::uint32_t unread = total_unread(app);
  // The red badge appears only when there is something unread and no channel's unread count is
  // still unknown, so a partial total is never shown.
  if (unread > 0 && app.unread_unknown.empty()) {
    const Rect badge{inbox.x1 - 16, inbox.y0 - 4, inbox.x1 + 5, inbox.y0 + 17};
    f.painter.fill_rounded_rect(badge, 10.5, th.danger);
    // Counts up to 99 are shown as they are; e.g. 7 shows "7", while 100 or more shows "99+".
    const std::string n = unread >= 100 ? "99+" : std::to_string(unread);
    auto ns = measure_text(f, n, 9);
    draw_text(f, n, kWhite, 9, badge.center().x - ns.width / 2, badge.center().y - 6);
  }
  f.hit(inbox, ui_target::Inbox{});
  draw_hairline(f, X + 18, X + 50, y0 + 75, Colors::edge_on(th.rail));

  if (const Workspace* ws = selected_workspace(app)) {
    const Rect tile{X + 10, y0 + 82, X + 58, y0 + 130};
    Color glyph = kWhite;
    // In inbox mode the workspace tile is a dimmed card; otherwise it gets a selection bar at the
    // rail's left edge and the workspace's palette colour.
    if (app.inbox_mode) {
      vesk_ui::paint::surface::card(f.painter, tile, 24, th.card);
      glyph = th.muted;
    } else {
      f.painter.fill_rounded_rect({X + 3, tile.y0 + 8, X + 7, tile.y1 - 8}, 2, th.text);
      f.painter.fill_rounded_rect(tile, 16,
                                  avatar_palette_color(th, std::uint64_t(ws->color_idx)));
    }
    draw_text_centred(f, ws->glyph, glyph, Weight::Bold, 17, tile.center());
    f.hit(tile, ui_target::CurrentContext{});
  }
}

// Draws a pill ending at `right` and centred on `cy`: its height is the text height plus line
// spacing, at least 18, and its width is the text width plus `min_left_pad`, with radius h/2
// rounding both ends; e.g. text 14 wide with pad 14 gives a 28-wide pill.
void paint_badge(Frame& f, std::uint32_t count, double right, double cy, double min_left_pad) {
  const std::string n = std::to_string(count);
  auto ns = measure_text(f, n, 11);
  const double L = f.theme.line_spacing;
  const double h = std::max(ns.height + L, 18.0);
  const double w = ns.width + min_left_pad;
  const Rect badge{right - w, cy - h / 2, right, cy + h / 2};
  f.painter.fill_rounded_rect(badge, h / 2, f.theme.accent);
  draw_text(f, n, kWhite, 11, badge.center().x - ns.width / 2, cy - ns.height / 2);
}

// Groups the channels the inbox lists by workspace, workspaces in name order, and paints one
// header and a row per channel; each row's hit target opens that channel.
void paint_inbox(Frame& f, const ChatApp& app, const Rect& list) {
  const auto& th = f.theme;
  const double lx = list.x0, lr = list.x1, y0 = list.y0;
  const double L = th.line_spacing, G = th.gap;
  draw_text(f, "Inbox", th.text, 17, lx + 16, y0 + 13);
  draw_text(f, "Conversations across Vesk workspaces", th.muted, 10.5, lx + 16, y0 + 36);
  draw_hairline(f, lx + 12, lr - 12, y0 + 58, Colors::edge_on(th.panel));

  std::vector<const Workspace*> order;
  for (const Workspace& w : app.workspace_list) order.push_back(&w);
  // Names compare byte by byte; a stable sort keeps workspaces with equal names in list order.
  std::stable_sort(order.begin(), order.end(),
                   [](const Workspace* a, const Workspace* b) { return a->name < b->name; });
  // Both heights are font-driven but floored, so a small font never shrinks headers below 22 or
  // rows below 36.
  const double group_h = std::max(measure_text(f, "Ag", 10).height + 2 * L, 22.0);
  const double row_h = std::max(measure_text(f, "Ag", 13.5, Weight::Semibold).height + 2 * G, 36.0);
  double y = y0 + 68;
  for (const Workspace* ws : order) {
    std::vector<const Channel*> channels;
    for (const Channel& c : app.channel_list)
      if (c.workspace == ws->id && app.inbox_lists(c)) channels.push_back(&c);
    // A workspace with nothing for the inbox gets no header at all.
    if (channels.empty()) continue;
    std::stable_sort(channels.begin(), channels.end(), [](const Channel* a, const Channel* b) {
      // Channels with more unread come first, e.g. 5 before 2 before 0, and ties fall back to the
      // channel's own order.
      return a->unread != b->unread ? a->unread > b->unread : a->order < b->order;
    });
    std::string upper = ws->name;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    auto gs = measure_text(f, upper, 10);
    draw_text(f, upper, th.muted, 10, lx + th.inset,
              y + (group_h - gs.height) / 2);
    y += group_h;
    double last_bottom = y;
    for (const Channel* c : channels) {
      const Rect row{lx + 8, y, lr - 8, y + row_h};
      const double cy = row.center().y;
      const bool current = c->id == app.current_channel;
      if (current) {
        f.painter.fill_rounded_rect(row, 8, th.accent.multiply_alpha(0.16f));
        // The accent bar is half the row height less 7 on each side, but never shorter than 8 in
        // total.
        const double bar = std::max(row_h - 14, 8.0) / 2;
        f.painter.fill_rounded_rect({lx, cy - bar, lx + 4, cy + bar}, 2, th.accent);
      }
      auto hs = measure_text(f, "#", 14);
      draw_text(f, "#", current ? th.highlight : th.muted, 14, lx + 18, cy - hs.height / 2);
      double name_right = lr - 8;
      if (c->unread > 0) {
        const std::string n = std::to_string(c->unread);
        auto ns = measure_text(f, n, 11);
        // This matches the width paint_badge computes from the same padding, so the name stops
        // exactly at the badge's left edge.
        const double bw = ns.width + 2 * (L + 3);
        paint_badge(f, c->unread, lr - 14, cy, 2 * (L + 3));
        name_right = lr - 14 - bw;
      }
      const Weight w = c->unread > 0 ? Weight::Semibold : Weight::Regular;
      // The name may use the room between its start at lx + 40 and the badge (or the row's end),
      // less one gap, and is cut with an ellipsis beyond it.
      const std::string name = ellipsize_text(f, c->name, 13.5, name_right - G - (lx + 40), w);
      auto ns = measure_text(f, name, 13.5, w);
      draw_text_weighted(f, name, (c->unread > 0 || current) ? th.text : th.muted, w,
                         std::nullopt, 13.5, lx + 40, cy - ns.height / 2);
      f.hit(row, ui_target::Channel{c->id});
      last_bottom = row.y1;
      y = row.y1 + 2;
    }
    // Rows sit 2 apart, and the next workspace group starts one gap below the last row rather than
    // below that 2-pixel spacing.
    y = last_bottom + G;
  }
}

// Draws the open rename text input as a 22-high box whose text area starts at (x, y), and records
// that text area in the frame's output.
void paint_rename_field(Frame& f, const ChatApp& app, double x, double y, double w) {
  const Rect box{x - 4, y - 3, x + w, y + 19};
  f.painter.fill_rounded_rect(box, 5, f.theme.card);
  f.painter.stroke_rounded_rect(box, 5, 1.4, f.theme.edit_stroke);
  f.out.rename_field_rect = Rect{x, y, x + w - 8, y + 16};
  {
    // The input draws itself (caret, selection) with its own padding around the text, so it is
    // given that much more room and the box clips it: its text starts at (x, y).
    vesk_ui::paint::Painter::Saved saved(f.painter);
    f.painter.clip(box);
    const double pad_y = f.theme.gap;
    app.rename_field.draw(f.painter, f.theme, f.text,
                          {x - kInputPadX, y - pad_y, x + w - 8 + kInputPadX, y + 16 + pad_y},
                          app.rename_field.focused());
  }
  // The hit target covers the whole box, including the padding around the text area.
  f.hit(box, ui_target::FocusRename{});
}

// Matches on both kind and id, so a channel and a category sharing an id are never confused.
bool renaming(const ChatApp& app, RenameTarget::Kind kind, std::string_view id) {
  return app.rename_target && app.rename_target->kind == kind && app.rename_target->id == id;
}

// Paints the selected workspace's unarchived channels in `category` ("" for uncategorised) in
// their own order, starting at `y`, and returns the y below the last row drawn, or `y` itself when
// there are none.
double paint_channel_rows(Frame& f, const ChatApp& app, const Rect& list, std::string_view category,
                          double y) {
  const auto& th = f.theme;
  const double lx = list.x0, lr = list.x1, L = th.line_spacing;
  std::vector<const Channel*> channels;
  for (const Channel& c : app.channel_list)
    if (c.workspace == app.selected_workspace && c.category == category && !c.archived)
      channels.push_back(&c);
  std::stable_sort(channels.begin(), channels.end(),
                   [](const Channel* a, const Channel* b) { return a->order < b->order; });
  const double h = std::max(measure_text(f, "Ag", 14, Weight::Semibold).height + 2 * L, 32.0);
  std::optional<std::string> dragged;
  if (app.channel_swipe) dragged = app.channel_swipe->channel;
  for (const Channel* c : channels) {
    // A swiped row slides out under the rail's edge, not over the rail.
    vesk_ui::paint::Painter::Saved row_clip(f.painter);
    f.painter.clip(list);
    // Only a leftward drag moves the row: e.g. a swipe from x 300 to 260 shifts it 40 left, while
    // a drag to the right gives 0.
    const double ox = dragged && *dragged == c->id
                          ? std::max(app.channel_swipe->start.x - app.channel_swipe->current.x, 0.0)
                          : 0.0;
    const Rect row{lx + 8 - ox, y, lr - 8 - ox, y + h};
    const double cy = row.center().y;
    // The red backing stays at the row's resting place, so it is uncovered as the row slides left.
    if (ox > 1) {
      f.painter.fill_rounded_rect({lx + 8, y, lr - 8, y + h}, 8, th.danger.multiply_alpha(0.9f));
      auto bs = measure_text(f, "🗑", 14);
      draw_text(f, "🗑", kWhite, 14, lr - 30, cy - bs.height / 2);
    }
    const bool voice = c->kind == ChannelKind::Voice;
    // Voice channels are never highlighted as the current channel, even when their id matches it.
    const bool current = !voice && c->id == app.current_channel;
    if (current) {
      f.painter.fill_rounded_rect(row, 8, th.colors().lift(0.72));
      f.painter.fill_rounded_rect({lx, cy - 10, lx + 4, cy + 10}, 2, th.accent);
    }
    const char* glyph = voice ? "🔊" : "#";
    auto gs = measure_text(f, glyph, 14);
    draw_text(f, glyph, current ? th.link : th.muted, 14, row.x0 + 10, cy - gs.height / 2);
    const bool rename_open = renaming(app, RenameTarget::Kind::Channel, c->id);
    if (rename_open) {
      paint_rename_field(f, app, row.x0 + 32, y + 6, row.width() - 80);
    } else {
      const Weight w = c->unread > 0 ? Weight::Semibold : Weight::Regular;
      const std::string name = ellipsize_text(f, c->name, 14, row.width() - 80, w);
      auto ns = measure_text(f, name, 14, w);
      draw_text_weighted(f, name, (current || c->unread > 0) ? th.text : th.muted, w,
                         std::nullopt, 14, row.x0 + 32, cy - ns.height / 2);
    }
    // The channel the user is in a call on shows a green dot instead of its unread badge.
    if (app.call_flags.in_call && app.call_channel == c->id) {
      f.painter.fill_circle({row.x1 - 16, cy}, 4, th.online);
    } else if (c->unread > 0) {
      const std::string n = std::to_string(c->unread);
      auto ns = measure_text(f, n, 11);
      const double bh = std::max(ns.height + L, 18.0);
      // The badge ends 8 inside the row and is the text width plus 14 wide, so text drawn 7 from
      // its left edge is centred.
      const Rect badge{row.x1 - ns.width - 22, cy - bh / 2, row.x1 - 8, cy + bh / 2};
      f.painter.fill_rounded_rect(badge, bh / 2, th.accent);
      draw_text(f, n, kWhite, 11, badge.x0 + 7, cy - ns.height / 2);
    }
    // While renaming, the row registers no hit target, so clicks inside reach the rename field's
    // focus target.
    if (!rename_open) {
      if (voice)
        f.hit(row, ui_target::VoiceChannel{c->id});
      else
        f.hit(row, ui_target::Channel{c->id});
    }
    y = y + h + 2;
    if (voice) {
      const double lh = std::max(measure_text(f, "Ag", 12).height + 2 * L, 24.0);
      // Each voice channel lists its participants below it; a participant with no matching person
      // takes no space.
      for (const CallParticipant& part : app.voice_participants(c->id)) {
        const Person* p = app.find_person(part.user);
        if (!p) continue;
        const double lcy = y + lh / 2;
        // The green ring marks a participant who is talking and not muted.
        const bool live = part.talking && !part.muted;
        if (live) f.painter.stroke_circle({lx + 47, lcy}, 11.5, 2, th.online);
        paint_avatar(f, p->initials, std::uint64_t(p->color_idx), std::nullopt, lx + 47, lcy, 9);
        const std::string name =
            ellipsize_text(f, app.person_display_name(part.user), 12, lr - lx - 104);
        auto ns = measure_text(f, name, 12);
        draw_text(f, name, live ? th.text : th.muted, 12, lx + 62, lcy - ns.height / 2);
        // The muted icon takes precedence over the audio-only icon.
        if (part.muted) {
          auto ms = measure_text(f, "🔇", 11);
          draw_text(f, "🔇", th.danger, 11, lr - 26, lcy - ms.height / 2);
        } else if (part.audio_only) {
          auto ms = measure_text(f, "🎧", 11);
          draw_text(f, "🎧", th.muted, 11, lr - 26, lcy - ms.height / 2);
        }
        y += lh + 2;
      }
    }
  }
  return y;
}

// Paints the panel for the selected workspace: a title with an optional online chip, an
// add-category chip, uncategorised channels, then each category with its channels, and at the
// bottom an identity bar when there is anyone else or a call.
void paint_workspace(Frame& f, const ChatApp& app, const Rect& list) {
  const auto& th = f.theme;
  const double lx = list.x0, lr = list.x1, y0 = list.y0, y1 = list.y1;
  const double G = th.gap, L = th.line_spacing, P = th.padding, I = th.inset;
  const Workspace* ws = selected_workspace(app);
  const std::string title = (ws ? ws->name : std::string()) + " channels";
  const double r = lr - P;
  double title_room = std::max(r - (lx + I), 0.0);
  double hb = y0 + 52;

  if (app.has_other_people()) {
    std::size_t online = 0;
    bool agents = false;
    for (const Person& p : app.people) {
      online += p.status == PresenceStatus::Online;
      // An online agent is counted like a person; the presence of any agent at all switches the
      // wording to collaborators.
      agents = agents || p.agent;
    }
    const char* noun = agents ? (online == 1 ? "collaborator" : "collaborators")
                              : (online == 1 ? "person" : "people");
    const std::string text = std::to_string(online) + " " + noun + " online";
    auto ts = measure_text(f, text, 10.5);
    // The chip's width is the text plus a gap on each side, the 6-wide dot and line spacing before
    // the text.
    const double w = ts.width + 2 * G + 6 + L;
    Rect chip;
    // The chip sits to the right of the title when the title still keeps at least 72 of width;
    // e.g. with r = 300, chip 120, gap 8 and title start 16, 156 remains, so it goes right and the
    // title is cut to fit that.
    if ((r - w) - G - (lx + I) >= 72) {
      chip = {r - w, y0 + 17, r, y0 + 35};
      title_room = (r - w) - G - (lx + I);
    } else {
      // Otherwise the chip drops below the title and pushes the header's separator down to one gap
      // beneath it.
      chip = {lx + I, y0 + 52 - G, lx + I + w, y0 + 52 - G + 18};
      hb = chip.y1 + G;
    }
    vesk_ui::paint::surface::card(f.painter, chip, 9, th.colors().lift(0.72));
    const double dot_x = chip.x0 + G + 3;
    f.painter.fill_circle({dot_x, chip.center().y}, 3, th.online);
    draw_text(f, text, th.muted, 10.5, dot_x + 3 + L, chip.center().y - ts.height / 2);
  }
  const std::string shown = ellipsize_text(f, title, th.title_text_size, title_room);
  auto tsz = measure_text(f, shown, th.title_text_size);
  draw_text(f, shown, th.text, th.title_text_size, lx + I, y0 + 26 - tsz.height / 2);
  paint_separator(f, lx, lr, hb, th.panel);

  const std::string label = tr("chat-sidebar-add-category");
  const vesk_ui::Size cs = add_category_chip_size(f, label);
  const Rect chip = Rect::from_xywh(lx + P, hb + 6, cs.width, cs.height);
  vesk_ui::paint::surface::card(f.painter, chip, 7, th.colors().lift(0.35));
  draw_text_centred(f, label, th.muted, Weight::Regular, 11, chip.center());
  f.hit(chip, ui_target::AddCategory{app.selected_workspace});

  const bool identity_bar = app.has_other_people() || app.call_flags.in_call;
  const double footer = footer_height(f);
  // Uncategorised channels come first, directly under the add-category chip.
  double y = paint_channel_rows(f, app, list, "", chip.y1 + G);

  std::vector<const Category*> categories;
  for (const Category& c : app.category_list)
    if (c.workspace == app.selected_workspace) categories.push_back(&c);
  std::stable_sort(categories.begin(), categories.end(),
                   [](const Category* a, const Category* b) { return a->order < b->order; });
  const double hc = std::max(measure_text(f, "Ag", 10.5, Weight::Semibold).height + 2 * L, 24.0);
  for (const Category* c : categories) {
    // Categories stop once y reaches within L of the footer's top, so no header starts under the
    // identity bar.
    if (y > y1 - footer - L) break;
    const double top = y, bottom = y + hc, cy = (top + bottom) / 2;
    const char* arrow = c->collapsed ? "▸" : "▾";
    auto as = measure_text(f, arrow, 10);
    draw_text(f, arrow, th.muted, 10, lx + 8 + L, cy - as.height / 2);
    // The plus button is a square as tall as the header, at its right end.
    const Rect plus{lr - 8 - hc, top, lr - 8, bottom};
    draw_text_centred(f, "+", th.muted, Weight::Regular, 16, plus.center());
    f.hit(plus, ui_target::AddChannel{app.selected_workspace, c->id});
    const double name_w = std::max(plus.x0 - L - (lx + 26), 20.0);
    if (renaming(app, RenameTarget::Kind::Category, c->id)) {
      // The 16-high text area is centred vertically in the header.
      paint_rename_field(f, app, lx + 26, top + std::max(hc - 16, 0.0) / 2, name_w);
    } else {
      std::string upper = c->name;
      for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      const std::string name = ellipsize_text(f, upper, 10.5, name_w, Weight::Semibold);
      auto ns = measure_text(f, name, 10.5, Weight::Semibold);
      draw_text_weighted(f, name, th.muted, Weight::Semibold, std::nullopt, 10.5, lx + 26,
                         cy - ns.height / 2);
    }
    // The toggle's hit region ends before the plus button, so adding a channel never also
    // collapses the category.
    f.hit({lx + 8, top, plus.x0 - L, bottom}, ui_target::CategoryToggle{c->id});
    y = bottom + 2;
    if (!c->collapsed) y = paint_channel_rows(f, app, list, c->id, y);
    // After channel rows, which already end 2 below, this leaves 6 before the next header; a
    // collapsed category gets the same 6 below its header.
    y += 6 - 2;
  }

  if (!identity_bar) return;
  const Rect bar{lx, y1 - footer, lr, y1};
  f.painter.fill_rect(bar, th.rail);
  const double bcy = bar.center().y;
  const Person* me = nullptr;
  // The last person the app reports as the local user is used; with none, only the call buttons
  // are drawn.
  for (const Person& p : app.people)
    if (app.is_local_user(p.id)) me = &p;
  const double size = std::max(measure_text(f, "🎧", 14).height + 2 * G, 32.0);
  const Rect mute{lr - P - size, bcy - size / 2, lr - P, bcy + size / 2};
  // Deafen sits left of mute, one button width plus line spacing over.
  const Rect deafen = mute.translated(-(size + L), 0);
  if (me) {
    // The avatar radius grows with a display scale above 1 and never shrinks below 16.
    const double radius = 16 * std::max(f.scale(), 1.0);
    paint_avatar(f, me->initials, std::uint64_t(me->color_idx), me->status, lx + P + radius, bcy,
                 radius);
    const double tx = lx + P + 2 * radius + G;
    const std::string status =
        tr(app.call_flags.in_call ? "chat-identity-in-voice" : "chat-identity-available");
    auto n1 = measure_text(f, me->name, 13), n2 = measure_text(f, status, 11);
    const double top = bcy - (n1.height + n2.height) / 2;
    // A long name ends in "…" before the call buttons (or the bar's edge).
    const double room = (app.call_flags.in_call ? deafen.x0 - G : lr - P) - tx;
    draw_text(f, ellipsize_text(f, me->name, 13, room), th.text, 13, tx, top);
    draw_text(f, ellipsize_text(f, status, 11, room), th.muted, 11, tx, top + n1.height);
  }
  if (app.call_flags.in_call) {
    const bool muted = app.call_flags.muted, deafened = app.call_flags.deafened;
    f.painter.fill_rounded_rect(mute, 8, muted ? th.danger : th.colors().lift(0.72));
    draw_text_centred(f, muted ? "🔇" : "🎤", th.text, Weight::Regular, 14, mute.center());
    f.hit(mute, ui_target::CallMute{});
    f.painter.fill_rounded_rect(deafen, 8, deafened ? th.danger : th.colors().lift(0.72));
    draw_text_centred(f, deafened ? "🔕" : "🎧", th.text, Weight::Regular, 14, deafen.center());
    f.hit(deafen, ui_target::CallDeafen{});
  }
}

}  // namespace

// The rail is painted first, then the panel background, then either the inbox or the selected
// workspace's channels depending on inbox mode.
void paint_sidebar(Frame& f, const ChatApp& app, const Panes& panes) {
  paint_rail(f, app, panes.rail);
  f.painter.fill_rect(panes.channel_list, f.theme.panel);
  if (app.inbox_mode)
    paint_inbox(f, app, panes.channel_list);
  else
    paint_workspace(f, app, panes.channel_list);
}

}  // namespace chat
