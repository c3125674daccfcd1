/*
 * Shapes, measures and draws text with Pango on one private context whose font options are fixed,
 * and keeps plain and rich layouts in a least-recently-used cache keyed by style bytes plus text.
 * Measuring and drawing go through Impl's `shaped` or `rich`, which return a layout owned by the
 * cache or by the caller's scratch pointer; a cached layout is valid only until the next cache
 * call. Baseline, line count, caret, hit testing, `shape` and `font_families` build a fresh
 * uncached layout each time. While a draw log is set, each draw also records the text's
 * transformed ink box, and the Painter overloads then cut that box to the painter's clip. The
 * renderer's text scale multiplies every font size and is part of each cache key.
 */
#include "vesk_ui/text/text_render.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <unordered_map>

#include "vesk_ui/paint/scene_access.hpp"
#include "vesk_ui/text/shaped.hpp"

namespace vesk_ui::text_render {

namespace {
// The text face is named; emoji come from fontconfig's fallback, which on our systems is Noto
// Color Emoji (the only colour emoji font installed; a test checks it). Listing the emoji font in
// the family list instead makes Pango take spaces and "#" next to emoji from it, with its wide
// metrics.
constexpr const char* kFamilies = "DejaVu Sans";

// Deleter that drops the layout's reference with g_object_unref when a LayoutPtr is reset or goes
// out of scope.
struct GObjectFree {
  void operator()(void* p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectFree>;

// Bold and any value outside the three listed cases fall through to PANGO_WEIGHT_BOLD.
PangoWeight pango_weight(Weight w) {
  switch (w) {
    case Weight::Regular:
      return PANGO_WEIGHT_NORMAL;
    case Weight::Medium:
      return PANGO_WEIGHT_MEDIUM;
    case Weight::Semibold:
      return PANGO_WEIGHT_SEMIBOLD;
    case Weight::Bold:
      break;
  }
  return PANGO_WEIGHT_BOLD;
}

// Rounds to the nearest Pango unit; with PANGO_SCALE 1024, 10.5 px becomes 10752.
int to_pango(double v) {
  return static_cast<int>(std::lround(v * PANGO_SCALE));
}
double from_pango(int v) {
  return double(v) / PANGO_SCALE;
}

// Pango only accepts valid UTF-8; replace bad sequences instead of dropping the text.
std::string valid_utf8(std::string_view s) {
  const char* end = nullptr;
  // Valid input is copied unchanged; otherwise g_utf8_make_valid returns a newly allocated
  // repaired copy, which is copied into the string and then freed.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end)) return std::string(s);
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}
}  // namespace

// Holds the Pango context, text scale, optional draw log and the layout cache; the cache fields
// are mutable so the const TextRenderer methods can fill them.
struct TextRenderer::Impl {
  PangoContext* context = nullptr;
  // Multiplies every font size and goes into each cache key, so after a change earlier entries
  // miss instead of returning layouts at the old size.
  float scale = 1.0f;
  // Not owned; set_draw_log points it at the caller's vector, and null turns logging off.
  std::vector<DrawnText>* log = nullptr;
  bool draw_texts = true;

  // Uses the ink extents (what is actually painted, not the logical box), maps their four corners
  // through `t` and keeps the axis-aligned box around them, so a scaled or rotated transform still
  // yields a box covering the ink.
  void record(std::string_view text, const Affine& t, PangoLayout* l, const Color& c, double size,
              Weight weight) const {
    PangoRectangle ink;
    pango_layout_get_extents(l, &ink, nullptr);
    const double x0 = from_pango(ink.x), y0 = from_pango(ink.y);
    const double x1 = x0 + from_pango(ink.width), y1 = y0 + from_pango(ink.height);
    // Starts inverted so the first mapped corner sets all four bounds.
    Rect box{1e300, 1e300, -1e300, -1e300};
    for (Point p : {Point{x0, y0}, Point{x1, y0}, Point{x0, y1}, Point{x1, y1}}) {
      const Point q = t.apply(p);
      box = {std::min(box.x0, q.x), std::min(box.y0, q.y), std::max(box.x1, q.x),
             std::max(box.y1, q.y)};
    }
    log->push_back({std::string(text), c, size * scale, weight, box});
  }

