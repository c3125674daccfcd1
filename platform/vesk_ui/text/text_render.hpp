// Text shaping, measuring and drawing. Every view text goes through one TextRenderer; fonts are
// named explicitly (DejaVu Sans with Noto Color Emoji for emoji) so pictures are the same on every
// machine that has those two fonts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/paint/scene.hpp"

namespace vesk_ui::text_render {

// Text weights; the numbers are the levels views name (0 regular, 2 and 3 heavier).
enum class Weight : std::uint8_t { Regular = 0, Medium = 1, Semibold = 2, Bold = 3 };

enum class Align : std::uint8_t { Start, Center, End };

struct TextStyle {
  double size = 14;  // logical pixels, before the renderer's text scale
  Weight weight = Weight::Regular;
  bool italic = false;
  // Wrap to this width (logical pixels); none keeps one line per paragraph.
  std::optional<double> wrap_width;
  // With a width: cut the (single) line and end it with "…" when it does not fit.
  std::optional<double> ellipsize_width;
  Align align = Align::Start;
  // Extra factor on the line height (1 = the font's own).
  double line_height_factor = 1.0;
};

struct TextSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const TextSize&, const TextSize&) = default;
};

// A run of rich text: plain runs carry no colours.
struct RichRun {
  std::string text;
  bool emphasis = false;
  std::optional<Rgb8> color;
  std::optional<Rgb8> background;
};

// One text a renderer drew, as its draw log keeps it: the text, its colour (a rich text's default
// colour), its size after the text scale, its weight and its ink box in the scene's coordinates.
struct DrawnText {
  std::string text;
  Color color;
  double size = 0;
  Weight weight = Weight::Regular;
  Rect box;
};

// Where the caret for a byte index is drawn: a vertical line from (x, y) with `height`.
struct CaretPos {
  double x = 0;
  double y = 0;
  double height = 0;
};

class TextRenderer {
 public:
  TextRenderer();
  ~TextRenderer();
  TextRenderer(TextRenderer&&) noexcept;
  TextRenderer& operator=(TextRenderer&&) noexcept;

  // Multiplies every text size (accessibility text scale); 1 by default.
  void set_text_scale(float scale);
  float text_scale() const;

  TextSize measure(std::string_view text, const TextStyle& style) const;
  // The size of a wrapped text whose height is below `max_height`; for a taller one a height of
  // at least `max_height` (and the width of what was shaped). Only as much of a long text is
  // shaped as it takes to tell, so a caller that caps the height pays for the cap, not the text.
  TextSize measure_up_to(std::string_view text, const TextStyle& style, double max_height) const;
  TextSize measure_weighted(std::string_view text, double size, Weight weight,
                            std::optional<double> wrap_width = std::nullopt) const;
  // Baseline of the first line below the top of the text box.
  double baseline(std::string_view text, const TextStyle& style) const;
  int line_count(std::string_view text, const TextStyle& style) const;

  // Draws with the text box's top-left corner at `at` in the painter's coordinates; returns the
  // drawn size.
  TextSize draw(paint::Painter& p, Point at, std::string_view text, const Color& color,
                const TextStyle& style) const;
  TextSize draw_text_weighted(paint::Painter& p, Point at, std::string_view text,
                              const Color& color, Weight weight, std::optional<double> wrap_width,
                              double size) const;
  TextSize draw_rich(paint::Painter& p, Point at, std::span<const RichRun> runs, double size,
                     std::optional<double> wrap_width, const Color& default_color,
                     const Color& emphasis_color) const;

  // Draws with the text box's top-left corner at the origin of `t`; returns the drawn size.
  TextSize draw(paint::Scene& scene, const Affine& t, std::string_view text, const Color& color,
                const TextStyle& style) const;
  TextSize draw_text_weighted(paint::Scene& scene, const Affine& t, std::string_view text,
                              const Color& color, Weight weight, std::optional<double> wrap_width,
                              double size) const;

  // The longest prefix (whole grapheme clusters) that fits `width` with "…" after it; the text
  // itself when it fits; "" when width <= 0.
  std::string ellipsize(std::string_view text, const TextStyle& style, double width) const;

  // Caret geometry and hit testing, in the text box's coordinates. Byte indexes are clamped to
  // the text and moved back to a cluster boundary.
  CaretPos caret_at(std::string_view text, const TextStyle& style, std::size_t byte_index) const;
  std::size_t index_at(std::string_view text, const TextStyle& style, Point p) const;
  // Byte offsets where a caret may stand (grapheme cluster boundaries), 0 and size included.
  std::vector<std::size_t> cursor_positions(std::string_view text) const;

  // Rich text: runs with emphasis, text and background colours; `default_color` for runs without.
  TextSize measure_rich(std::span<const RichRun> runs, double size,
                        std::optional<double> wrap_width) const;
  TextSize draw_rich(paint::Scene& scene, const Affine& t, std::span<const RichRun> runs,
                     double size, std::optional<double> wrap_width, const Color& default_color,
                     const Color& emphasis_color) const;

  // A layout shaped once and kept by its owner (long_text.hpp keeps the pieces of an editor's
  // text this way); defined in shaped.hpp.
  class Shaped;
  std::shared_ptr<const Shaped> shape(std::string_view text, const TextStyle& style) const;
  // Draws a kept layout as `draw` draws a text, clipped to `clip` (in the painter's
  // coordinates); `text` is what the draw log records.
  void draw_shaped(paint::Painter& p, Point at, const Shaped& shaped, std::string_view text,
                   const Color& color, const TextStyle& style, const Rect& clip) const;

  // The shaped-layout cache: layouts held, text bytes held, hits and misses so far.
  struct CacheStats {
    std::size_t entries = 0;
    std::size_t text_bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  CacheStats cache_stats() const;

  // While `log` is set, every text drawn is also appended to it; with `draw_texts` false the
  // texts are only logged, not drawn (to paint what lies under them). For checks of a frame's
  // legibility; none by default.
  void set_draw_log(std::vector<DrawnText>* log, bool draw_texts = true);

  // The font family of each shaped run, in order (to check which fonts a text uses).
  std::vector<std::string> font_families(std::string_view text) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_ui::text_render

namespace vesk_ui::text_metrics {
// The line height of text at `size_px` logical pixels under `scale` (device pixels per logical).
double line_height_px(double size_px, double scale = 1.0);
}  // namespace vesk_ui::text_metrics
