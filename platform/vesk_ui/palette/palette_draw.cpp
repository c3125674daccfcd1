// Painting of the palette and its accessibility nodes. The box sits near the top of the window
// over a scrim; the list shows as many rows as fit and scrolls to keep the chosen one in view.
#include <algorithm>
#include <cmath>

#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/palette/palette.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace vesk_ui::palette {

namespace {

using text_render::TextStyle;
using text_render::Weight;

// Builds a single-line style that ellipsizes at `width`. The floor of 1 keeps a width that went to
// zero or below from reaching the renderer, as happens in a tiny window or when an indent eats the
// text column.
TextStyle line_style(double size, Weight weight, double width) {
  TextStyle st;
  st.size = size;
  st.weight = weight;
  st.ellipsize_width = std::max(width, 1.0);
  return st;
}

enum class Tone : std::uint8_t { Quiet, Good, Bad };

// Quiet leaves the switch and takes the muted ink below it, as does any value the switch does not
// name.
Color tone_color(Tone tone, const theme::Theme& theme) {
  switch (tone) {
    case Tone::Good:
      return theme.online;
    case Tone::Bad:
      return theme.danger_text;
    case Tone::Quiet:
      break;
  }
  return theme.muted;
}

// The line under the field: the step the palette waits for, or the answer of the last run.
std::optional<std::pair<std::string, Tone>> status_line(const Palette& p) {
  // Only one status line is shown, so the order of these checks decides which one wins. A
  // confirmation comes first, then a parameter step, a pending Effect, the last run's answer, and
  // finally the partial-search note. For example, a refusal shown while the search is still
  // reading hides the "Still reading" note.
  if (const Entry* e = p.awaiting_confirmation())
    return std::pair{e->title + " " + e->subtitle + "? Enter confirms, Escape goes back",
                     Tone::Bad};
  // The spec's parameter is dereferenced unchecked, so an entry held as the parameter step must
  // come from a spec that has one.
  if (const Entry* e = p.awaiting_parameter())
    return std::pair{e->title + " " + e->subtitle + ": " + e->spec->parameter()->label +
                         " (Enter runs, Escape goes back)",
                     Tone::Quiet};
  if (p.effect_pending()) return std::pair{"Working: " + p.answer_title() + "…", Tone::Quiet};
  if (const auto& answer = p.answer()) {
    switch (answer->kind) {
      case RunAnswer::Kind::Handled:
        return std::pair{"Done: " + p.answer_title(), Tone::Good};
      case RunAnswer::Kind::NotHandled:
        return std::pair{"Nothing to do: " + p.answer_title(), Tone::Quiet};
      case RunAnswer::Kind::Refused:
        return std::pair{p.answer_title() + " failed: " + answer->text, Tone::Bad};
    }
  }
  // Reached only when no run answer is held.
  if (p.still_reading())
    return std::pair{std::string("Still reading: more results may follow"), Tone::Quiet};
  return std::nullopt;
}

std::string row_label(const Entry& e) {
  return e.subtitle.empty() ? e.title : e.title + ", " + e.subtitle;
}

}  // namespace

