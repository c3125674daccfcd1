/*
 * Builds the pieces of a chat message that several views share: grouping top-level messages by
 * author and time, counting a thread's replies and participants, UTC time and day labels,
 * splitting a body into styled runs around mentions, and sizing and painting one attachment. The
 * grouping and thread helpers depend only on the message list. message_rich_text and the painters
 * also read the app for people's colours, the local user, permissions and the image store.
 * attachment_preview_size is the one place a preview's size is decided, so attachment_block_height
 * and paint_attachments agree on layout. Painting asks can_show_image_source first, and a refused
 * blob draws a locked card in the same rectangle.
 */
#include "app/views/message_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "attachments/attachments.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "vesk_ui/text/format.hpp"
#include "vesk_ui/paint/image_store.hpp"
#include "vesk_ui/theme/colors.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Rect;
using vesk_ui::Rgb8;
using vesk_ui::text_render::RichRun;

bool continues_group(const Message& last, const Message& m) {
  // Compared as unsigned distance so extreme time stamps cannot overflow.
  const auto gap = m.ts >= last.ts ? std::uint64_t(m.ts) - std::uint64_t(last.ts)
                                   : std::uint64_t(last.ts) - std::uint64_t(m.ts);
  // The order of the two time stamps does not matter: a message 200 s older than `last` still
  // joins.
  return last.author == m.author && gap <= kGroupGapSeconds;
}

// A message without a parent is never a reply, and only a direct parent match counts, not a reply
// to a reply.
bool is_reply_to(const Message& m, std::string_view id) { return m.parent && *m.parent == id; }

void add_participant(std::vector<std::string>& participants, const std::string& author) {
  // The linear search keeps participants in order of first appearance.
  if (std::find(participants.begin(), participants.end(), author) == participants.end())
    participants.push_back(author);
}

std::vector<MessageGroup> group_messages(const std::vector<Message>& messages) {
  std::vector<MessageGroup> groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // Replies are left out and do not break a group: two messages of one author with a reply
    // between them can still join.
    if (m.parent) continue;
    // The comparison is with the group's last member, so a group chains: each message is within
    // the gap of the previous grouped one, even if the whole group spans longer. A group always
    // starts with one index, so indices.back() is valid.
    if (!groups.empty() && continues_group(messages[groups.back().indices.back()], m))
      groups.back().indices.push_back(i);
    else
      groups.push_back({m.author, {i}});
  }
  return groups;
}

std::size_t count_thread_replies(const std::vector<Message>& messages, std::string_view id) {
  return std::size_t(std::count_if(messages.begin(), messages.end(),
                                   [&](const Message& m) { return is_reply_to(m, id); }));
}

std::vector<std::string> thread_participants(const std::vector<Message>& messages,
                                             std::string_view id) {
  std::vector<std::string> out;
  for (const Message& m : messages)
    if (is_reply_to(m, id)) add_participant(out, m.author);
  return out;
}

std::string time_of_day_label(std::int64_t ts) {
  // % truncates toward zero, so a negative time stamp gives a negative remainder, which is shifted
  // into 0..86399. For example, ts = -60 gives r = 86340, which prints "23:59".
  std::int64_t r = ts % 86400;
  if (r < 0) r += 86400;
  // Because r is below 86400, the hours stay at 23 or less, and "HH:MM" plus its terminator fits
  // in the buffer.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", int(r / 3600), int(r % 3600 / 60));
  return buf;
}

