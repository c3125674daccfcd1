/*
 * Paints the parts of call views: member tiles, name and sharing badges, the local user's picture,
 * the call notice, the screen-share pill and round bar buttons. paint_video_tile builds a member's
 * tile from paint_camera_picture, which looks the user up in app.camera_images. When that has no
 * picture it uses a filled tile with paint_avatar_caption, then adds the talking ring, mic badge,
 * sharing badge and hairline. paint_own_picture picks between the call's video player and
 * paint_camera_off_tile. Every function paints into the frame's painter from app state, and only
 * paint_camera_picture returns a result.
 */
#include "app/views/call_tiles.hpp"

#include <algorithm>
#include <string>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "vesk_ui/paint/image_store.hpp"

namespace chat {

using vesk_ui::Color;
using vesk_ui::Point;
using vesk_ui::Rect;
using vesk_ui::text_render::Weight;

namespace {

// This one corner radius is shared by tile fills, pictures, talking rings and outlines.
constexpr double kTileRadius = 14;
// The translucent black behind the mic, sharing and live pills.
const Color kPillBlack = Color::rgba8(0, 0, 0, 150);

// The avatar over a caption, the pair centred in the tile; in a low tile the pair keeps above
// the name badge along the tile's bottom, the avatar smaller, so the badge never hides the
// caption.
void paint_avatar_caption(Frame& f, const ChatApp& app, const Rect& tile, std::string_view user,
                          std::string_view caption) {
  // `k` is at least 1, so at small text scales the avatar's bounds stay at 16 to 46.
  const double k = std::max(static_cast<double>(f.theme.text_scale), 1.0);
  // The radius is 22% of the tile's height within those bounds: a 120-high tile gets 26.4.
  double r = std::clamp(tile.height() * 0.22, 16 * k, 46 * k);
  const double caption_h = measure_text(f, caption, 11.5).height;
  const double gap = f.theme.gap;
  double total = 2 * r + gap + caption_h;
  double top = tile.y0 + (tile.height() - total) / 2;
  const double badge_top = tile.y1 - gap - label_row_height(f);
  // Take a 0..120 tile with gap 8, caption 14 and label row 24. The total is 74.8 and the top
  // 22.6, so the pair ends at 97.4, past 88 − 8 = 80. The room is then 80, r = (80 − 16 − 14) / 2
  // = 25, total 72 and top 4.
  if (top + total > badge_top - gap) {
    const double room = badge_top - gap - tile.y0;
    // The shrunken radius never grows past the first choice and never drops below 4.
    r = std::clamp((room - 2 * gap - caption_h) / 2, 4.0, r);
    total = 2 * r + gap + caption_h;
    top = tile.y0 + std::max((room - total) / 2, 0.0);
  }
  const Point c = tile.center();
  // An unknown user gets a plain lifted circle in place of an avatar.
  if (const Person* p = app.find_person(user))
    paint_avatar(f, p->initials, static_cast<std::uint64_t>(p->color_idx), std::nullopt, c.x,
                 top + r, r);
  else
    f.painter.fill_circle(Point{c.x, top + r}, r, f.theme.colors().lift(0.5));
  draw_text_centred(f, caption, f.theme.muted, Weight::Regular, 11.5,
                    Point{c.x, top + 2 * r + gap + caption_h / 2});
}

}  // namespace

// The pill is the text's width plus s + 2 on each side, with the text starting s + 2 in. The text
// colour is kept at a 4.5 contrast ratio against opaque black, with the theme text colour to fall
// back on.
void paint_mic_badge(Frame& f, const Rect& tile, std::string_view name, bool muted) {
  const double s = f.theme.gap;
  const std::string text = std::string(muted ? "🔇" : "🎤") + "  " + std::string(name);
  const auto size = measure_text(f, text, 12);
  const double h = label_row_height(f);
  const Rect pill{tile.x0 + s, tile.y1 - s - h, tile.x0 + s + size.width + 2 * (s + 2),
                  tile.y1 - s};
  f.painter.fill_rounded_rect(pill, 8, kPillBlack);
  const vesk_ui::Rgb8 under = Color::rgba8(0, 0, 0).to_rgb8();
  const Color wanted = muted ? f.theme.muted : f.theme.text;
  const Color colour =
      Color::from_rgb8(ensure_text_contrast(wanted.to_rgb8(), under, f.theme.text.to_rgb8(), 4.5));
  draw_text(f, text, colour, 12, pill.x0 + s + 2, pill.y0 + (h - size.height) / 2);
}

// A 20×20 box sits 4 in from the top-right corner. The glyph is a 12×9 screen outline over a
// 2-wide neck and a 7-wide base.
void paint_sharing_badge(Frame& f, const Rect& tile) {
  const Rect box{tile.x1 - 4 - 20, tile.y0 + 4, tile.x1 - 4, tile.y0 + 24};
  f.painter.fill_rounded_rect(box, 6, kPillBlack);
  const Point c = box.center();
  const Rect screen{c.x - 6, c.y - 6, c.x + 6, c.y + 3};
  f.painter.stroke_rounded_rect(screen, 2, 1.2, f.theme.text);
  f.painter.fill_rect(Rect{c.x - 1, c.y + 3, c.x + 1, c.y + 5}, f.theme.text);
  f.painter.fill_rect(Rect{c.x - 3.5, c.y + 5, c.x + 3.5, c.y + 6.2}, f.theme.text);
}

void paint_video_tile(Frame& f, const ChatApp& app, const Rect& tile, const RosterEntry& entry) {
  // A picture covers the whole tile: the tile's own fill is painted only without one.
  if (!paint_camera_picture(f, app, entry.user, tile, kTileRadius)) {
    f.painter.fill_rounded_rect(tile, kTileRadius, f.theme.colors().lift(0.2));
    paint_avatar_caption(f, app, tile, entry.user, entry.audio_only ? "Camera off" : "No video");
  }
  // The talking ring goes under the badges; the hairline, painted last, lies over everything.
  if (entry.talking) f.painter.stroke_rounded_rect(tile, kTileRadius, 2.5, f.theme.accent);
  paint_mic_badge(f, tile, app.person_display_name(entry.user), entry.muted);
  if (entry.sharing) paint_sharing_badge(f, tile);
  f.painter.stroke_rounded_rect(tile, kTileRadius, 1,
                                vesk_ui::tokens::colors::Colors::hairline_on(f.theme.panel, 26));
}

void paint_camera_off_tile(Frame& f, const ChatApp& app, const Rect& tile) {
  f.painter.fill_rounded_rect(tile, kTileRadius, f.theme.colors().lift(0.2));
  paint_avatar_caption(f, app, tile, app.local_identity.id, "Camera off");
}

bool paint_camera_picture(Frame& f, const ChatApp& app, std::string_view user, const Rect& tile,
                          double radius) {
  const auto it = app.camera_images.find(std::string(user));
  // A picture with zero width or height counts as none, so the caller paints its fallback.
  if (it == app.camera_images.end() || it->second.width == 0 || it->second.height == 0)
    return false;
  const RgbaImage& img = it->second;
  vesk_ui::image_store::paint_image_cover(
      f.painter, picture_image(img), tile, radius);
  return true;
}

void paint_own_picture(Frame& f, const ChatApp& app, const Rect& tile, double radius) {
  // Until the player has decoded its first picture the tile says the camera is off rather than
  // staying empty.
  if (app.call_video && app.call_video->has_picture())
    app.call_video->paint(f.painter, tile, radius);
  else
    paint_camera_off_tile(f, app, tile);
}

void paint_call_notice(Frame& f, const ChatApp& app, const Rect& tile) {
  const auto notice = call_notice(app);
  if (!notice) return;
  // Wrapped rather than cut: the notice says what to do about it, and a narrow tile would cut
  // that part off.
  const double width = tile.width() - 20;
  // Tiles 20 or less wide get no notice.
  if (width <= 0) return;
  draw_text_weighted(f, *notice, f.theme.text, Weight::Regular, width, 10, tile.x0 + 10,
                     tile.y0 + 12);
}

void paint_local_screen_tile(Frame& f, const Rect& stage, std::string_view presenter_name,
                             bool local) {
  // For the local user, presenter_name is not used.
  const std::string text =
      "Live · " + (local ? std::string("Your screen") : std::string(presenter_name) + "'s screen");
  const auto size = measure_text(f, text, 11.5);
  // The pill is the text plus 34: the red dot is centred 14 in and the text starts 24 in, leaving
  // 10 on the right.
  const Rect pill{stage.x0 + 12, stage.y0 + 12, stage.x0 + 12 + size.width + 34, stage.y0 + 36};
  f.painter.fill_rounded_rect(pill, 12, kPillBlack);
  f.painter.fill_circle(Point{pill.x0 + 14, pill.center().y}, 4, f.theme.danger);
  draw_text(f, text, f.theme.text, 11.5, pill.x0 + 24, pill.center().y - size.height / 2);
}

void paint_round_call_button(Frame& f, const CallButton& b, bool hovered) {
  const auto colors = f.theme.colors();
  // Danger outranks active in the fill. A hovered, enabled, non-danger button lifts to 1.0, the
  // same as active, so on an active button hover changes nothing but the ring stays. Disabled
  // buttons ignore hover and take a muted label.
  Color fill = b.danger ? f.theme.danger : b.active ? colors.lift(1.0) : colors.lift(0.7);
  if (hovered && b.enabled) fill = b.danger ? fill.multiply_alpha(0.85f) : colors.lift(1.0);
  const double radius = b.rect.height() / 2;
  f.painter.fill_rounded_rect(b.rect, radius, fill);
  const Color label = b.enabled ? f.theme.on_surface(fill) : f.theme.muted;
  draw_text_centred(f, b.label, label, Weight::Medium, 13, b.rect.center());
  if (b.active && !b.danger) f.painter.stroke_rounded_rect(b.rect, radius, 1.5, f.theme.accent);
}

}  // namespace chat
