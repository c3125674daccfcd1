// Text: measuring, wrapping, ellipsizing, carets and colour emoji, through the Pango renderer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/text/long_text.hpp"
#include "vesk_ui/text/text_render.hpp"

namespace {

using vesk_ui::Affine;
using vesk_ui::Color;
using vesk_ui::text_render::TextRenderer;
using vesk_ui::text_render::TextStyle;

class UiText : public ::testing::Test {
 protected:
  TextRenderer tr;
  TextStyle at(double size, int weight = 0) {
    TextStyle s;
    s.size = size;
    s.weight = static_cast<vesk_ui::text_render::Weight>(weight);
    return s;
  }
};

TEST_F(UiText, MeasuresGrowWithTextSizeAndWeight) {
  auto a = tr.measure("Hello", at(14));
  auto b = tr.measure("Hello world", at(14));
  auto c = tr.measure("Hello", at(28));
  auto bold = tr.measure("Hello world", at(14, 3));
  EXPECT_GT(a.width, 20);
  EXPECT_GT(b.width, a.width);
  EXPECT_NEAR(c.width, 2 * a.width, 2);
  EXPECT_GT(bold.width, b.width);
  EXPECT_EQ(tr.measure("", at(14)), (vesk_ui::text_render::TextSize{}));
}

TEST_F(UiText, TextScaleMultipliesSizes) {
  auto a = tr.measure("Scale", at(14));
  tr.set_text_scale(2.0f);
  auto b = tr.measure("Scale", at(14));
  EXPECT_NEAR(b.width, 2 * a.width, 2);
  tr.set_text_scale(-1);  // nonsense falls back to 1
  EXPECT_NEAR(tr.measure("Scale", at(14)).width, a.width, 0.01);
}

TEST_F(UiText, WrappingAddsLinesWithinTheWidth) {
  TextStyle s = at(15);
  std::string text = "The quick brown fox jumps over the lazy dog again and again";
  auto one = tr.measure(text, s);
  s.wrap_width = 120;
  auto wrapped = tr.measure(text, s);
  EXPECT_LE(wrapped.width, 120.5);
  EXPECT_GT(wrapped.height, 2.5 * one.height);
  EXPECT_GE(tr.line_count(text, s), 3);
  // Explicit line breaks count without wrapping.
  EXPECT_EQ(tr.line_count("a\nb\nc", at(15)), 3);
}

TEST_F(UiText, LineHeightMatchesTheMeasuredFont) {
  for (double size : {11.0, 12.0, 15.0, 20.0}) {
    double measured = tr.measure("Ag", at(size)).height;
    EXPECT_NEAR(vesk_ui::text_metrics::line_height_px(size), measured, 1.0) << size;
    EXPECT_NEAR(vesk_ui::text_metrics::line_height_px(size, 2.0),
                2 * vesk_ui::text_metrics::line_height_px(size), 1e-9);
  }
}

TEST_F(UiText, EllipsizeKeepsTheLongestFittingPrefix) {
  TextStyle s = at(14);
  double hello_dots = tr.measure("Hello…", s).width;
  double hello_space_dots = tr.measure("Hello …", s).width;
  ASSERT_LT(hello_dots, hello_space_dots);
  double w = (hello_dots + hello_space_dots) / 2;
  EXPECT_EQ(tr.ellipsize("Hello world", s, w), "Hello…");
  EXPECT_EQ(tr.ellipsize("Hello world", s, 0), "");
  EXPECT_EQ(tr.ellipsize("Hello world", s, 1000), "Hello world");
  EXPECT_EQ(tr.ellipsize("Hello world", s, 1), "…");
  // Never splits an emoji sequence.
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string cut =
      tr.ellipsize(family + family + family, s, tr.measure(family + "…", s).width + 1);
  EXPECT_EQ(cut, family + "…");
}

TEST_F(UiText, CursorPositionsFollowGraphemeClusters) {
  // "a", a ZWJ family (one cluster), "é" as e + combining accent (one cluster), "b".
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string text = "a" + family + "e\xCC\x81" + "b";
  auto stops = tr.cursor_positions(text);
  std::vector<std::size_t> want{0, 1, 1 + family.size(), 1 + family.size() + 3, text.size()};
  EXPECT_EQ(stops, want);
}

TEST_F(UiText, CaretsAndHitTestingAgree) {
  TextStyle s = at(15);
  std::string text = "caret here";
  double prev = -1;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    auto c = tr.caret_at(text, s, i);
    EXPECT_GT(c.x, prev);
    EXPECT_GT(c.height, 10);
    prev = c.x;
    // Clicking just right of a caret position lands on it.
    EXPECT_EQ(tr.index_at(text, s, {c.x + 0.5, c.height / 2}), i) << i;
  }
  // A byte index inside a multi-byte character moves back to its start.
  auto mid = tr.caret_at("é!", s, 1);
  EXPECT_DOUBLE_EQ(mid.x, tr.caret_at("é!", s, 0).x);
  // Beyond the end clamps to the end; far right hits the end.
  EXPECT_DOUBLE_EQ(tr.caret_at(text, s, 999).x, tr.caret_at(text, s, text.size()).x);
  EXPECT_EQ(tr.index_at(text, s, {10000, 5}), text.size());
  EXPECT_EQ(tr.index_at(text, s, {-50, 5}), 0u);
}

