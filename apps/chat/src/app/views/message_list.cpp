// The conversation: day separator, message rows, jump-to-latest pill or empty notice.
#include <algorithm>
#include <chrono>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/message_parts.hpp"
#include "app/views/message_rows.hpp"
#include "app/views/views.hpp"
#include "attachments/attachments.hpp"
#include "vesk_ui/paint/surface.hpp"
#include "vesk_ui/theme/colors.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Point;
using vesk_ui::Rect;

namespace {

constexpr double kListTopPad = 36;  // room for the day separator above the first row
constexpr double kEmptyNoticeMargin = 24;  // the empty-channel notice keeps off the list's edges

// Pushes a region cut to the list's viewport, so rows scrolled under the header or the composer
// do not take their clicks.
void hit_in(Frame& f, const Rect& clip, const Rect& r, UiTarget t) {
  // Cuts the region to the viewport. A region that lies entirely outside it is dropped, while one
  // that was empty to begin with is pushed unchanged.
  Rect c = r.intersect(clip);
  if (c.x1 < c.x0 || c.y1 < c.y0 || (c.is_empty() && !r.is_empty())) return;
  f.hit(r.is_empty() ? r : c, std::move(t));
}

// `left` is the avatar column's left edge and `text_left` is 54 px further in. `width` is the text
// column's width, and `clip` is the list viewport used by `hit_in`.
struct RowGeometry {
  double left, text_left, width, right_limit;  // right_limit: content_right
  double content_left;
  Rect clip;
};

// The box extends 8 px past the text column on each side, and the input rect 10 px. The input rect
// is reported as `edit_field_rect`.
void paint_edit_box(Frame& f, const ChatApp& app, const RowGeometry& g, double body_top,
                    double body) {
  const Rect box{g.text_left - 8, body_top, g.text_left + g.width + 8, body_top + body + 16};
  f.painter.fill_rounded_rect(box, 10, f.theme.card);
  f.painter.stroke_rounded_rect(box, 10, 1.6, f.theme.edit_stroke);
  const Rect input{g.text_left - 10, body_top, g.text_left + g.width + 10, box.y1};
  f.out.edit_field_rect = input;
  // The input draws itself, so the caret and the selection show while editing.
  if (app.edit_field.text().empty() && app.edit_field.placeholder().empty())
    draw_text_weighted(f, "Edit message…", f.theme.muted, Weight::Regular, g.width, 15,
                       g.text_left, body_top + 8);  // before the first frame names it
  // The field draws itself, caret and selection included, focused according to its own state.
  app.edit_field.draw(f.painter, f.theme, f.text, input, app.edit_field.focused());
  hit_in(f, g.clip, box, ui_target::FocusEdit{});
  // Save is 56 px wide just under the box's right end. Cancel is 62 px wide, 8 px to Save's left.
  const Rect save{box.x1 - 56, box.y1 + 2, box.x1, box.y1 + 26};
  // On a narrow column the hint ends in "…" before the Cancel button.
  draw_text(f,
            ellipsize_text(f, "Enter to save · Esc to cancel", 11,
                           save.x0 - 70 - f.theme.gap - g.text_left),
            f.theme.muted, 11, g.text_left, box.y1 + 6);
  f.painter.fill_rounded_rect(save, 7, f.theme.accent);
  draw_text_centred(f, "Save", Color::rgba8(255, 255, 255), Weight::Semibold, 12.5,
                    save.center());
  hit_in(f, g.clip, save, ui_target::EditSave{});
  const Rect cancel{save.x0 - 70, save.y0, save.x0 - 8, save.y1};
  vesk_ui::paint::surface::card(f.painter, cancel, 7, f.theme.colors().lift(0.35));
  draw_text_centred(f, "Cancel", f.theme.text, Weight::Regular, 12.5, cancel.center());
  hit_in(f, g.clip, cancel, ui_target::EditCancel{});
}

// Lays the chips left to right from the text column, with no wrapping, and ends with the
// add-reaction chip. Returns the row's bottom.
double paint_reactions(Frame& f, const ChatApp& app, const RowGeometry& g, const Message& m,
                       double y, double height) {
  double x = g.text_left;
  const Color accent = f.theme.accent;
  for (const ReactionGroup& group : m.reactions) {
    std::string label = group.emoji + "  " + std::to_string(group.users.size());
    auto ls = measure_text(f, label, 12.5);
    const Rect chip{x, y, x + ls.width + 20, y + height};
    // A chip counts as the local user's when any of its users is the local user; such chips get
    // the accent tint and outline.
    const bool mine = std::any_of(group.users.begin(), group.users.end(),
                                  [&](const std::string& u) { return app.is_local_user(u); });
    if (mine) {
      f.painter.fill_rounded_rect(chip, height / 2, accent.multiply_alpha(0.22f));
      f.painter.stroke_rounded_rect(chip, height / 2, 1, accent);
    } else {
      vesk_ui::paint::surface::card(f.painter, chip, height / 2, f.theme.colors().lift(0.35));
    }
    draw_text(f, label, mine ? f.theme.highlight : f.theme.text, 12.5, chip.x0 + 10,
              chip.center().y - ls.height / 2);
    hit_in(f, g.clip, chip, ui_target::Reaction{m.id, group.emoji});
    x = chip.x1 + f.theme.gap;
  }
  const Rect add{x, y, x + 34, y + height};
  vesk_ui::paint::surface::card(f.painter, add, height / 2, f.theme.colors().lift(0.35));
  draw_text_centred(f, "☺", f.theme.muted, Weight::Regular, 14, add.center());
  // The picker anchor is the add chip's bottom-left, 4 px down.
  hit_in(f, g.clip, add, ui_target::AddReaction{m.id, {add.x0, add.y1 + 4}});
  return y + height;
}

// The box height is the text height plus a gap above and below, at least 38. Its width is the text
// column, at most 360.
void paint_thread_box(Frame& f, const ChatApp& app, const RowGeometry& g, const Message& m,
                      double y, std::size_t replies) {
  const double G = f.theme.gap;
  const double h = std::max(measure_text(f, "Ag", 13).height + 2 * G, 38.0);
  const Rect box{g.text_left, y, g.text_left + std::min(g.width, 360.0), y + h};
  const double cy = box.center().y;
  // The box is tinted with the accent while this message's thread is the one open.
  if (app.open_thread && *app.open_thread == m.id) {
    f.painter.fill_rounded_rect(box, 10, f.theme.accent.multiply_alpha(0.14f));
    f.painter.stroke_rounded_rect(box, 10, 1, f.theme.accent.multiply_alpha(0.5f));
  } else {
    f.painter.fill_rounded_rect(box, 10, f.theme.colors().lift(0.35));
  }
  // Static, so the reference below stays valid when the thread has no summary.
  static const std::vector<std::string> kNobody;
  const ThreadSummary* thread = thread_summary(app, m.id);
  const auto& participants = thread ? thread->participants : kNobody;
  // At most three participant avatars, 17 px apart; unknown people leave a gap.
  const std::size_t n = std::min<std::size_t>(participants.size(), 3);
  for (std::size_t k = 0; k < n; ++k) {
    const Person* p = app.find_person(participants[k]);
    if (!p) continue;
    const double cx = g.text_left + 25 + 17 * double(k);
    f.painter.fill_circle({cx, cy}, 13, f.theme.panel);
    paint_avatar(f, p->initials, std::uint64_t(p->color_idx), std::nullopt, cx, cy, 11);
  }
  std::string count = std::to_string(replies) + (replies == 1 ? " reply" : " replies");
  auto cs = measure_text(f, count, 13);
  // The count starts after the avatar slots: text_left + 22 + 17n. Example: with three avatars it
  // starts at text_left + 73.
  const double count_x = g.text_left + 14 + 17 * double(n) + 8;
  draw_text(f, count, f.theme.link, 13, count_x, cy - cs.height / 2);
  std::string last =
      "last reply " + time_of_day_label(thread ? thread->newest : INT64_MIN);
  auto lw = measure_text(f, last, 11);
  // In a box too narrow for both, the reply count stays and the time gives way.
  if (box.x1 - 14 - lw.width >= count_x + cs.width + G)
    draw_text(f, last, f.theme.muted, 11, box.x1 - 14 - lw.width, cy - 6);
  hit_in(f, g.clip, box, ui_target::OpenThread{m.id});
}

// Paints one laid-out row from top `y`. In order: name line, body or edit box, edited note,
// attachment, reactions, thread box. Each part advances `next` by the height the layout gave it.
void paint_row(Frame& f, const ChatApp& app, const RowGeometry& g, const MessageRow& r, double y,
               const RowMetrics& k) {
  const Message& m = app.message_list[r.index];
  // The revealed message gets a highlight across the whole viewport width, using the row height
  // from the layout.
  if (app.revealed_message && *app.revealed_message == m.id)
    f.painter.fill_rounded_rect({g.clip.x0 + 4, y, g.clip.x1 - 4, y + r.height}, 8,
                                f.theme.colors().lift(0.45));
  double body_top = y + 3;
  if (r.first) {
    const Person* p = app.find_person(m.author);
    if (p)
      paint_avatar(f, p->initials, std::uint64_t(p->color_idx), p->status, g.left + 20, y + 34,
                   20);
    else
      paint_avatar(f, "?", 0, std::nullopt, g.left + 20, y + 34, 20);
    const bool revealed = app.revealed_message && *app.revealed_message == m.id;
    // The name colour is chosen against the colour actually under it: the highlight when revealed,
    // otherwise the window background.
    const Color name_colour =
        name_color_on(f.theme, p ? std::uint64_t(p->color_idx) : 0,
                      revealed ? f.theme.colors().lift(0.45) : f.theme.window_background);
    std::string time = time_of_day_label(m.ts);
    auto ts = measure_text(f, time, 11.5);
    // A name too long for the column ends in "…" so the time still shows beside it.
    const std::string name =
        ellipsize_text(f, app.person_display_name(m.author), 14.5,
                       g.width - f.theme.gap - ts.width, Weight::Semibold);
    auto ns = draw_text_weighted(f, name, name_colour, Weight::Semibold, std::nullopt, 14.5,
                                 g.text_left, y + 14);
    draw_text(f, time, f.theme.muted, 11.5, g.text_left + ns.width + f.theme.gap,
              y + 14 + ns.height - ts.height);
    body_top = y + 14 + r.name_line;
  }
  double next = body_top;
  if (r.editing) {
    paint_edit_box(f, app, g, body_top, r.body);
    // After editing, the next part starts below the box: body + 16 + `edit_extra`.
    next = body_top + r.body + 16 + r.edit_extra;
  } else {
    if (r.body > 0) {
      // Messages with mentions are drawn as rich text runs; all others as plain wrapped text.
      if (!m.mentions.empty()) {
        auto runs = message_rich_text(app, m, f.theme.window_background.to_rgb8(),
                                      f.theme.text.to_rgb8());
        f.text.draw_rich(f.painter, {g.text_left, body_top}, runs, 15, g.width, f.theme.text,
                         f.theme.highlight);
      } else {
        draw_text_weighted(f, m.text, f.theme.text, Weight::Regular, g.width, 15, g.text_left,
                           body_top);
      }
      next = body_top + r.body + 2;
    }
    // Only the local user's messages get a menu region. It runs from the name line (or the body
    // top) down to the body's bottom, across the full content width.
    if (app.is_local_user(m.author))
      hit_in(f, g.clip, {g.content_left, r.first ? y + 14 : body_top, g.right_limit, next},
             ui_target::MessageMenu{m.id});
  }
  if (r.edited_line > 0) {
    const std::string label = "(edited) · view history";
    auto es = draw_text(f, label, f.theme.muted, 11.5, g.text_left, next);
    hit_in(f, g.clip,
           {g.text_left, next, g.text_left + es.width + f.theme.line_spacing, next + es.height},
           ui_target::EditHistory{m.id, {g.text_left, next + 18}});
    next += r.edited_line;
  }
  if (m.attachment) {
    // Every attachment painted this frame is recorded in `shown_blobs`.
    f.out.shown_blobs.push_back(shared_blob_of(*m.attachment));
    paint_attachments(f, app, *m.attachment, g.text_left, next, g.width);
    next += r.attachment;
  }
  if (r.reactions > 0) {
    paint_reactions(f, app, g, m, next, k.reactions);
    next += r.reactions;
  }
  // The thread box comes last, so `next` is not advanced after it.
  if (r.replies > 0) paint_thread_box(f, app, g, m, next, r.replies);
}

// Labels the day of the first message only. "Now" is `pinned_now` when set, otherwise the system
// clock in whole seconds.
void paint_day_separator(Frame& f, const ChatApp& app, const Rect& list, double content_top) {
  const std::int64_t now =
      app.pinned_now.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  const std::string label = day_label(app.message_list.front().ts, now);
  const double y = content_top + 18;
  auto ls = measure_text(f, label, 11.5);
  const double cx = list.center().x;
  const double tl = cx - ls.width / 2, tr = cx + ls.width / 2;
  draw_text(f, label, f.theme.muted, 11.5, tl, y - 7);
  const Color edge = vesk_ui::tokens::colors::Colors::edge_on(f.theme.window_background);
  draw_hairline(f, list.x0 + 24, tl - 14, y, edge);
  draw_hairline(f, tr + 14, list.x1 - 24, y, edge);
}

// The pill is at least 152 px wide, 16 px from the right and 14 px from the bottom. Its hit area
// is 44 px tall around its centre, whatever its drawn height.
void paint_jump_pill(Frame& f, const Rect& list) {
  const double k = std::min(f.scale(), 1.35);
  const std::string label = "↓ Jump to latest";
  auto ls = measure_text(f, label, 12.5, Weight::Semibold);
  const double w = std::max(ls.width + 28 * k, 152.0);
  const Rect pill{list.x1 - 16 - w, list.y1 - 14 - 36 * k, list.x1 - 16, list.y1 - 14};
  // A dark translucent rim 3 px wide behind the pill.
  f.painter.fill_rounded_rect(pill.inset(-3), 12, Color{0, 0, 0, 0.2901961f});
  f.painter.fill_rounded_rect(pill, 10, f.theme.accent);
  draw_text_centred(f, label, Color::rgba8(255, 255, 255), Weight::Semibold, 12.5, pill.center());
  const double cy = pill.center().y;
  f.hit({pill.x0, cy - 22, pill.x1, cy + 22}, ui_target::JumpToLatest{});
}

// The notice sits at the list's vertical middle, but never lower than 220 px from its top.
void paint_empty_channel(Frame& f, const ChatApp& app, const Rect& list) {
  const Channel* c = app.find_channel(app.current_channel);
  const std::string title = "#" + (c ? c->name : std::string());
  const double cx = list.center().x;
  const double cy = list.y0 + std::min(list.height() / 2, 220.0);
  f.painter.fill_circle({cx, cy}, 30, f.theme.colors().lift(0.35));
  draw_text_centred(f, "#", f.theme.muted, Weight::Bold, 30, {cx, cy});
  // A long name or a narrow window: the title ends in "…" and the line wraps, both centred,
  // rather than running past the list's edges.
  const double room = std::max(list.width() - 2 * kEmptyNoticeMargin, 0.0);
  const std::string shown = ellipsize_text(f, title, 20, room, Weight::Bold);
  auto ts = measure_text(f, shown, 20, Weight::Bold);
  draw_text_weighted(f, shown, f.theme.text, Weight::Bold, std::nullopt, 20, cx - ts.width / 2,
                     cy + 46);
  // The sentence uses the full title, not the shortened one, and wraps within `room`.
  const std::string line = app.can_write()
                               ? "This is the start of " + title +
                                     ". Write the first message to begin."
                               : "There are no messages in " + title + " yet.";
  vesk_ui::text_render::TextStyle st;
  st.size = 13;
  st.wrap_width = room;
  st.align = vesk_ui::text_render::Align::Center;
  f.text.draw(f.painter, {cx - room / 2, cy + 76}, line, f.theme.muted, st);
}

}  // namespace

