// Painting helpers the views share: text with weights, ellipsizing, colour mixing and contrast
// repair, the avatar with its presence dot, the avatar palette and a few shared measures.
// Stateless: each paints through the frame's painter under its current transform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/frame.hpp"
#include "doc/view_model.hpp"
#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/image.hpp"
#include "vesk_ui/text/text_render.hpp"

namespace chat {

struct RgbaImage;

class ChatApp;

using vesk_ui::text_render::TextSize;
using vesk_ui::text_render::Weight;

// --- shapes --------------------------------------------------------------------------------------
// A horizontal line of width 1 from x0 to x1 at y.
void draw_hairline(Frame& f, double x0, double x1, double y, const vesk_ui::Color& color);

// --- text ----------------------------------------------------------------------------------------
TextSize measure_text(const Frame& f, std::string_view text, double size,
                      Weight weight = Weight::Regular,
                      std::optional<double> wrap = std::nullopt);
// The height of `text` wrapped to `wrap`, or at least `cap` when it is taller: a composer that
// stops growing at `cap` does not shape a long draft whole to learn that.
double measure_text_height_up_to(const Frame& f, std::string_view text, double size, double wrap,
                                 double cap);
// Draws with the text box's top-left corner at (x, y); returns the measured size. An empty text
// draws nothing and measures zero.
TextSize draw_text_weighted(Frame& f, std::string_view text, const vesk_ui::Color& color,
                            Weight weight, std::optional<double> wrap, double size, double x,
                            double y);
TextSize draw_text(Frame& f, std::string_view text, const vesk_ui::Color& color, double size,
                   double x, double y);
// Draws one line centred on `centre`.
TextSize draw_text_centred(Frame& f, std::string_view text, const vesk_ui::Color& color,
                           Weight weight, double size, vesk_ui::Point centre);
// The text when it fits `width` at `size`; else the longest prefix of whole characters followed
// by "…" that fits (just "…" when none does); empty when width <= 0.
std::string ellipsize_text(const Frame& f, std::string_view text, double size, double width,
                           Weight weight = Weight::Regular);

// --- colours -------------------------------------------------------------------------------------
// Channels mixed in 8-bit steps: round(a + (b - a) t), t clamped to 0..1; opaque.
vesk_ui::Rgb8 mix_color(vesk_ui::Rgb8 a, vesk_ui::Rgb8 b, double t);
vesk_ui::Rgb8 brighten_color(vesk_ui::Rgb8 c, int k);
vesk_ui::Rgb8 ensure_text_contrast(vesk_ui::Rgb8 x, vesk_ui::Rgb8 against, vesk_ui::Rgb8 fallback,
                                   double ratio);
vesk_ui::Rgb8 ensure_background_contrast(vesk_ui::Rgb8 bg, vesk_ui::Rgb8 colour,
                                         vesk_ui::Rgb8 against, double ratio);
double contrast(vesk_ui::Rgb8 a, vesk_ui::Rgb8 b);
// The colour the presence context gave the user, else the stable colour of the id.
vesk_ui::Rgb8 person_color(const ChatApp& app, std::string_view user_id);
// Index taken modulo 8: accent, online, link, idle, avatar 4, avatar 5, highlight, danger.
vesk_ui::Color avatar_palette_color(const vesk_ui::theme::Theme& theme, std::uint64_t index);
// A person's name in their palette colour, made readable on `under` (the accent, say, is a fill
// colour and too dark for text on the dark surfaces).
vesk_ui::Color name_color_on(const vesk_ui::theme::Theme& theme, std::uint64_t index,
                             const vesk_ui::Color& under);
vesk_ui::Color presence_color(const vesk_ui::theme::Theme& theme, PresenceStatus status);

// --- people and measures -------------------------------------------------------------------------
// The avatar disc with initials; with a presence, a dot of radius 0.32r ringed in the window
// background at (cx + 0.72r, cy + 0.72r).
void paint_avatar(Frame& f, std::string_view initials, std::uint64_t palette_index,
                  std::optional<PresenceStatus> presence, double cx, double cy, double r);
double label_row_height(const Frame& f);
double name_line_height(const Frame& f);
double reaction_row_height(const Frame& f);
double footer_height(const Frame& f);
struct StackPlace {
  double disc_centre_y;
  double text_top;
  double disc_bottom;
};
// A disc of radius a over a text of height b after a gap d, centred in the rectangle above a
// footer of height c.
StackPlace centre_stack(const vesk_ui::Rect& r, double a, double b, double c, double d);
vesk_ui::Size add_category_chip_size(const Frame& f, std::string_view label);

// A decoded picture as an image to paint, made once when it arrives: its pixels as decoded,
// which the painter converts and scales on the first frame that shows them (a picture replaced
// before any frame shows it costs no conversion).
vesk_ui::paint::Image paintable_picture(const RgbaImage& picture);
// What to paint for `picture`: the image made when it arrived, else one made now.
vesk_ui::paint::Image picture_image(const RgbaImage& picture);

}  // namespace chat
