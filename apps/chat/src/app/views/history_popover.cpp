// The edit history of one message: its current text, then every earlier version, newest first.
#include <string>
#include <vector>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/composer.hpp"
#include "app/views/message_parts.hpp"
#include "app/views/views.hpp"

namespace chat {

using vesk_ui::Rect;

namespace {

constexpr double kWidth = 380;
constexpr double kTextWidth = 352;
constexpr double kTextSize = 13;
constexpr double kLabelSize = 11;
constexpr double kTitleSize = 13;
constexpr double kHeaderHeight = 44;
constexpr double kEntryChrome = 36;  // label, gaps and separator around an entry's text

struct Entry {
  std::string label;
  const std::string* text;
};

std::vector<Entry> history_entries(const Message& m) {
  std::vector<Entry> entries;
  entries.reserve(m.history.size() + 1);
  // A history record keeps the text an edit replaced and that edit's time, so each text was
  // written at the time of the record before it (the post for the first), and the current text
  // at the newest record's.
  const std::int64_t current = m.history.empty() ? m.ts : m.history.back().ts;
  entries.push_back({"Now · " + time_of_day_label(current), &m.text});
  for (std::size_t i = m.history.size(); i-- > 0;) {
    const std::int64_t written = i == 0 ? m.ts : m.history[i - 1].ts;
    entries.push_back({"Edited · " + time_of_day_label(written), &m.history[i].text});
  }
  return entries;
}

}  // namespace

void paint_history_popover(Frame& f, const ChatApp& app, const Panes& panes) {
  if (!app.history_message) return;
  const Message* m = app.find_message(*app.history_message);
  if (!m) return;
  const auto entries = history_entries(*m);
  std::vector<double> heights;
  heights.reserve(entries.size());
  double height = kHeaderHeight;
  for (const Entry& e : entries) {
    heights.push_back(measure_text(f, *e.text, kTextSize, Weight::Regular, kTextWidth).height);
    height += kEntryChrome + heights.back();
  }

  f.hit(panes.window, ui_target::Dismiss{});
  const Rect r = history_popover_rect(panes, app.history_anchor, height);
  paint_popover_card(f, r);
  const auto& th = f.theme;
  draw_text(f, "Edit history", th.text, kTitleSize, r.x0 + 14, r.y0 + 12);
  double top = r.y0 + 38;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool newest = i == 0;
    draw_text(f, entries[i].label, newest ? th.link : th.muted, kLabelSize, r.x0 + 14, top);
    draw_text_weighted(f, *entries[i].text, newest ? th.text : th.muted, Weight::Regular,
                       kTextWidth, kTextSize, r.x0 + 14, top + 18);
    if (i + 1 < entries.size()) {
      const double y = top + 18 + heights[i] + 8;
      paint_separator(f, r.x0, r.x1, y, th.popover);
      top = y + 6;
    }
  }
}

}  // namespace chat