// Recomputes the whole layout each frame and stores box_, field_rect_, rows_, visible_rows_ and
// first_row_ for pointer handling and accessibility. rows_ is cleared first so that a closed
// palette reports no rows.
void Palette::paint(widget::PaintCtx& ctx, Size logical) {
  rows_.clear();
  if (!open_) return;
  const theme::Theme& theme = ctx.theme;
  // A zero or negative scale factor falls back to 1.
  const double k = theme.scale_factor > 0 ? theme.scale_factor : 1.0;
  auto& painter = ctx.painter;
  // The window stays in view behind the box, dimmed.
  painter.fill_rect({0, 0, logical.width, logical.height}, theme.scrim.with_alpha(kScrimAlpha));

  const double margin = theme.margin * k;
  // The box is 640·k wide, clamped to the window less both margins and never below 1. With k=1,
  // margin 16 and a 500-wide window, the width is min(640, 468) = 468 and x0 is round(16) = 16.
  const double width = std::max(std::min(kBoxWidth * k, logical.width - 2 * margin), 1.0);
  const double x0 = std::round((logical.width - width) / 2);
  const double y0 = std::round(logical.height * kBoxTopFraction);
  const double pad = theme.padding * k;
  const double row_h = kRowHeight * k;

  const auto status = status_line(*this);
  const bool listing = !parameter_ && !confirm_;
  const std::size_t count = model_.entries().size();
  // The height left for rows below the field and the optional status line. With a window 800 high,
  // k=1, margin 16, padding 12 and no status: y0 = 96 and room = 800-96-16-24-44 = 620, so 620/48
  // gives 12 visible rows.
  const double room =
      logical.height - y0 - margin - 2 * pad - kFieldHeight * k - (status ? kStatusHeight * k : 0);
  // Floors to whole rows but never below 1, even when the window leaves no room.
  visible_rows_ = static_cast<std::size_t>(std::max(room / row_h, 1.0));
  // No rows are shown while a parameter or a confirmation is asked for, and never more than the
  // entries held.
  const std::size_t shown = listing ? std::min(count, visible_rows_) : 0;
  // The empty-list note takes one status-height slot in the box's height.
  const bool empty_note = listing && count == 0;
  const double height = 2 * pad + kFieldHeight * k + (status ? kStatusHeight * k : 0) +
                        (shown ? double(shown) * row_h : 0) + (empty_note ? kStatusHeight * k : 0);

  box_ = Rect::from_xywh(x0, y0, width, height);
  // The shadow is the box grown by 2k with its radius grown by the same amount, so the corners
  // stay concentric.
  painter.fill_rounded_rect(box_.inset(-2 * k), kBoxRadius * k + 2 * k, theme.popover_shadow);
  painter.fill_rounded_rect(box_, kBoxRadius * k, theme.popover);
  painter.stroke_rounded_rect(box_, kBoxRadius * k, 1, theme.panel_border);

  double y = y0 + pad;
  field_rect_ = Rect::from_xywh(x0 + pad, y, width - 2 * pad, kFieldHeight * k);
  // The field is given its rect each paint so its own pointer and caret mapping follows the
  // layout.
  field_.set_layout_rect(field_rect_);
  painter.fill_rounded_rect(field_rect_, 6 * k, theme.card);
  field_.draw(painter, theme, ctx.text, field_rect_, true);
  y += kFieldHeight * k;

  const double text_x = x0 + pad + widget::text_input::kTextPadX;
  const double text_w = width - 2 * pad - 2 * widget::text_input::kTextPadX;
  if (status) {
    ctx.text.draw(painter, {text_x, y + 7 * k}, status->first, tone_color(status->second, theme),
                  line_style(13 * k, Weight::Medium, text_w));
    y += kStatusHeight * k;
  }
  if (empty_note) {
    // "Searching…" takes precedence over the empty-query note, so "Nothing to offer" shows only
    // for an empty query with no search due.
    const char* note = searching_               ? "Searching…"
                       : model_.query().empty() ? "Nothing to offer"
                                                : "No results";
    ctx.text.draw(painter, {text_x, y + 7 * k}, note, theme.muted,
                  line_style(13 * k, Weight::Regular, text_w));
  }
  if (!shown) return;

  // Keep the chosen row in view.
  const std::size_t chosen = model_.selected().value_or(0);
  // Scrolls by the least amount that brings the chosen row into [first_row_, first_row_+shown).
  // With shown 5, first 0 and chosen 7, first becomes 3, showing rows 3 to 7.
  if (chosen < first_row_) first_row_ = chosen;
  if (chosen >= first_row_ + shown) first_row_ = chosen + 1 - shown;
  // The clamp keeps a list that shrank from leaving blank rows at the end. Since shown ≤ count it
  // cannot underflow: with count 6, shown 5 and first 3, first becomes 1.
  first_row_ = std::min(first_row_, count - shown);

  // The section column has a fixed width of 120·k at the right; the title and subtitle get the
  // rest of the width.
  const double section_w = 120 * k;
  for (std::size_t i = first_row_; i < first_row_ + shown; ++i) {
    const Entry& e = model_.entries()[i];
    const Rect row = Rect::from_xywh(x0 + pad, y, width - 2 * pad, row_h);
    // Records each painted rect with its entry index, for row_at and for the accessibility bounds.
    rows_.emplace_back(row, i);
    // The chosen row's text is written in the ink its light fill needs.
    const bool is_chosen = i == chosen;
    if (is_chosen) painter.fill_rounded_rect(row, 6 * k, theme.highlight);
    const Color title_ink = is_chosen ? theme.on_surface(theme.highlight) : theme.text;
    const Color quiet_ink = is_chosen ? theme.on_surface(theme.highlight) : theme.muted;
    const double main_w = text_w - section_w;
    // A hit's own actions are indented, and their text width shrinks by the same amount so the
    // right edge stays put.
    const double indent = e.under_hit ? kHitActionIndent * k : 0;
    ctx.text.draw(painter, {text_x + indent, y + 6 * k}, e.title, title_ink,
                  line_style(14 * k, Weight::Medium, main_w - indent));
    if (!e.subtitle.empty())
      ctx.text.draw(painter, {text_x + indent, y + 26 * k}, e.subtitle, quiet_ink,
                    line_style(12 * k, Weight::Regular, main_w - indent));
    // The section is right-aligned within its column.
    TextStyle section = line_style(12 * k, Weight::Regular, section_w);
    section.align = text_render::Align::End;
    section.wrap_width = section_w;
    ctx.text.draw(painter, {text_x + main_w, y + 6 * k}, e.section, quiet_ink, section);
    y += row_h;
  }
}