TEST_F(UiText, NamedFontsForTextAndEmoji) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tr.font_families("# general"), (V{"DejaVu Sans"}));
  EXPECT_EQ(tr.font_families("x \xF0\x9F\x98\x80 y"),
            (V{"DejaVu Sans", "Noto Color Emoji", "DejaVu Sans"}));
  // The space between two flags stays in the text font (no wide emoji-font space).
  EXPECT_EQ(tr.font_families("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"),
            (V{"Noto Color Emoji", "DejaVu Sans", "Noto Color Emoji"}));
}

TEST_F(UiText, InvalidUtf8IsReplacedNotDropped) {
  std::string bad =
      "ab\xFF\xFE"
      "cd";
  EXPECT_GT(tr.measure(bad, at(14)).width, tr.measure("abcd", at(14)).width);
}

bool is_colourful(const vesk_ui::offscreen::OffscreenRenderer::Rgba& p) {
  int mx = std::max({p.r, p.g, p.b}), mn = std::min({p.r, p.g, p.b});
  return mx - mn > 80;
}

TEST_F(UiText, TextPaintsInItsColourAndEmojiInTheirOwn) {
  vesk_ui::paint::Scene scene(200, 60);
  tr.draw(scene, Affine::translate(4, 4), "IIII", Color::rgba8(255, 255, 255), at(24));
  tr.draw(scene, Affine::translate(100, 4), "\xF0\x9F\x98\x80", Color::rgba8(255, 255, 255),
          at(32));
  vesk_ui::offscreen::OffscreenRenderer r(200, 60);
  ASSERT_TRUE(r.render_resilient(scene, Color::rgba8(0, 0, 0)).has_value());
  int white = 0, colour_left = 0, colour_right = 0;
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      auto p = r.pixel(x, y);
      if (x < 90 && p.r > 200 && p.g > 200 && p.b > 200) ++white;
      if (is_colourful(p)) (x < 90 ? colour_left : colour_right)++;
    }
  EXPECT_GT(white, 30);
  EXPECT_EQ(colour_left, 0);     // white text is grey-scale antialiased
  EXPECT_GT(colour_right, 200);  // the emoji is a colour glyph, not a monochrome outline
}

TEST_F(UiText, RichRunsColourTheirOwnRanges) {
  std::vector<vesk_ui::text_render::RichRun> runs{
      {"plain ", false, std::nullopt, std::nullopt},
      {"RED", true, vesk_ui::Rgb8{255, 0, 0}, std::nullopt},
  };
  auto size = tr.measure_rich(runs, 20, std::nullopt);
  EXPECT_GT(size.width, tr.measure("plain RED", at(20)).width);  // emphasis is bold
  vesk_ui::paint::Scene scene(300, 40);
  tr.draw_rich(scene, Affine::identity(), runs, 20, std::nullopt, Color::rgba8(255, 255, 255),
               Color::rgba8(0, 255, 0));
  vesk_ui::offscreen::OffscreenRenderer r(300, 40);
  ASSERT_TRUE(r.render_resilient(scene, Color::rgba8(0, 0, 0)).has_value());
  double plain_w = tr.measure("plain ", at(20)).width;
  int red = 0, red_in_plain = 0;
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 300; ++x) {
      auto p = r.pixel(x, y);
      if (p.r > 200 && p.g < 60 && p.b < 60) (x < plain_w - 2 ? red_in_plain : red)++;
    }
  EXPECT_GT(red, 30);
  EXPECT_EQ(red_in_plain, 0);
}

}  // namespace