  // Shaped layouts of recently used plain texts (names, labels, times, message bodies), so a
  // text painted every frame is shaped once. Bounded by entries and by the text bytes held;
  // the least recently used layout goes first.
  static constexpr std::size_t kCacheEntries = 2048;
  static constexpr std::size_t kCacheTextBytes = 512 * 1024;
  static constexpr std::size_t kCacheMaxText = 4096;  // longer texts are shaped every time
  // An entry owns its layout, keeps an iterator to its key in `lru` so a hit can move it in
  // constant time, and keeps its byte count to subtract on eviction.
  struct Cached {
    LayoutPtr layout;
    std::list<std::string>::iterator lru;
    std::size_t text_bytes;
  };
  // Holds copies of the map's keys; inserts and evictions touch both containers together, so they
  // hold the same keys.
  mutable std::list<std::string> lru;  // most recent first
  mutable std::unordered_map<std::string, Cached> cache;
  mutable std::size_t cache_bytes = 0;
  // Only read by cache_stats.
  mutable std::uint64_t cache_hits = 0, cache_misses = 0;

  // `rich`: the text is a rich key (runs and their colours) rather than plain text.
  static std::string cache_key(std::string_view text, const TextStyle& st, float scale,
                               bool rich = false) {
    // Every style field that changes the layout is packed here; the struct's raw bytes form the
    // start of the key.
    struct Bits {
      double size, wrap, ellipsize, line_height;
      float scale;
      std::uint8_t weight, italic, align, has_wrap, has_ellipsize, rich;
    } b{};
    b.size = st.size;
    b.wrap = st.wrap_width.value_or(0);
    b.ellipsize = st.ellipsize_width.value_or(0);
    b.line_height = st.line_height_factor;
    b.scale = scale;
    b.weight = static_cast<std::uint8_t>(st.weight);
    b.italic = st.italic;
    b.align = static_cast<std::uint8_t>(st.align);
    // Needed because value_or(0) makes "no wrap" and "wrap at 0" equal in `wrap`; the same holds
    // for ellipsize below.
    b.has_wrap = st.wrap_width.has_value();
    b.has_ellipsize = st.ellipsize_width.has_value();
    b.rich = rich;
    // The key is the style bytes followed by the text, so two keys match only when style, scale
    // and text all match; `rich` keeps a rich key apart from a plain text that happens to have the
    // same bytes.
    std::string key(sizeof b, '\0');
    std::memcpy(key.data(), &b, sizeof b);
    key.append(text);
    return key;
  }

  // A layout owned by the cache (or by `scratch` when the text is too long to keep); valid until
  // the next call.
  PangoLayout* shaped(std::string_view text, const TextStyle& st, LayoutPtr& scratch) const {
    // Texts over kCacheMaxText are shaped into the caller's scratch each time, so they neither use
    // the byte budget nor push out many small entries.
    if (text.size() > kCacheMaxText) {
      scratch = layout(text, st);
      return scratch.get();
    }
    return cached(cache_key(text, st, scale), text.size(), [&] { return layout(text, st); });
  }

  // The cached layout under `key`, made by `make` when missing; `text_bytes` counts against the
  // cache's byte bound.
  template <typename Make>
  PangoLayout* cached(std::string key, std::size_t text_bytes, Make&& make) const {
    // On a hit, splice moves the key to the front of `lru` without invalidating iterators, so
    // Cached::lru stays correct.
    if (auto it = cache.find(key); it != cache.end()) {
      ++cache_hits;
      lru.splice(lru.begin(), lru, it->second.lru);
      return it->second.layout.get();
    }
    ++cache_misses;
    LayoutPtr l = make();
    PangoLayout* raw = l.get();
    // The new key goes to the front before eviction, so the entry just made is the last candidate.
    lru.push_front(key);
    cache_bytes += text_bytes;
    cache.emplace(std::move(key), Cached{std::move(l), lru.begin(), text_bytes});
    // Evicts from the back until both bounds hold; `size() > 1` keeps the new entry, so `raw` is
    // still valid when returned. At 2048 entries, a miss inserts the 2049th and evicts only the
    // oldest, unless the byte bound also needs more.
    while (cache.size() > 1 && (cache.size() > kCacheEntries || cache_bytes > kCacheTextBytes)) {
      auto victim = cache.find(lru.back());
      cache_bytes -= victim->second.text_bytes;
      cache.erase(victim);
      lru.pop_back();
    }
    return raw;
  }

