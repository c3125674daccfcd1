// The right pane: the people of the workspace with their presence, or the open thread with its
// parent message, its replies and the thread composer.
#include <algorithm>
#include <string>
#include <vector>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/composer.hpp"
#include "app/views/message_parts.hpp"
#include "app/views/message_rows.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/button/button.hpp"

namespace chat {

using vesk_ui::Rect;
using vesk_ui::tokens::colors::Colors;
using vesk_ui::widget::button::Button;

namespace {

// One entry of the people list. `person` points into `app.people`, so a row is only valid while
// that vector is unchanged. `voice` holds the call channel's name, or the raw `voice_map` key when
// no channel is found for it.
struct PersonRow {
  const Person* person;
  std::optional<std::string> voice;  // the voice channel the person is in
};

// Sort rank for the people list. Anyone in a voice call ranks 0, ahead of every presence, then
// Online 1, Idle 2, Dnd 3 and Offline 4. The trailing return gives a status outside the
// enumerators the Offline rank.
int row_key(const PersonRow& r) {
  if (r.voice) return 0;
  switch (r.person->status) {
    case PresenceStatus::Online: return 1;
    case PresenceStatus::Idle: return 2;
    case PresenceStatus::Dnd: return 3;
    case PresenceStatus::Offline: return 4;
  }
  return 4;
}

// The line shown under a name when the person is not in voice. A status outside the enumerators
// reads as "Offline".
std::string_view presence_words(PresenceStatus p) {
  switch (p) {
    case PresenceStatus::Online: return "Online";
    case PresenceStatus::Idle: return "Idle";
    case PresenceStatus::Dnd: return "Do not disturb";
    case PresenceStatus::Offline: return "Offline";
  }
  return "Offline";
}

// Builds one row per person, attaches the voice channel they appear in, then orders the rows by
// rank and then by name. Example: Ann Offline, Bob in voice, Cy Idle gives Bob, Cy, Ann. Names
// compare byte by byte, so uppercase initials sort before lowercase ones.
std::vector<PersonRow> people_rows(const ChatApp& app) {
  std::vector<PersonRow> rows;
  rows.reserve(app.people.size());
  // Every person is checked against every participant of every call, so the cost grows with people
  // × participants.
  for (const Person& p : app.people) {
    PersonRow row{&p, std::nullopt};
    // A person listed in several calls shows the channel visited last.
    for (const auto& [channel, members] : app.voice_map)
      for (const CallParticipant& c : members)
        if (c.user == p.id) {
          const Channel* ch = app.find_channel(channel);
          // When `find_channel` returns null, the `voice_map` key itself is shown as the channel.
          row.voice = ch ? ch->name : channel;
        }
    rows.push_back(std::move(row));
  }
  // With the same rank and an identical name, two rows keep their order from `app.people`.
  std::stable_sort(rows.begin(), rows.end(), [](const PersonRow& a, const PersonRow& b) {
    const int ka = row_key(a), kb = row_key(b);
    if (ka != kb) return ka < kb;
    return a.person->name < b.person->name;
  });
  return rows;
}

// Fills the whole pane, then draws a one-pixel edge down its left side.
void paint_panel_base(Frame& f, const Rect& r) {
  f.painter.fill_rect(r, f.theme.panel);
  f.painter.fill_rect({r.x0, r.y0, r.x0 + 1, r.y1}, Colors::edge_on(f.theme.panel));
}

// Lays out a header block 52 px tall, then rows 46 px tall starting at y0 + 60. The list does not
// scroll: rows that would pass the pane's bottom are not drawn.
void paint_people(Frame& f, const ChatApp& app, const Rect& r) {
  const auto& th = f.theme;
  const auto rows = people_rows(app);
  // The heading and nouns switch to "collaborator" wording as soon as any one person is an agent.
  const bool agents = std::any_of(app.people.begin(), app.people.end(),
                                  [](const Person& p) { return p.agent; });
  draw_text_weighted(f, agents ? "Collaborators" : "People", th.text, Weight::Regular,
                     std::nullopt, 15, r.x0 + 16, r.y0 + 12);
  const bool one = rows.size() == 1;
  // Only a count of exactly one takes the singular, so an empty workspace reads "0 people".
  const std::string noun = agents ? (one ? "collaborator" : "collaborators") : (one ? "person" : "people");
  std::string workspace;
  for (const Workspace& w : app.workspace_list)
    if (w.id == app.selected_workspace) workspace = w.name;
  const std::string subtitle = std::to_string(rows.size()) + " " + noun + " · " + workspace;
  // The 70 px kept free on the right leaves room for the close button: 28 px wide plus a 12 px
  // margin, with some slack.
  draw_text(f, ellipsize_text(f, subtitle, 11.5, r.width() - 70), th.muted, 11.5, r.x0 + 16,
            r.y0 + 31);

  // A 28 × 28 square, 12 px in from the top-right corner. Clicking it toggles the right flap
  // closed.
  const Rect close{r.x1 - 40, r.y0 + 12, r.x1 - 12, r.y0 + 40};
  Button{.label = "✕", .corner_radius = 8, .text_size = 14}.draw(f.painter, th, f.text, close);
  f.hit(close, ui_target::ToggleRightFlap{});

  paint_separator(f, r.x0, r.x1, r.y0 + 52, th.panel);
  // Restores the painter when the function returns, so the row clip does not leak into later
  // painting.
  vesk_ui::paint::Painter::Saved saved(f.painter);
  f.painter.clip({r.x0, r.y0 + 52, r.x1, r.y1});
  const double text_w = r.width() - 74;
  double top = r.y0 + 60;
  for (const PersonRow& row : rows) {
    const double bottom = top + 46;
    // The first row that does not fit ends the list; nothing below it is drawn.
    if (bottom > r.y1) break;
    const Person& p = *row.person;
    const double cy = top + 23;
    // The focused person's row gets a rounded highlight inset 8 px from both sides.
    if (app.focused_person == p.id)
      f.painter.fill_rounded_rect({r.x0 + 8, top, r.x1 - 8, bottom}, 10, th.colors().lift(0.55));
    paint_avatar(f, p.initials, std::uint64_t(p.color_idx), p.status, r.x0 + 32, cy, 16);
    // Without a name, the local user is "You" and anyone else "Someone (...)", as elsewhere.
    const bool self = app.is_local_user(p.id);
    // A name made only of spaces, tabs or line breaks counts as missing.
    const bool unnamed = p.name.find_first_not_of(" \t\r\n") == std::string::npos;
    const std::string shown = unnamed ? app.person_display_name(p.id) : p.name;
    // "(you)" is added only to a named local user. An unnamed local user shows the display name
    // bare, unless they are an agent. Example: local "Ana" becomes "Ana (you)", and an agent "Bot"
    // becomes "Bot (agent)".
    const std::string name = self && !unnamed ? shown + " (you)"
                             : p.agent        ? shown + " (agent)"
                                              : shown;
    draw_text_weighted(f, ellipsize_text(f, name, 14, text_w, Weight::Semibold), th.text,
                       Weight::Semibold, std::nullopt, 14, r.x0 + 60, cy - 14);
    // A person in a call shows the call line in the online colour instead of their presence.
    if (row.voice)
      draw_text(f, ellipsize_text(f, "🔊 In voice · " + *row.voice, 11.5, text_w), th.online,
                11.5, r.x0 + 60, cy + 2);
    else
      draw_text(f, ellipsize_text(f, presence_words(p.status), 11.5, text_w), th.muted, 11.5,
                r.x0 + 60, cy + 2);
    // Rows sit edge to edge with no gap between them.
    top = bottom;
  }
}

// A message of the thread as a card; returns the card's bottom.
double paint_message_card(Frame& f, const ChatApp& app, const Message& m, double cx, double tx,
                          double w, double y, double s) {
  const auto& th = f.theme;
  // `ks` caps the avatar's growth at 1.2, while `s` still drives the vertical spacing.
  const double ks = std::min(s, 1.2);
  const Person* author = app.find_person(m.author);
  // An unknown author gets no avatar, but the name (from `person_display_name`) and the time are
  // still drawn.
  if (author)
    paint_avatar(f, author->initials, std::uint64_t(author->color_idx), author->status,
                 cx + 16 * ks, y + 14 * s, 14 * ks);
  const std::string time = time_of_day_label(m.ts);
  // A name too long for the card ends in "…" so the time still shows beside it.
  const std::string shown = ellipsize_text(f, app.person_display_name(m.author), 13.5,
                                           w - 8 * s - measure_text(f, time, 11).width,
                                           Weight::Semibold);
  // An unknown author's name colour uses colour index 0.
  const auto name = draw_text_weighted(
      f, shown, name_color_on(th, author ? std::uint64_t(author->color_idx) : 0, th.panel),
      Weight::Semibold, std::nullopt, 13.5, tx, y);
  draw_text(f, time, th.muted, 11, tx + name.width + 8 * s, y + 2 * s);

  // `b` is the running bottom of the card. The body starts 19·s below the name's top.
  double b = y + 19 * s;
  if (!m.text.empty()) {
    // The body wraps at the card width `w`; the next section starts 4·s below the measured height.
    const auto body = draw_text_weighted(f, m.text, th.text, Weight::Regular, w, 14, tx, b);
    b += body.height + 4 * s;
  }
  if (m.attachment) {
    paint_attachments(f, app, *m.attachment, tx, b, w);
    const bool file = std::holds_alternative<attachment::File>(m.attachment->value);
    // File attachments take 12·s of space below them and every other kind 24·s, on top of the
    // preview's height.
    b += attachment_preview_size(*m.attachment, w, s).height + (file ? 12 : 24) * s;
  }
  // Chips run in a single line and never wrap, so many reactions can pass the card's right edge.
  if (!m.reactions.empty()) {
    double x = tx;
    for (const ReactionGroup& g : m.reactions) {
      const std::string label = g.emoji + " " + std::to_string(g.users.size());
      const double lw = measure_text(f, label, 11.5).width;
      // Chip height and corner radius stay unscaled, while the text inset and gaps use `s`.
      const Rect chip{x, b, x + lw + 16, b + 22};
      f.painter.fill_rounded_rect(chip, 11, th.colors().lift(0.35));
      draw_text(f, label, th.text, 11.5, chip.x0 + 8 * s, chip.center().y - 7 * s);
      x = chip.x1 + 5 * s;
    }
    b += 28 * s;
  }
  // Returns the bottom plus a 10·s gap, which becomes the next card's top.
  return b + 10 * s;
}

void paint_thread(Frame& f, const ChatApp& app, const Rect& r) {
  const auto& th = f.theme;
  // `s` is the frame scale, `sp` is that scale raised to at least 1, and `k` is `sp` capped at 1.2
  // for the horizontal insets.
  const double s = f.scale(), sp = std::max(s, 1.0), k = std::min(sp, 1.2);
  const bool compact = app.compact_layout;

  // The thread composer's frame grows with its text, unscaled, between 76 and 200.
  const std::string& draft = app.thread_composer.text();
  // Measuring stops at 143 px (200 − 76 + 19), the most text that can still grow the frame.
  const double text_h =
      measure_text_height_up_to(f, draft, 15, std::max(r.width() - 72, 40.0), 200 - 76 + 19);
  // The first 19 px line fits in the 76 px base, so the frame is 76 + (text − 19), clamped to
  // 76…200. Example: 19 gives 76, 100 gives 157, and 400 gives 200.
  const double hc = std::clamp(std::max(text_h - 19, 0.0) + 76, 76.0, 200.0);
  const Rect composer{r.x0 + 12, r.y1 - 12 - hc, r.x1 - 12, r.y1 - 12};

  // Only a compact layout at a scale up to 1.25 puts a "← Back" button at the top left; otherwise
  // a square control of side `q` sits at the top right.
  const bool back_at_left = compact && s <= 1.25;
  const double hx = back_at_left ? r.x0 + 92 : r.x0 + 16 * std::min(s, 1.2);
  const double q = 44 * std::min(s, 1.2);
  const Rect close = back_at_left ? Rect{r.x0 + 12, r.y0 + 10, r.x0 + 78, r.y0 + 42}
                                  : Rect{r.x1 - 12 - q, r.y0 + 8 * s, r.x1 - 12, r.y0 + 8 * s + q};
  draw_text_weighted(f, "Thread", th.text, Weight::Regular, std::nullopt, 15, hx, r.y0 + 12 * s);
  const Channel* channel = app.find_channel(app.current_channel);
  // A long channel name ends in "…" before the close control (or the panel's edge).
  const double title_room = (back_at_left ? r.x1 - 12 : close.x0 - th.gap) - hx;
  draw_text(f,
            ellipsize_text(f, "#" + (channel ? channel->name : std::string()), 11.5, title_room),
            th.muted, 11.5, hx, r.y0 + 31 * s);
  Button{.label = compact ? "← Back" : "✕", .corner_radius = 8, .text_size = 13}.draw(
      f.painter, th, f.text, close);
  // Back and ✕ both target CloseThread.
  f.hit(close, ui_target::CloseThread{});

  paint_separator(f, r.x0, r.x1, r.y0 + 52 * s, th.panel);
  {
    vesk_ui::paint::Painter::Saved saved(f.painter);
    // Cards are not scrolled. Whatever runs below a gap above the composer is cut off.
    f.painter.clip({r.x0, r.y0 + 52 * s, r.x1, composer.y0 - th.gap});
    const double cx = r.x0 + 16 * k, tx = r.x0 + 58 * k;
    const double w = std::max(r.x1 - tx - 14 * k, 60.0);
    // Dereferences `open_thread`; `paint_details_panel` only calls this function when it is set.
    const std::string& thread = *app.open_thread;
    // Painted after the message list, which laid the conversation out and summed its threads.
    const ThreadMessages messages = thread_messages(app, thread);
    double top = r.y0 + 52 * s + 12 * sp;
    // Without a root message, the replies start right at the top, with no count line above them.
    if (const Message* parent = messages.root) {
      const double bottom = paint_message_card(f, app, *parent, cx, tx, w, top, s);
      const std::size_t n = messages.replies.size();
      const std::string count = std::to_string(n) + (n == 1 ? " reply" : " replies");
      // The "N replies" label is centred on the panel, with a hairline on each side stopping 10·sp
      // from the text.
      const double yr = bottom + 14;
      const auto size = measure_text(f, count, 11.5);
      const double mid = r.center().x, left = mid - size.width / 2, right = mid + size.width / 2;
      draw_text(f, count, th.muted, 11.5, left, yr - 7 * sp);
      const auto edge = Colors::edge_on(th.panel);
      draw_hairline(f, cx, left - 10 * sp, yr, edge);
      draw_hairline(f, right + 10 * sp, r.x1 - 16 * k, yr, edge);
      top = bottom + 30 * sp;
    }
    // `replies` holds indices into `app.message_list`, painted one below the other.
    for (std::size_t i : messages.replies)
      top = paint_message_card(f, app, app.message_list[i], cx, tx, w, top, s);
  }

  // Left at its defaults when the user can only view, so no input rect is reported.
  ComposerOutput out;
  if (app.can_write()) {
    // The composer shows as active only while no message is being edited and the thread has focus.
    const bool active = !app.edited_message && app.thread_focus;
    const Rect input = paint_composer_frame(f, composer, draft, !draft.empty(), active,
                                            ui_target::FocusThread{}, false);
    app.thread_composer.draw(f.painter, th, f.text, input, active);
    paint_composer_limit_notice(f, composer, app.thread_composer);
    out.input = input;
    out.active = active;
  } else {
    paint_view_only_banner(f, composer);
  }
  // Written in both branches, so each frame replaces the previous thread composer output.
  f.out.thread_composer = out;
}

}  // namespace

// Paints the panel base first, then either the open thread or the people list, never both.
void paint_details_panel(Frame& f, const ChatApp& app, const Panes& panes) {
  const Rect& r = panes.details;
  paint_panel_base(f, r);
  if (app.open_thread)
    paint_thread(f, app, r);
  else
    paint_people(f, app, r);
}

}  // namespace chat