TEST_F(UiText, ShapedLayoutsAreReusedAndTheCacheStaysBounded) {
  TextRenderer r;
  auto first = r.measure("Priya Raman", at(14.5, 2));
  auto again = r.measure("Priya Raman", at(14.5, 2));
  EXPECT_EQ(first, again);
  EXPECT_EQ(r.cache_stats().hits, 1u);
  // Another weight or wrap width is another layout, not a stale size.
  EXPECT_NE(r.measure("Priya Raman", at(14.5, 0)).width, first.width);
  auto wrapped = at(15);
  wrapped.wrap_width = 40;
  EXPECT_GT(r.measure("Priya Raman wraps", wrapped).height,
            r.measure("Priya Raman wraps", at(15)).height);
  for (int i = 0; i < 3000; ++i) r.measure("label " + std::to_string(i), at(12));
  auto stats = r.cache_stats();
  EXPECT_LE(stats.entries, 2048u);
  EXPECT_LE(stats.text_bytes, 512u * 1024u);
  // A text scale change shapes again instead of reusing sizes of the old scale.
  r.set_text_scale(2);
  EXPECT_NEAR(r.measure("Priya Raman", at(14.5, 2)).width, 2 * first.width, 2.0);
}

namespace {

using vesk_ui::text_render::LongTextLayout;

// An editor's long text kept in blocks: after each edit (typing at the end or inside a long
// paragraph, deleting, a paste, a line feed taken out or put in) its carets stand where a layout
// made afresh puts them and where one shaping of the whole text does, and a key at the end of
// the text shapes a line or two again, not the text.
TEST_F(UiText, ALongTextLayoutFollowsEditsAsAFreshLayoutWould) {
  TextStyle st = at(15);
  st.wrap_width = 300;
  const char* words[] = {"composer ", "keeps ", "every ", "character ", "typed ", "quickly, ",
                         "wrapped ", "at ", "word ", "ends; "};
  std::string text;
  for (int i = 0; text.size() < 6000; ++i) {
    text += words[i % 10];
    if (i % 97 == 96) text += "\n";
  }
  LongTextLayout kept;
  kept.update(tr, text, st);
  auto agrees_with_fresh = [&](const std::string& t) {
    LongTextLayout fresh;
    fresh.update(tr, t, st);
    EXPECT_NEAR(kept.height(), fresh.height(), 0.01);
    for (std::size_t i = 0; i <= t.size(); i += 13) {
      const auto a = kept.caret_at(i), b = fresh.caret_at(i);
      ASSERT_NEAR(a.x, b.x, 0.01) << "at " << i;
      ASSERT_NEAR(a.y, b.y, 0.01) << "at " << i;
      ASSERT_EQ(kept.index_at({a.x + 0.1, a.y + a.height / 2}),
                fresh.index_at({b.x + 0.1, b.y + b.height / 2}));
    }
  };
  struct Edit {
    const char* name;
    std::function<void(std::string&)> apply;
  } edits[] = {
      {"a key at the end", [](std::string& t) { t += "x"; }},
      {"a word inside a long paragraph",
       [](std::string& t) { t.insert(t.size() / 3, "inserted "); }},
      {"a letter deleted", [](std::string& t) { t.erase(t.size() / 2, 1); }},
      {"a line feed taken out", [](std::string& t) { t.erase(t.find('\n'), 1); }},
      {"a line feed put in", [](std::string& t) { t.insert(2 * t.size() / 3, "\n"); }},
      {"3,000 bytes pasted", [&](std::string& t) { t.insert(1000, text.substr(0, 3000)); }},
      {"the last paragraph emptied", [](std::string& t) { t.erase(t.rfind('\n') + 1); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    e.apply(text);
    kept.update(tr, text, st);
    agrees_with_fresh(text);
  }
  // Against one shaping of the whole text (a shorter one: that shaping is slow).
  const std::string head = text.substr(0, 2500);
  kept.update(tr, head, st);
  for (std::size_t i = 0; i <= head.size(); i += 61) {
    const auto whole = tr.caret_at(head, st, i), blocks = kept.caret_at(i);
    EXPECT_NEAR(blocks.x, whole.x, 0.01) << "at " << i;
    EXPECT_NEAR(blocks.y, whole.y, 0.01) << "at " << i;
  }
  EXPECT_NEAR(kept.height(), tr.measure(head, st).height, 0.01);

  kept.update(tr, text, st);
  kept.update(tr, text + "y", st);
  EXPECT_LT(kept.shaped_bytes(), 200u) << "a key at the end shaped more than its lines";
  EXPECT_GT(kept.block_count(), text.size() / (2 * LongTextLayout::kBlockBytes));
}

}  // namespace