  // The context keeps its own reference to the font map, so the local reference can be dropped at
  // once.
  Impl() {
    PangoFontMap* map = pango_cairo_font_map_new();
    context = pango_font_map_create_context(map);
    g_object_unref(map);
    // Fixed options so a measurement does not depend on where the text is drawn.
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_SLIGHT);
    // Hint metrics off, together with unrounded glyph positions below, keeps advances fractional
    // rather than snapped to whole pixels, so measured widths do not depend on the drawing
    // transform.
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, opts);
    cairo_font_options_destroy(opts);
    pango_context_set_round_glyph_positions(context, FALSE);
  }
  ~Impl() { g_object_unref(context); }

  // The layout of rich runs, cached like plain texts.
  PangoLayout* rich(std::span<const RichRun> runs, double size, std::optional<double> wrap_width,
                    const Color& emphasis, LayoutPtr& scratch) const;

  // Size falls back to 14 when not finite, is multiplied by the scale and floored at 0.5 px; size
  // 12 at scale 1.5 gives an absolute 18 px.
  LayoutPtr layout(std::string_view text, const TextStyle& st) const {
    LayoutPtr l(pango_layout_new(context));
    std::string t = valid_utf8(text);
    pango_layout_set_text(l.get(), t.data(), static_cast<int>(t.size()));
    PangoFontDescription* fd = pango_font_description_from_string(kFamilies);
    double px = std::max(0.5, (std::isfinite(st.size) ? st.size : 14) * scale);
    pango_font_description_set_absolute_size(fd, px * PANGO_SCALE);
    pango_font_description_set_weight(fd, pango_weight(st.weight));
    if (st.italic) pango_font_description_set_style(fd, PANGO_STYLE_ITALIC);
    pango_layout_set_font_description(l.get(), fd);
    pango_font_description_free(fd);
    // Ellipsizing wins when both widths are set; a negative width is clamped to 0, and
    // single-paragraph mode keeps newlines from starting new lines.
    if (st.ellipsize_width) {
      pango_layout_set_width(l.get(), to_pango(std::max(0.0, *st.ellipsize_width)));
      pango_layout_set_ellipsize(l.get(), PANGO_ELLIPSIZE_END);
      pango_layout_set_single_paragraph_mode(l.get(), TRUE);
    } else if (st.wrap_width && std::isfinite(*st.wrap_width)) {
      pango_layout_set_width(l.get(), to_pango(std::max(1.0, *st.wrap_width)));
      pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(l.get(), st.align == Align::Center ? PANGO_ALIGN_CENTER
                                        : st.align == Align::End  ? PANGO_ALIGN_RIGHT
                                                                  : PANGO_ALIGN_LEFT);
    // Line spacing is set only for positive factors other than 1; zero, negative and NaN factors
    // keep the font's own spacing.
    if (st.line_height_factor != 1.0 && st.line_height_factor > 0)
      pango_layout_set_line_spacing(l.get(), static_cast<float>(st.line_height_factor));
    return l;
  }

  // Returns the logical extents (the box the text advances over, including line spacing), not the
  // ink box that `record` logs.
  static TextSize size_of(PangoLayout* l) {
    PangoRectangle logical;
    pango_layout_get_extents(l, nullptr, &logical);
    return {from_pango(logical.width), from_pango(logical.height)};
  }

  // Moves to the origin of `t` so the layout's top-left lands there, then clears the path so the
  // current point left by move_to does not carry into later scene drawing.
  static void show(paint::Scene& scene, const Affine& t, PangoLayout* l, const Color& c) {
    cairo_t* cr = paint::detail::SceneAccess::cr(scene);
    paint::detail::set_transform(cr, t);
    cairo_move_to(cr, 0, 0);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    pango_cairo_show_layout(cr, l);
    cairo_new_path(cr);
  }
};

TextRenderer::TextRenderer() : impl_(std::make_unique<Impl>()) {}
TextRenderer::~TextRenderer() = default;
TextRenderer::TextRenderer(TextRenderer&&) noexcept = default;
TextRenderer& TextRenderer::operator=(TextRenderer&&) noexcept = default;

void TextRenderer::set_text_scale(float scale) {
  // Non-finite, zero or negative scales fall back to 1.
  impl_->scale = (std::isfinite(scale) && scale > 0) ? scale : 1.0f;
}
float TextRenderer::text_scale() const {
  return impl_->scale;
}

TextSize TextRenderer::measure(std::string_view text, const TextStyle& style) const {
  // An empty text returns a zero size without shaping.
  if (text.empty()) return {};
  LayoutPtr scratch;
  return Impl::size_of(impl_->shaped(text, style, scratch));
}

TextSize TextRenderer::measure_weighted(std::string_view text, double size, Weight weight,
                                        std::optional<double> wrap_width) const {
  TextStyle st;
  st.size = size;
  st.weight = weight;
  st.wrap_width = wrap_width;
  return measure(text, st);
}

TextSize TextRenderer::measure_up_to(std::string_view text, const TextStyle& style,
                                     double max_height) const {
  // Texts of at most kCacheMaxText bytes, or unwrapped ones, are measured whole.
  if (text.size() <= Impl::kCacheMaxText || !style.wrap_width) return measure(text, style);
  // A prefix wraps into the same lines as the whole text but its last, so it is never taller;
  // prefixes of these sizes stay in the cache while the text grows behind them.
  for (std::size_t n = 1024; n < text.size(); n *= 2) {
    std::size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const TextSize prefix = measure(text.substr(0, cut), style);
    if (prefix.height >= max_height) return prefix;
  }
  return measure(text, style);
}

std::shared_ptr<const TextRenderer::Shaped> TextRenderer::shape(std::string_view text,
                                                                const TextStyle& style) const {
  // release() hands the layout's reference to Shaped, whose destructor unrefs it; the layout is
  // not cached.
  return std::make_shared<const Shaped>(impl_->layout(text, style).release());
}

double TextRenderer::baseline(std::string_view text, const TextStyle& style) const {
  // An empty text is shaped as "Ag" so it still gets the baseline of a line in this style.
  auto l = impl_->layout(text.empty() ? std::string_view("Ag") : text, style);
  return from_pango(pango_layout_get_baseline(l.get()));
}

int TextRenderer::line_count(std::string_view text, const TextStyle& style) const {
  auto l = impl_->layout(text, style);
  return pango_layout_get_line_count(l.get());
}

TextSize TextRenderer::draw(paint::Scene& scene, const Affine& t, std::string_view text,
                            const Color& color, const TextStyle& style) const {
  if (text.empty()) return {};
  LayoutPtr scratch;
  PangoLayout* l = impl_->shaped(text, style, scratch);
  // Logging happens before showing, so texts are logged even when draw_texts is false, and the
  // logical size is returned either way.
  if (impl_->log) impl_->record(text, t, l, color, style.size, style.weight);
  if (impl_->draw_texts) Impl::show(scene, t, l, color);
  return Impl::size_of(l);
}

TextSize TextRenderer::draw_text_weighted(paint::Scene& scene, const Affine& t,
                                          std::string_view text, const Color& color, Weight weight,
                                          std::optional<double> wrap_width, double size) const {
  TextStyle st;
  st.size = size;
  st.weight = weight;
  st.wrap_width = wrap_width;
  return draw(scene, t, text, color, st);
}

// Offsets refer to the repaired text, which differs from the input only when the input was not
// valid UTF-8.
std::vector<std::size_t> TextRenderer::cursor_positions(std::string_view text) const {
  std::string t = valid_utf8(text);
  std::vector<std::size_t> out{0};
  if (t.empty()) return out;
  int n_chars = static_cast<int>(g_utf8_strlen(t.data(), static_cast<gssize>(t.size())));
  // Pango fills one attribute per character plus one for the end of the text.
  std::vector<PangoLogAttr> attrs(n_chars + 1);
  pango_get_log_attrs(t.data(), static_cast<int>(t.size()), -1, pango_language_get_default(),
                      attrs.data(), n_chars + 1);
  const char* p = t.data();
  // After `i` steps `p` sits after character i-1, the boundary that attrs[i] describes; for "e"
  // followed by a combining accent (3 bytes), attrs[1] is no cursor position and the result is {0,
  // 3}.
  for (int i = 1; i <= n_chars; ++i) {
    p = g_utf8_next_char(p);
    if (attrs[i].is_cursor_position) out.push_back(static_cast<std::size_t>(p - t.data()));
  }
  // The end offset is always included, even if Pango does not mark it.
  if (out.back() != t.size()) out.push_back(t.size());
  return out;
}

std::string TextRenderer::ellipsize(std::string_view text, const TextStyle& style,
                                    double width) const {
  if (!(width > 0)) return {};
  TextStyle one = style;
  one.wrap_width.reset();
  one.ellipsize_width.reset();
  // Measured without wrap or ellipsize so the width is that of one line.
  if (measure(text, one).width <= width) return std::string(text);
  std::string t = valid_utf8(text);
  auto stops = cursor_positions(t);
  // Binary search over cluster boundaries for the longest prefix + "…" that fits.
  std::size_t lo = 0, hi = stops.size() - 1;
  while (lo < hi) {
    // Rounding up makes `mid` exceed `lo`, so each step shrinks the range. For "hello" (stops
    // 0..5), if "hel…" fits and "hell…" does not, mid 3 sets lo to 3, mid 4 sets hi to 3, and the
    // result is "hel…".
    std::size_t mid = (lo + hi + 1) / 2;
    std::string cand = t.substr(0, stops[mid]) + "…";
    if (measure(cand, one).width <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  return t.substr(0, stops[lo]) + "…";
}

CaretPos TextRenderer::caret_at(std::string_view text, const TextStyle& style,
                                std::size_t byte_index) const {
  std::string t = valid_utf8(text);
  auto stops = cursor_positions(t);
  // upper_bound and a step back give the largest stop not above the index; with stops {0, 3, 4},
  // byte 2 moves back to 0.
  auto it = std::upper_bound(stops.begin(), stops.end(), std::min(byte_index, t.size()));
  std::size_t idx = *(it - 1);
  auto l = impl_->layout(t, style);
  PangoRectangle strong;
  // Only the strong cursor is used.
  pango_layout_get_cursor_pos(l.get(), static_cast<int>(idx), &strong, nullptr);
  return {from_pango(strong.x), from_pango(strong.y), from_pango(strong.height)};
}

std::size_t TextRenderer::index_at(std::string_view text, const TextStyle& style, Point p) const {
  std::string t = valid_utf8(text);
  if (t.empty()) return 0;
  auto l = impl_->layout(t, style);
  int index = 0, trailing = 0;
  // Pango returns the start of the character under the point plus a count of characters when the
  // point is past its middle.
  pango_layout_xy_to_index(l.get(), to_pango(p.x), to_pango(p.y), &index, &trailing);
  const char* s = t.data() + index;
  // Advances by that count without passing the end, so a point on the right half of "b" in "ab"
  // gives byte 2.
  for (int i = 0; i < trailing && s < t.data() + t.size(); ++i) s = g_utf8_next_char(s);
  std::size_t byte = static_cast<std::size_t>(s - t.data());
  auto stops = cursor_positions(t);
  // Rounds up to the next caret stop, falling back to the text size.
  auto it = std::lower_bound(stops.begin(), stops.end(), byte);
  return it == stops.end() ? t.size() : *it;
}

namespace {
// Builds one layout text from the runs with attributes for emphasis and colours.
std::pair<std::string, PangoAttrList*> rich_attrs(std::span<const RichRun> runs,
                                                  const Color& emphasis) {
  // Concatenates the repaired runs and puts each run's attributes on its byte range; empty runs
  // get none. The caller owns the returned list.
  std::string all;
  PangoAttrList* list = pango_attr_list_new();
  for (const auto& r : runs) {
    std::string t = valid_utf8(r.text);
    auto start = static_cast<guint>(all.size());
    all += t;
    auto end = static_cast<guint>(all.size());
    if (start == end) continue;
    auto add = [&](PangoAttribute* a) {
      a->start_index = start;
      a->end_index = end;
      pango_attr_list_insert(list, a);
    };
    if (r.emphasis) {
      add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
      // A run's own colour wins over the emphasis colour; the emphasis run is still bold.
      if (!r.color) {
        Rgb8 e = emphasis.to_rgb8();
        // Multiplying by 257 maps 0–255 onto Pango's 0–65535, since 255 × 257 = 65535.
        add(pango_attr_foreground_new(e.r * 257, e.g * 257, e.b * 257));
      }
    }
    if (r.color)
      add(pango_attr_foreground_new(r.color->r * 257, r.color->g * 257, r.color->b * 257));
    if (r.background)
      add(pango_attr_background_new(r.background->r * 257, r.background->g * 257,
                                    r.background->b * 257));
  }
  return {all, list};
}
}  // namespace

namespace {
// The cache key of rich runs: each run's length, flags and colours, then the texts.
std::string rich_key(std::span<const RichRun> runs, const Color& emphasis, std::size_t& bytes) {
  // Emphasis colour first, then per run its 4-byte length, a flag byte (1 emphasis, 2 colour, 4
  // background) and the colours present, then all texts; the lengths keep runs "ab"+"c" apart from
  // "a"+"bc".
  std::string key;
  const Rgb8 e = emphasis.to_rgb8();
  key.append({char(e.r), char(e.g), char(e.b)});
  bytes = 0;
  for (const auto& r : runs) {
    const auto n = std::uint32_t(r.text.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.push_back(char(r.emphasis | (r.color ? 2 : 0) | (r.background ? 4 : 0)));
    for (const auto& c : {r.color, r.background})
      if (c) key.append({char(c->r), char(c->g), char(c->b)});
    // `bytes` returns the total run text length, which counts against the cache's byte bound.
    bytes += r.text.size();
  }
  for (const auto& r : runs) key += r.text;
  return key;
}
}  // namespace

// Rich layouts use regular weight, no italic and start alignment; measure_rich passes Color{} as
// emphasis, so its entries differ from draw_rich's whenever the emphasis colour differs.
PangoLayout* TextRenderer::Impl::rich(std::span<const RichRun> runs, double size,
                                      std::optional<double> wrap_width, const Color& emphasis,
                                      LayoutPtr& scratch) const {
  TextStyle st;
  st.size = size;
  st.wrap_width = wrap_width;
  auto make = [&] {
    auto [text, attrs] = rich_attrs(runs, emphasis);
    auto l = layout(text, st);
    pango_layout_set_attributes(l.get(), attrs);
    pango_attr_list_unref(attrs);
    return l;
  };
  std::size_t bytes = 0;
  std::string key = rich_key(runs, emphasis, bytes);
  if (bytes > kCacheMaxText) {
    scratch = make();
    return scratch.get();
  }
  // The rich key goes through cache_key as the text, so size, wrap and scale are added to it and
  // `rich` is set.
  return cached(cache_key(key, st, scale, true), bytes, make);
}

TextSize TextRenderer::measure_rich(std::span<const RichRun> runs, double size,
                                    std::optional<double> wrap_width) const {
  LayoutPtr scratch;
  PangoLayout* l = impl_->rich(runs, size, wrap_width, Color{}, scratch);
  // Empty runs give a zero size, matching `measure` on empty text.
  return pango_layout_get_character_count(l) == 0 ? TextSize{} : Impl::size_of(l);
}

TextSize TextRenderer::draw_rich(paint::Scene& scene, const Affine& t,
                                 std::span<const RichRun> runs, double size,
                                 std::optional<double> wrap_width, const Color& default_color,
                                 const Color& emphasis_color) const {
  LayoutPtr scratch;
  PangoLayout* l = impl_->rich(runs, size, wrap_width, emphasis_color, scratch);
  if (pango_layout_get_character_count(l) == 0) return {};
  if (impl_->log) {
    std::string text;
    for (const auto& run : runs) text += run.text;
    // The log gets the raw run texts joined, the default colour and Regular weight, whatever the
    // runs' own emphasis and colours.
    impl_->record(text, t, l, default_color, size, Weight::Regular);
  }
  if (impl_->draw_texts) Impl::show(scene, t, l, default_color);
  return Impl::size_of(l);
}

void TextRenderer::set_draw_log(std::vector<DrawnText>* log, bool draw_texts) {
  impl_->log = log;
  impl_->draw_texts = draw_texts;
}

TextRenderer::CacheStats TextRenderer::cache_stats() const {
  return {impl_->cache.size(), impl_->cache_bytes, impl_->cache_hits, impl_->cache_misses};
}

namespace {

// A logged text's box cut to the painter's clip, in the scene's coordinates: what can show.
void clip_logged(std::vector<DrawnText>* log, std::size_t before, const paint::Painter& p) {
  // Acts only when this draw appended an entry; the clip bounds are mapped through the painter's
  // transform into scene coordinates, and their bounding box is intersected with the logged box.
  if (!log || log->size() == before) return;
  const Rect c = p.clip_bounds();
  Rect bound{1e300, 1e300, -1e300, -1e300};
  for (Point corner : {Point{c.x0, c.y0}, Point{c.x1, c.y0}, Point{c.x0, c.y1}, Point{c.x1, c.y1}}) {
    const Point q = p.transform().apply(corner);
    bound = {std::min(bound.x0, q.x), std::min(bound.y0, q.y), std::max(bound.x1, q.x),
             std::max(bound.y1, q.y)};
  }
  Rect& box = log->back().box;
  // A text entirely outside the clip ends up with an inverted box (x0 > x1 or y0 > y1).
  box = {std::max(box.x0, bound.x0), std::max(box.y0, bound.y0), std::min(box.x1, bound.x1),
         std::min(box.y1, bound.y1)};
}

}  // namespace

TextSize TextRenderer::draw(paint::Painter& p, Point at, std::string_view text, const Color& color,
                            const TextStyle& style) const {
  // Remembers the log's length so clip_logged can tell whether this call appended an entry.
  const std::size_t logged = impl_->log ? impl_->log->size() : 0;
  auto size = draw(p.scene(), p.transform().pre_translate(at.x, at.y), text, color, style);
  clip_logged(impl_->log, logged, p);
  return size;
}

TextSize TextRenderer::draw_text_weighted(paint::Painter& p, Point at, std::string_view text,
                                          const Color& color, Weight weight,
                                          std::optional<double> wrap_width, double size) const {
  const std::size_t logged = impl_->log ? impl_->log->size() : 0;
  auto drawn = draw_text_weighted(p.scene(), p.transform().pre_translate(at.x, at.y), text, color,
                                  weight, wrap_width, size);
  clip_logged(impl_->log, logged, p);
  return drawn;
}

TextSize TextRenderer::draw_rich(paint::Painter& p, Point at, std::span<const RichRun> runs,
                                 double size, std::optional<double> wrap_width,
                                 const Color& default_color, const Color& emphasis_color) const {
  const std::size_t logged = impl_->log ? impl_->log->size() : 0;
  auto drawn = draw_rich(p.scene(), p.transform().pre_translate(at.x, at.y), runs, size,
                         wrap_width, default_color, emphasis_color);
  clip_logged(impl_->log, logged, p);
  return drawn;
}

void TextRenderer::draw_shaped(paint::Painter& p, Point at, const Shaped& shaped,
                               std::string_view text, const Color& color, const TextStyle& style,
                               const Rect& clip) const {
  // The clip is set before clip_logged reads clip_bounds, so the logged box is cut to the narrowed
  // clip; `saved` restores the painter when the method returns.
  paint::Painter::Saved saved(p);
  p.clip(clip);
  const std::size_t logged = impl_->log ? impl_->log->size() : 0;
  const Affine t = p.transform().pre_translate(at.x, at.y);
  // `style` only sets the logged size and weight; the drawn appearance is whatever the kept layout
  // was shaped with.
  if (impl_->log) impl_->record(text, t, shaped.layout, color, style.size, style.weight);
  if (impl_->draw_texts) Impl::show(p.scene(), t, shaped.layout, color);
  clip_logged(impl_->log, logged, p);
}

std::vector<std::string> TextRenderer::font_families(std::string_view text) const {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Uses an uncached layout in the default style.
  auto l = impl_->layout(text, TextStyle{});
  PangoLayoutIter* it = pango_layout_get_iter(l.get());
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    // Line ends yield a null run; `continue` in a do-while still evaluates the condition, so
    // iteration goes on.
    if (!run) continue;
    PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
    out.emplace_back(pango_font_description_get_family(d));
    pango_font_description_free(d);
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return out;
}

}  // namespace vesk_ui::text_render

namespace vesk_ui::text_metrics {
// Returns 0 for a non-finite or non-positive size, treats a bad scale as 1; 14 px at scale 2 gives
// 14 × 1.1640625 × 2 = 32.59375.
double line_height_px(double size_px, double scale) {
  // DejaVu Sans: ascent + descent = 1.164 em; measured once per size on a shared renderer would
  // cost a layout per call, and the ratio is a property of the named font.
  if (!std::isfinite(size_px) || size_px <= 0) return 0;
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  return size_px * 1.1640625 * scale;
}
}  // namespace vesk_ui::text_metrics