namespace {
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity. For a = -1 and b = 86400, q is 0 and the remainder is -1 with
  // differing signs, so the result is -1: a moment before the epoch falls on the previous day.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

std::string day_label(std::int64_t ts, std::int64_t now) {
  // Compares day numbers, not elapsed seconds: 23:59 yesterday and 00:01 today are two minutes
  // apart but give d = 1, "Yesterday". A time stamp in the future gives d ≤ 0, "Today".
  std::int64_t d = floor_div(now, 86400) - floor_div(ts, 86400);
  if (d <= 0) return "Today";
  if (d == 1) return "Yesterday";
  return std::to_string(d) + " days ago";
}

namespace {
RichRun plain(std::string_view text) {
  RichRun r;
  r.text = text;
  return r;
}

bool on_boundary(std::string_view s, std::uint64_t i) {
  // A byte whose top two bits are 10 continues a UTF-8 sequence. A boundary is therefore the end
  // of the text or any other byte, so a cut never splits a code point. Positions past the end are
  // not boundaries.
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}
}  // namespace

std::vector<RichRun> message_rich_text(const ChatApp& app, const Message& m, Rgb8 surface,
                                       Rgb8 text_colour) {
  // A copy is sorted by start. stable_sort keeps the listed order among equal starts, so the first
  // listed mention wins, and the later ones fail the start < cursor test.
  std::vector<Mention> mentions = m.mentions;
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const Mention& a, const Mention& b) { return a.start < b.start; });
  const std::string_view text = m.text;
  std::vector<RichRun> runs;
  std::uint64_t cursor = 0;
  for (const Mention& mention : mentions) {
    const std::uint64_t start = mention.start;
    const std::uint64_t end =
        mention.len > UINT64_MAX - start ? UINT64_MAX : start + mention.len;  // saturating
    // A mention is skipped if it overlaps an accepted one, runs past the text (a saturated end
    // always does), or cuts inside a UTF-8 sequence. Its text then stays in the surrounding plain
    // run. For example, "hi @ann x" with start 3 and len 4 gives the runs "hi ", "@ann" and " x".
    if (start < cursor || end > text.size() || !on_boundary(text, start) ||
        !on_boundary(text, end))
      continue;
    if (start > cursor) runs.push_back(plain(text.substr(cursor, start - cursor)));
    RichRun run = plain(text.substr(start, end - start));
    run.emphasis = true;
    const Rgb8 c = person_color(app, mention.user);
    // A mention of the local user gets a tinted background held to 3.0 contrast against the
    // surface, with text held to 4.5 against that background. Other people's mentions have their
    // own colour held to 4.5 against the surface.
    if (app.is_local_user(mention.user)) {
      Rgb8 bg = ensure_background_contrast(mix_color(c, surface, 0.78), c, surface, 3.0);
      run.background = bg;
      run.color = ensure_text_contrast(text_colour, bg, text_colour, 4.5);
    } else {
      run.color = ensure_text_contrast(c, surface, text_colour, 4.5);
    }
    runs.push_back(std::move(run));
    cursor = end;
  }
  // Text left after the last accepted mention becomes a final plain run. An empty body yields no
  // runs.
  if (cursor < text.size()) runs.push_back(plain(text.substr(cursor)));
  return runs;
}

bool can_show_image_source(const ChatApp& app, std::string_view id) {
  const bool demo = id == "vesk-demo://call-grid" || id == "vesk-demo://shared-shot";
  // Only the two demo ids, or exactly 64 hex digits of either case, are put to the permission
  // check. Anything else is refused outright.
  const bool hex = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  if (!demo && !hex) return false;
  return app.permissions.check(
      {vesk_ui::permissions::RequestKind::LoadImage, blob_image_uri(id)});
}

namespace {
vesk_ui::Size fit_media(double w, double h, double width) {
  // Dimensions are clamped to 1 so a zero size cannot divide by zero.
  w = std::max(w, 1.0), h = std::max(h, 1.0);
  double pw = std::min(width, 380.0), ph = pw * h / w;
  // The width is capped at 380, then the height at 210, narrowing the width to keep the aspect.
  // For a 1000×2000 picture at width 500: pw = 380 and ph = 760, which clamps to ph = 210 and pw =
  // 105.
  if (ph > 210) ph = 210, pw = 210 * w / h;
  return {pw, ph};
}

const std::string& blob_of(const Attachment& a) {
  // Every alternative of a.value has blob and name fields. The returned reference points into the
  // attachment and lives as long as it does.
  return std::visit([](const auto& v) -> const std::string& { return v.blob; }, a.value);
}
const std::string& name_of(const Attachment& a) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, a.value);
}
}  // namespace

vesk_ui::Size attachment_preview_size(const Attachment& a, double width, double scale) {
  if (const auto* img = std::get_if<attachment::Image>(&a.value)) return fit_media(img->w, img->h, width);
  if (const auto* v = std::get_if<attachment::Video>(&a.value)) {
    if (v->w > 0 && v->h > 0) return fit_media(v->w, v->h, width);
    double pw = std::min(width, 380.0), ph = pw * 9 / 16;
    // Without known dimensions a video is 16:9. The height passes 210 only when the width exceeds
    // 210·16/9 ≈ 373.33, which then becomes the width.
    if (ph > 210) ph = 210, pw = 373.3333333333333;
    return {pw, ph};
  }
  // A file card has a fixed height of 58·scale and a width up to 360.
  return {std::min(width, 360.0), 58 * scale};
}

