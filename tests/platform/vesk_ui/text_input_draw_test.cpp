// How the text editor paints: a placeholder or a single-line text longer than the editor keeps to
// one line, and the caret of a single-line editor stays in view at its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text_input/text_input.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace vesk_ui::widget {
namespace {

using text_input::TextInput;
using Rgba = offscreen::OffscreenRenderer::Rgba;

constexpr double kW = 200, kH = 80;

struct Drawn {
  theme::Theme theme = theme::Theme::dark();
  text_render::TextRenderer text;
  offscreen::OffscreenRenderer out{std::uint32_t(kW), std::uint32_t(kH)};

  void draw(const TextInput& in, const Rect& rect, bool focused) {
    paint::Scene scene(kW, kH);
    {
      paint::Painter painter(scene);
      in.draw(painter, theme, text, rect, focused);
    }
    ASSERT_TRUE(out.render_resilient(scene, theme.card));
  }
  // True when some pixel of `area` differs from the card colour the editor lies on.
  bool inked(const Rect& area) const {
    const Rgba bg = out.pixel(0, 0);
    for (double y = area.y0; y < area.y1; ++y)
      for (double x = area.x0; x < area.x1; ++x) {
        const Rgba p = out.pixel(std::uint32_t(x), std::uint32_t(y));
        if (std::abs(p.r - bg.r) + std::abs(p.g - bg.g) + std::abs(p.b - bg.b) > 6) return true;
      }
    return false;
  }
  double line_height() const { return text.measure_weighted("Ag", 15, text_render::Weight::Regular).height; }
};

const std::string kLong = "a text far longer than the editor it is typed into, word after word";

TEST(TextInputDrawing, LongTextsKeepToOneLineWhereTheEditorHasOne) {
  struct Case {
    const char* name;
    text_input::Options options;
    std::string text;
    std::string placeholder;
  } cases[] = {
      {"placeholder of a multi-line editor", text_input::kMultiline, "", kLong},
      {"text of a single-line editor", 0, kLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextInput in = TextInput::local(15, c.options);
    in.set_placeholder(c.placeholder);
    in.set_text(c.text);
    in.move_caret_to_end();
    Drawn d;
    // Tall enough for three lines, so a second line would show.
    const Rect rect{10, 10, 190, 70};
    d.draw(in, rect, false);
    const double first = rect.y0 + d.theme.gap;
    EXPECT_TRUE(d.inked({rect.x0, first, rect.x1, first + d.line_height()}));
    EXPECT_FALSE(d.inked({rect.x0, first + d.line_height() + 1, rect.x1, rect.y1}));
  }
}

TEST(TextInputDrawing, ASingleLineEditorShowsTheCaretAtTheEndOfALongText) {
  TextInput in = TextInput::local(15, 0);
  in.set_text(kLong);
  in.move_caret_to_end();
  Drawn d;
  const Rect rect{10, 10, 190, 40};
  d.draw(in, rect, true);
  // The caret stands at the right end of the text area, the text's end just before it.
  const double right = rect.x1 - text_input::kTextPadX;
  EXPECT_TRUE(d.inked({right - 3, rect.y0 + d.theme.gap + 2, right + 1, rect.y1 - 4}));
}

}  // namespace
}  // namespace vesk_ui::widget