// Lays out every row, resolves the scroll offset, reports it, then paints only the visible rows
// and the jump pill.
void paint_message_list(Frame& f, const ChatApp& app, const Panes& panes) {
  const Rect& list = panes.message_list;
  const double top0 = panes.header.y1, bottom0 = list.y1;
  const double s = f.scale();
  RowGeometry g;
  g.content_left = panes.content_left;
  g.right_limit = panes.content_right;
  g.left = panes.content_left + 16;
  g.text_left = g.left + 54;
  g.width = std::max(panes.content_right - g.text_left - 18, 80.0);
  g.clip = list;
  const RowMetrics k{name_line_height(f), reaction_row_height(f),
                     std::max(measure_text(f, "Ag", 11.5).height + f.theme.line_spacing, 18.0),
                     s, measure_text(f, "Ag", 15).height};
  const ConversationLayout& layout = layout_conversation(f, app, g.width, k);
  const std::vector<MessageRow>& rows = layout.rows;
  const std::vector<double>& offsets = layout.offsets;
  // An empty channel returns before any scroll output is written this frame.
  if (app.message_list.empty()) {
    paint_empty_channel(f, app, {list.x0, top0, list.x1, bottom0});
    return;
  }

  // Scrolling: the content's running height, then the offset that keeps the view still.
  const double H = kListTopPad + offsets.back();
  const double viewport = bottom0 - top0;
  ScrollOutput scroll{app.scroll_offset, app.content_height, app.at_bottom, app.reveal_pending};
  // When scrolled up, the offset grows by however much the content grew, so the rows in view stay
  // put. Example: content 1000 → 1200 with offset 300 gives 500.
  if (!scroll.at_bottom && !scroll.reveal_pending && scroll.content_height > 0)
    scroll.scroll_offset += H - scroll.content_height;
  // `base` is the content top at offset 0: content taller than the viewport is bottom-aligned,
  // shorter content top-aligned.
  const double base = H > viewport ? bottom0 - H : top0;
  if (scroll.reveal_pending && app.revealed_message) {
    auto at = layout.index_of.find(*app.revealed_message);
    if (at != layout.index_of.end() && layout.row_of[at->second] >= 0) {
      const auto i = std::size_t(layout.row_of[at->second]);
      // Chooses the offset that puts the revealed row's centre at the viewport's centre.
      scroll.scroll_offset = (top0 + bottom0) / 2 - base -
                             (rows[i].height / 2 + offsets[i] + kListTopPad);
    }
  }
  scroll.reveal_pending = false;
  // Keeps the content between bottom-aligned and top-aligned, so the offset stays within 0…H −
  // viewport, counted upward from the bottom.
  const double content_top =
      std::clamp(base + scroll.scroll_offset, std::min(bottom0 - H, top0), top0);
  scroll.scroll_offset = content_top - base;
  scroll.content_height = H;
  // Within half a pixel of the bottom counts as at the bottom.
  scroll.at_bottom = scroll.scroll_offset <= 0.5;
  f.out.scroll = scroll;

  {
    vesk_ui::paint::Painter::Saved saved(f.painter);
    f.painter.clip(list);
    // The separator is skipped once the content's top has scrolled more than 40 px above the list.
    if (content_top + kListTopPad > list.y0 - 40) paint_day_separator(f, app, list, content_top);
    // Only the rows that meet the viewport are painted.
    const double first_y = content_top + kListTopPad;
    // `offsets[i]` is row i's top. The first offset past the viewport's top, less one, is the row
    // that crosses that edge. Example: with offsets 0, 50, 120 and the edge at 70, row 1 is the
    // first painted.
    auto begin = std::upper_bound(offsets.begin() + 1, offsets.end(), list.y0 - first_y);
    for (std::size_t i = std::size_t(begin - offsets.begin() - 1); i < rows.size(); ++i) {
      const double y = first_y + offsets[i];
      if (y >= list.y1) break;
      paint_row(f, app, g, rows[i], y, k);
    }
  }
  // The pill shows whenever the view is not at the bottom.
  if (!scroll.at_bottom) paint_jump_pill(f, list);
}

}  // namespace chat