double attachment_block_height(const Attachment& a, double width, double scale) {
  const bool file = std::holds_alternative<attachment::File>(a.value);
  // The extra height is the caption line: 12·scale under a file card, and 24·scale under an image
  // or video, whose dimension line is drawn at y1 + 4·scale.
  return attachment_preview_size(a, width, scale).height + (file ? 12 : 24) * scale;
}

namespace {

void paint_caption_and_outline(Frame& f, const Rect& r, std::string_view caption) {
  const double s = f.scale();
  // A dark strip 30·scale high at the bottom of the preview holds the caption.
  f.painter.fill_rounded_rect({r.x0, r.y1 - 30 * s, r.x1, r.y1}, 12,
                              Color{0, 0, 0, 0.47058827f});
  f.painter.stroke_rounded_rect(
      r, 12, 1, vesk_ui::tokens::colors::Colors::hairline_on(f.theme.panel, 26));
  // A long file name, or a tall picture's narrow preview, ends the caption in "…" inside the strip.
  const double inset = std::min(s, 1.2) * 12;
  draw_text(f, ellipsize_text(f, caption, 12, r.width() - 2 * inset), Color::rgba8(255, 255, 255),
            12, r.x0 + inset, r.y1 - 22 * s);
}

// Below this height (times the scale) the notice and the name do not fit under the lock.
constexpr double kLockedStackHeight = 100;

void paint_locked(Frame& f, const Rect& r, std::string_view name) {
  const double s = f.scale();
  f.painter.fill_rounded_rect(r, 12, f.theme.popover);
  vesk_ui::paint::Painter::Saved saved(f.painter);
  f.painter.clip(r);
  if (r.height() < kLockedStackHeight * s) {
    // A low card (a file's): the lock at the left, the notice and the name beside it, in the
    // places of a file card's icon, name and size.
    const double e = std::max(s, 1.0), d = std::min(e, 1.2), cy = r.center().y;
    draw_text_centred(f, "🔒", f.theme.muted, Weight::Regular, 18, {r.x0 + 28 * d, cy});
    draw_text(f, "Access not granted", f.theme.muted, 12, r.x0 + 56 * d, cy - 14 * e);
    draw_text(f, ellipsize_text(f, name, 11, r.width() - 70), f.theme.muted, 11, r.x0 + 56 * d,
              cy + 2 * e);
    return;
  }
  const double cx = r.center().x;
  // The lock sits slightly above centre: 8·s for cards taller than 64, otherwise 6·s. The notice
  // follows at +16·s and the name at +40·s.
  const double m = r.center().y - (r.height() > 64 ? 8 * s : 6 * s);
  draw_text_centred(f, "🔒", f.theme.muted, Weight::Regular, 18, {cx, m});
  auto label = measure_text(f, "Access not granted", 12);
  draw_text(f, "Access not granted", f.theme.muted, 12, cx - label.width / 2, m + 16 * s);
  std::string shown = ellipsize_text(f, name, 11, r.width() - 24);
  auto ns = measure_text(f, shown, 11);
  draw_text(f, shown, f.theme.muted, 11, cx - ns.width / 2, m + 40 * s);
}

std::string extension_upper(std::string_view name) {
  // Directories are stripped, and the last dot decides, so "a.tar.gz" gives "GZ". A leading dot
  // (".profile") gives no extension, and a trailing dot gives an empty one.
  std::string stem = std::filesystem::path(std::string(name)).filename().string();
  auto dot = stem.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = stem.substr(dot + 1);
  for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

void paint_attachments(Frame& f, const ChatApp& app, const Attachment& a, double x, double y,
                       double width) {
  const double s = f.scale();
  // This is the same size attachment_block_height measured, so the painting fits the row height
  // laid out for it.
  const vesk_ui::Size size = attachment_preview_size(a, width, s);
  const Rect r = Rect::from_xywh(x, y, size.width, size.height);
  const std::string& blob = blob_of(a);
  const std::string& name = name_of(a);
  const double cx = r.center().x, cy = r.center().y;

  // Files and videos pass through the same check by their blob id, not only images.
  if (!can_show_image_source(app, blob)) {
    paint_locked(f, r, name);
    return;
  }

  if (const auto* file = std::get_if<attachment::File>(&a.value)) {
    const double e = std::max(s, 1.0), d = std::min(e, 1.2);
    f.painter.fill_rounded_rect(r, 10, f.theme.panel);
    const Rect icon{x + 10 * d, y + 11 * e, x + 46 * d, r.y1 - 11 * e};
    f.painter.fill_rounded_rect(icon, 8, f.theme.accent);
    draw_text_centred(f, "📄", Color::rgba8(255, 255, 255), Weight::Regular, 16, icon.center());
    std::string shown = ellipsize_text(f, name, 13.5, r.width() - 70);
    draw_text(f, shown, f.theme.text, 13.5, x + 56 * d, cy - 14 * e);
    std::string ext = extension_upper(name);
    std::string size_text = vesk_ui::format::bytes(file->size);
    // For example, "PDF · " followed by the formatted size. Without an extension, only the size is
    // shown.
    draw_text(f, ext.empty() ? size_text : ext + " · " + size_text, f.theme.muted, 11, x + 56 * d,
              cy + 2 * e);
    return;
  }

  if (const auto* img = std::get_if<attachment::Image>(&a.value)) {
    std::optional<vesk_ui::paint::Image> picture;
    const std::string uri = blob_image_uri(blob);
    // A content that arrived from a member after a first look found none is loaded afresh (a
    // content that does not decode stays failed).
    if (app.image_store && !blob.starts_with("vesk-demo://")) {
      auto failed = app.image_store->error(uri);
      if (failed && failed->starts_with("no image source") &&
          norra::blobstore::state(blob) == norra::blobstore::BlobState::Ready)
        app.image_store->evict(uri);
    }
    if (app.image_store) picture = app.image_store->get(uri);
    if (picture) {
      vesk_ui::image_store::paint_image_cover(f.painter, *picture, r, 12);
    } else {
      // The picture replaces this placeholder once the store has decoded it.
      if (app.image_store && !app.image_store->is_idle()) f.out.animating = true;
      f.painter.fill_rounded_rect(r, 12, f.theme.panel);
      f.painter.fill_circle({cx, cy - 4}, 12, f.theme.colors().lift(0.72));
      draw_text_centred(f, "🖼", f.theme.muted, Weight::Regular, 18, {cx, cy - 4});
      std::string state;
      if (blob.starts_with("vesk-demo://")) {
        state = "Loading image…";
      } else {
        switch (norra::blobstore::state(blob)) {
          case norra::blobstore::BlobState::Ready:
            state = "Decoding image…";
            break;
          case norra::blobstore::BlobState::Fetching:
            state = "Loading shared image…";
            break;
          case norra::blobstore::BlobState::Unavailable:
            state = "Shared image unavailable";
            break;
          case norra::blobstore::BlobState::TooLarge:
            state = "Shared image over 32 MiB, not fetched";
            break;
          case norra::blobstore::BlobState::StoreFull:
            state = "Shared files storage full, not fetched";
            break;
        }
      }
      auto ss = measure_text(f, state, 11);
      draw_text(f, state, f.theme.muted, 11, cx - ss.width / 2, cy + 28);
    }
    // The caption and outline are drawn over both the picture and the placeholder. The dimensions
    // line falls below the preview, inside the 24·scale that attachment_block_height counts.
    paint_caption_and_outline(f, r, "🖼  " + name);
    draw_text(f, std::to_string(img->w) + "×" + std::to_string(img->h), f.theme.muted, 11, r.x0,
              r.y1 + 4 * s);
    return;
  }

  // Anything that is neither a file nor an image is read as a video. std::get throws
  // bad_variant_access if the variant holds another alternative.
  const auto& video = std::get<attachment::Video>(a.value);
  const double k = std::min(s, 1.3);
  f.painter.fill_rounded_rect(r, 12, f.theme.card);
  // The upper half is lightened over the card colour, behind the play button.
  f.painter.fill_rounded_rect({r.x0, r.y0, r.x1, cy}, 12, f.theme.colors().lift(0.35));
  f.painter.fill_circle({cx, cy}, 25 * k, Color{0, 0, 0, 0.5882353f});
  f.painter.fill_circle({cx, cy}, 24 * k, f.theme.colors().lift(0.72));
  draw_text_centred(f, "▶", Color::rgba8(255, 255, 255), Weight::Regular, 20, {cx, cy});
  paint_caption_and_outline(f, r, "🎬  " + name);
  std::string size_text = vesk_ui::format::bytes(video.size);
  // The dimensions are shown only when both are positive, the same test the sizing uses. Otherwise
  // the line reads "video · " and the size.
  std::string below = video.w > 0 && video.h > 0 ? std::to_string(video.w) + "×" +
                                                       std::to_string(video.h) + " · " + size_text
                                                 : "video · " + size_text;
  draw_text(f, below, f.theme.muted, 11, r.x0, r.y1 + 4 * s);
}

}  // namespace chat
