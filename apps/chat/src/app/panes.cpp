#include "app/panes.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/chat_app.hpp"

namespace chat {

using vesk_ui::Point;
using vesk_ui::Rect;
using namespace geometry;

namespace {
// A clamp whose upper bound lies below the lower one gives the lower bound.
double clamp_low(double v, double lo, double hi) {
  return std::max(std::min(v, hi), lo);
}
}  // namespace

double composer_text_width(double content_left, double content_right) {
  return std::max(content_right - content_left - kComposerTextInset, kComposerMinTextWidth);
}

double composer_text_height_cap(double scale) {
  return (kComposerMaxHeight - kComposerMinHeight + kComposerLineAllowance) * scale;
}

std::pair<double, double> content_columns(const Rect& b, const PaneToggles& t) {
  double left = t.narrow ? b.x0 : (t.sidebar_shown ? b.x0 + kSidebarWidth : b.x0);
  double right = t.compact ? b.x1 : (t.details_shown ? b.x1 - kDetailsWidth : b.x1);
  return {left, right};
}

Panes compute_panes(const Rect& b, double scale, const PaneToggles& t) {
  Panes p;
  p.window = b;
  p.scale = scale;
  p.narrow = t.narrow;
  p.compact = t.compact;
  p.sidebar_left = t.narrow ? b.x0 - kSidebarWidth * (1 - t.sidebar_eased) : b.x0;
  std::tie(p.content_left, p.content_right) = content_columns(b, t);

  p.sidebar = {p.sidebar_left, b.y0, p.sidebar_left + kSidebarWidth, b.y1};
  p.rail = {p.sidebar_left, b.y0, p.sidebar_left + kRailWidth, b.y1};
  p.channel_list = {p.sidebar_left + kRailWidth, b.y0, p.sidebar.x1, b.y1};
  p.header = {p.content_left, b.y0, p.content_right, b.y0 + kHeaderHeight * scale};

  double height = std::clamp(
      kComposerMinHeight * scale +
          std::max(t.draft_text_height - kComposerLineAllowance * scale, 0.0),
      kComposerMinHeight * scale, kComposerMaxHeight * scale);
  p.composer = {p.content_left + kComposerSideMargin, b.y1 - kComposerBottomMargin - height,
                p.content_right - kComposerSideMargin, b.y1 - kComposerBottomMargin};
  p.message_list = {p.content_left, p.header.y1, p.content_right,
                    p.composer.y0 - kListComposerGap};

  double details_left;
  if (t.compact && t.thread_open)
    details_left = b.x0;
  else if (t.compact)
    details_left = b.x1 - kDetailsWidth * t.details_eased;
  else
    details_left = b.x1 - kDetailsWidth;
  // A window narrower than the panel keeps the panel's left edge (its title and rows) in view.
  p.details = (t.compact && t.thread_open) ? b
                                           : Rect{std::max(details_left, b.x0), b.y0,
                                                  details_left + kDetailsWidth, b.y1};

  p.details_painted = t.details_shown || t.details_value > 0.001;
  p.sidebar_painted = t.sidebar_shown || t.sidebar_value > 0.001;
  // An open thread in a compact window covers the window; the docked sidebar, painted later,
  // would lie over its title, its Back button and the left of its replies.
  if (t.compact && !t.narrow && t.thread_open && p.details_painted) p.sidebar_painted = false;
  double dv = std::clamp(t.details_value, 0.0, 1.0), sv = std::clamp(t.sidebar_value, 0.0, 1.0);
  p.details_scrim = t.compact && dv > 0.001 ? dv : 0;
  p.sidebar_scrim = t.narrow && sv > 0.001 ? sv : 0;

  double cy = (p.header.y0 + p.header.y1) / 2;
  // The open drawer's rail has its Inbox button where the navigation button sits: the button
  // moves along with the drawer's right edge, so neither covers the other.
  const double drawer = t.narrow && p.sidebar_painted ? std::max(p.sidebar.x1 - b.x0, 0.0) : 0.0;
  const double nav_left = p.content_left + drawer + kNavButtonInset;
  p.nav_button_rect = {nav_left, cy - kNavButtonSize / 2, nav_left + kNavButtonSize,
                       cy + kNavButtonSize / 2};
  // Hidden while the details panel covers it (an open thread over the whole window, or the people
  // list over a narrow one): painted on top, it would sit on the panel's title. An open thread
  // whose panel is closed leaves the conversation, which needs the button, in view.
  const bool covered = p.details_painted && p.details.x0 < p.nav_button_rect.x1;
  p.nav_button = !covered && (t.narrow || !t.sidebar_shown);
  return p;
}

Rect emoji_popover_rect(const Panes& p, Point a) {
  const Rect& w = p.window;
  // A window shorter than the picker gets a smaller picker, every cell still in view.
  const double room = w.height() - 2 * kPopoverMargin;
  const double k = room > 0 && room < kEmojiPopoverHeight ? room / kEmojiPopoverHeight : 1.0;
  const double width = kEmojiPopoverWidth * k, height = kEmojiPopoverHeight * k;
  double x = clamp_low(a.x, w.x0 + kPopoverMargin, w.x1 - width - kPopoverMargin);
  double y = clamp_low(a.y, w.y0 + kPopoverMargin,
                       std::max(w.y1 - height - kPopoverMargin, w.y0 + kPopoverMargin));
  return Rect::from_xywh(x, y, width, height);
}

Rect history_popover_rect(const Panes& p, Point a, double height) {
  const Rect& w = p.window;
  double x =
      clamp_low(a.x, w.x0 + kPopoverMargin, w.x1 - kHistoryPopoverWidth - kPopoverMargin);
  double y = clamp_low(a.y, w.y0 + kPopoverMargin,
                       std::max(w.y1 - height - kPopoverMargin, w.y0 + kPopoverMargin));
  return Rect::from_xywh(x, y, kHistoryPopoverWidth, height);
}

Rect attachment_picker_rect(const Panes& p, double height) {
  const Rect& w = p.window;
  double width = std::max(std::min(std::min(p.scale, 1.25) * kPickerWidth,
                                   w.width() - 2 * kPickerMargin),
                          kPickerMinWidth);
  double x = std::max(std::min(p.composer.x0, w.x1 - width - kPickerMargin), w.x0 + kPickerMargin);
  double bottom = p.composer.y0 - kPickerComposerGap;
  double top = std::max(bottom - height, w.y0 + kPickerMargin);
  return {x, top, x + width, bottom};
}

Rect attached_call_rect(const Rect& b) {
  const double w = b.width(), h = b.height();
  return Rect::from_xywh(b.x0 + kAttachedCall.left * w, b.y0 + kAttachedCall.top * h,
                         kAttachedCall.width * w, kAttachedCall.height * h);
}

Rect attached_call_rect(const Rect& b, double clear_of) {
  Rect r = attached_call_rect(b);
  // The panel reaches its chrome's width beyond the surface on either side.
  const double overlap = r.x1 + kAttachedCallChrome + kAttachedCallGap - clear_of;
  if (overlap <= 0) return r;
  const double leftmost = b.x0 + kAttachedCallChrome + kAttachedCallGap;
  return r.translated(-std::min(overlap, std::max(r.x0 - leftmost, 0.0)), 0);
}

PaneToggles pane_toggles(const ChatApp& app) {
  PaneToggles t;
  t.narrow = app.narrow_layout;
  t.compact = app.compact_layout;
  t.sidebar_shown = app.sidebar_toggle.effective(app.narrow_layout);
  t.sidebar_value = app.sidebar_toggle.value;
  t.sidebar_eased = app.sidebar_toggle.eased();
  t.details_shown = app.details_toggle.effective(app.compact_layout);
  t.details_value = app.details_toggle.value;
  t.details_eased = app.details_toggle.eased();
  t.thread_open = app.open_thread.has_value();
  return t;
}

}  // namespace chat