// Mirrors the layout of the last paint. All bounds come from box_, field_rect_ and rows_, so
// before the first paint they are whatever those rects hold by default.
std::optional<a11y::AccessNode> Palette::accessibility() const {
  if (!open_) return std::nullopt;
  a11y::AccessNode root = a11y::AccessNode::with_role(a11y::Role::Group);
  root.label = "Command palette";
  root.keyed_id = a11y::keyed_id({"command-palette"});
  root.bounds = box_;

  a11y::AccessNode field = a11y::AccessNode::with_role(a11y::Role::TextInput);
  // The field's label follows the parameter step, naming what text is being asked for.
  field.label = parameter_ ? parameter_->spec->parameter()->label : "Search";
  field.value = field_.text();
  // Without a selection, an empty range at the caret is reported.
  field.text_selection = field_.selection().value_or(std::pair{field_.caret(), field_.caret()});
  field.bounds = field_rect_;
  // Reported as focused whenever the palette is open, since the palette takes every input event
  // then.
  field.focused = true;
  field.flags = a11y::kFocusable;
  field.keyed_id = a11y::keyed_id({"command-palette", "field"});
  std::vector<a11y::AccessNode> children{std::move(field)};

  if (auto status = status_line(*this)) {
    a11y::AccessNode note = a11y::AccessNode::with_role(a11y::Role::StaticText);
    note.label = status->first;
    note.keyed_id = a11y::keyed_id({"command-palette", "status"});
    children.push_back(std::move(note));
  }

  a11y::AccessNode list = a11y::AccessNode::with_role(a11y::Role::List);
  list.label = "Results";
  list.keyed_id = a11y::keyed_id({"command-palette", "results"});
  const auto& entries = model_.entries();
  // Every entry is listed, including those scrolled out of view. Only painted rows get bounds,
  // which are found by scanning rows_.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    a11y::AccessNode item = a11y::AccessNode::with_role(a11y::Role::ListItem);
    item.label = row_label(entries[i]);
    item.description = entries[i].section;
    if (model_.selected() == i) item.flags |= a11y::kSelected;
    for (const auto& [rect, index] : rows_)
      if (index == i) item.bounds = rect;
    // The extra "under-hit" segment keeps an action listed under a hit from sharing its id with a
    // top-level row that has the same address.
    item.keyed_id = entries[i].under_hit ? a11y::keyed_id({"command-palette-row", "under-hit",
                                                           entries[i].address.encode()})
                                         : a11y::keyed_id({"command-palette-row",
                                                           entries[i].address.encode()});
    list.children.push_back(std::move(item));
  }
  children.push_back(std::move(list));
  return std::move(root).with_children(std::move(children));
}

}  // namespace vesk_ui::palette
