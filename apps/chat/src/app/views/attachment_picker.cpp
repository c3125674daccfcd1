// The attachment picker above the composer: the workspace's files with thumbnails, the status of
// the listing or import, and what to do when there is nothing to show.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/composer.hpp"
#include "app/views/views.hpp"
#include "identity/text.hpp"
#include "vesk_ui/text/format.hpp"
#include "vesk_ui/paint/image_store.hpp"

namespace chat {

using vesk_ui::Rect;
using vesk_ui::tokens::colors::Colors;

namespace {

constexpr std::string_view kLoading = "Loading attachments…";
constexpr std::string_view kDefaultAttachDir = "/var/workspace";

// Rows shown at most: fewer as the scale grows so the picker keeps its place above the composer.
std::size_t max_rows(double s) { return s > 1.5 ? 2 : s > 1.15 ? 4 : 6; }

// The environment variable, when set, overrides the default directory. It is read each time the
// empty note is painted.
std::string attach_dir() {
  const char* dir = std::getenv("VESK_CHAT_ATTACH_DIR");
  return dir ? std::string(dir) : std::string(kDefaultAttachDir);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The placeholder is chosen in order: videos get a card-coloured tile with a film glyph. An image
// name whose picture the store already holds is painted to cover the rect. Anything else gets a
// panel tile with an image or document glyph. The store is queried only for image names, and only
// when a store exists. The outline is drawn in every case.
void paint_thumbnail(Frame& f, const ChatApp& app, const PickerEntry& e, const Rect& t) {
  const auto& th = f.theme;
  const std::string source = text::utf8_lossy(e.path.native());
  const bool image = is_image_file_name(e.name);
  if (e.video) {
    f.painter.fill_rounded_rect(t, 8, th.card);
    draw_text_centred(f, "🎬", th.muted, Weight::Regular, 16, t.center());
  } else if (auto ready = image && app.image_store ? app.image_store->get(source) : std::nullopt) {
    vesk_ui::image_store::paint_image_cover(f.painter, *ready, t, 8);
  } else {
    f.painter.fill_rounded_rect(t, 8, th.panel);
    draw_text_centred(f, image ? "🖼" : "📄", th.muted, Weight::Regular, 16, t.center());
  }
  f.painter.stroke_rounded_rect(t, 8, 1, Colors::hairline_on(th.panel, 26));
}

}  // namespace

// The card's height is the 56·s header, then a 46·s empty note or one 52·s band per shown row plus
// 8, then a 20·s line when rows are hidden, then 8. For s = 1 and 3 entries: 56 + 156 + 8 + 8 =
// 228. For 10 entries, 6 rows show: 56 + 312 + 8 + 20 + 8 = 404.
void paint_attachment_picker(Frame& f, const ChatApp& app, const Panes& panes) {
  if (!app.attachment_picker_open) return;
  const auto& th = f.theme;
  // `k` caps at 1.2, so insets and small offsets grow less than the overall scale.
  const double s = panes.scale, k = std::min(s, 1.2);
  const std::size_t n = app.picker_entries.size(), m = max_rows(s);
  const double height = 56 * s + (n == 0 ? 46 * s : double(std::min(n, m)) * 52 * s + 8) +
                        (n > m ? 20 * s : 0) + 8;

  // The dismiss target covers the whole window and is registered before the card and its rows
  // register theirs.
  f.hit(panes.window, ui_target::Dismiss{});
  const Rect r = attachment_picker_rect(panes, height);
  const double left = r.x0, right = r.x1, top = r.y0, bottom = r.y1;
  paint_popover_card(f, r);

  draw_text(f, "Share a file", th.text, 13.5, left + 14 * k, top + 12 * s);
  // The count is every listed entry, including those beyond the rows shown.
  const std::string count = std::to_string(n);
  const double count_w = measure_text(f, count, 11.5).width;
  draw_text(f, count, th.muted, 11.5, right - 14 * k - count_w, top + 14 * s);

  // While a listing request is pending and the status equals the loading text by value, the status
  // line stays empty. An empty list shows that text in its note instead.
  if (app.attachment_status &&
      !(app.pending_picker_request && *app.attachment_status == kLoading)) {
    const std::string& status = *app.attachment_status;
    // The match is case-sensitive. A status containing "failed" or "cancelled" is painted in the
    // danger colour, any other in muted.
    const bool bad = contains(status, "failed") || contains(status, "cancelled");
    draw_text(f, ellipsize_text(f, status, 10.5, right - left - 28),
              bad ? th.danger_text : th.muted, 10.5, left + 14 * k, top + 30 * s);
  }
  paint_separator(f, left, right, top + 56 * s - 4, th.popover);

  // Only the first max_rows(s) entries get rows; the rest are counted in the line painted after
  // the loop.
  for (std::size_t i = 0; i < std::min(n, m); ++i) {
    const PickerEntry& e = app.picker_entries[i];
    const double row_top = top + 56 * s + double(i) * 52 * s, row_bottom = row_top + 52 * s;
    // The hover band is inset 6 on both sides and ends 6·k short of the next row, which leaves a
    // gap between bands.
    const Rect hover{left + 6, row_top, right - 6, row_bottom - 6 * k};
    if (hover.contains(app.pointer_position))
      f.painter.fill_rounded_rect(hover, 10, th.colors().lift(0.35));
    const double tx = left + 6 + 6 * k;
    // At s = 1 the thumbnail is 52 wide and 52 − 16 = 36 high. Its width stops growing once s
    // passes 1.15.
    const Rect thumb{tx, row_top + 5 * k, tx + 52 * std::min(s, 1.15), row_bottom - 6 * k - 5 * k};
    paint_thumbnail(f, app, e, thumb);
    const double cy = hover.center().y;
    draw_text(f, ellipsize_text(f, e.name, 13.5, right - 6 - thumb.x1 - 16), th.text, 13.5,
              thumb.x1 + 12, cy - 15 * k);
    draw_text(f, vesk_ui::format::bytes(e.size), th.muted, 11, thumb.x1 + 12, cy + 4 * k);
    // While an import is pending, rows still paint but register no pick target. The target carries
    // the path converted to UTF-8 lossily.
    if (!app.pending_import) f.hit(hover, ui_target::AttachPick{text::utf8_lossy(e.path.native())});
  }

  // For 10 entries at 6 rows this reads "+4 more in the workspace".
  if (n > m)
    draw_text(f, "+" + std::to_string(n - m) + " more in the workspace", th.muted, 11, left + 14,
              bottom - 16);
  if (n == 0) {
    // The empty note shows the loading text while a request is pending, else the directory from
    // attach_dir().
    const std::string note = app.pending_picker_request ? std::string(kLoading)
                                                        : "No attachments in " + attach_dir();
    draw_text(f, ellipsize_text(f, note, 12.5, right - left - 28), th.muted, 12.5, left + 14 * k,
              top + 56 * s + 10 * s);
  }
}

}  // namespace chat
