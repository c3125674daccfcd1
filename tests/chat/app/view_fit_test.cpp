// Texts that would not fit where they are drawn (long names, narrow windows) stay inside their
// boxes: each case draws the demo window offscreen and checks that a strip the text must not
// reach holds one colour only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "actions/builders.hpp"
#include "app/panes.hpp"
#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "app/views/views.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using vesk_ui::Rect;
using Rgba = vesk_ui::offscreen::OffscreenRenderer::Rgba;

const std::string kLongName =
    "a-very-long-channel-name-that-goes-on-and-on-forever-and-ever-and-then-some-more";

// The demo window in a scene, drawn into an offscreen frame and rendered once.
struct Shot {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  std::optional<vesk_ui::offscreen::OffscreenRenderer> out;

  explicit Shot(std::string_view scene) {
    apply_screenshot_scenario(app, scene);
    app.pinned_now = kSceneNow;
    app.sync(state);
  }
  const Channel* channel_named(std::string_view name) const {
    for (const Channel& c : app.channel_list)
      if (c.name == name) return &c;
    return nullptr;
  }
  void rename_channel(std::string_view id, std::string_view name) {
    app.dispatch(state, rename_channel_action(id, name));
    app.sync(state);
  }
  void rename_user(std::string_view id, std::string_view name) {
    doc_write_user(state.document(), id, name, "LN", 1, PresenceStatus::Online);
    app.refresh_from_document(state);
  }
  // Two frames (the first settles the panes), then the pixels of the second.
  void draw(double w, double h) {
    app.app_bounds_ = {0, 0, w, h};
    for (int i = 0; i < 2; ++i) {
      vesk_ui::paint::Scene scene(w, h);
      {
        vesk_ui::paint::Painter painter(scene);
        vesk_ui::widget::PaintCtx ctx{painter, theme, text};
        app.draw(ctx, state);
      }
      out.emplace(std::uint32_t(w), std::uint32_t(h));
      ASSERT_TRUE(out->render_resilient(scene, theme.window_background));
    }
  }
  Rgba pixel(double x, double y) const { return out->pixel(std::uint32_t(x), std::uint32_t(y)); }
  // The last region with `target` on (the header has its own button for some targets).
  std::optional<Rect> region(const UiTarget& target) const {
    for (auto it = app.hit_regions.rbegin(); it != app.hit_regions.rend(); ++it)
      if (it->target == target) return it->rect;
    return std::nullopt;
  }
};

// Every pixel of `area` has the colour of its first pixel (nothing drawn across it).
::testing::AssertionResult uniform(const Shot& s, const Rect& area) {
  const Rgba first = s.pixel(area.x0, area.y0);
  for (double y = area.y0; y < area.y1; ++y)
    for (double x = area.x0; x < area.x1; ++x) {
      const Rgba p = s.pixel(x, y);
      if (std::abs(p.r - first.r) + std::abs(p.g - first.g) + std::abs(p.b - first.b) > 6)
        return ::testing::AssertionFailure() << "ink at (" << x << ", " << y << ") in " << area.x0
                                             << "," << area.y0 << " - " << area.x1 << ","
                                             << area.y1;
    }
  return ::testing::AssertionSuccess();
}

TEST(ViewFit, EmptyChannelNoticeStaysOffTheListEdges) {
  // The notice under "#general" is wider than a phone-sized window; a long name is wider still.
  for (bool long_name : {false, true}) {
    SCOPED_TRACE(long_name);
    Shot s("starter");
    const Channel* general = s.channel_named("general");
    ASSERT_NE(general, nullptr);
    if (long_name) s.rename_channel(general->id, kLongName);
    s.draw(360, 640);
    const Rect list = panes_of(s.app, s.text).message_list;
    const double cy = list.y0 + std::min(list.height() / 2, 220.0);
    // The title (at cy + 46) and the notice (from cy + 76) keep 24 px off either edge.
    for (double x0 : {list.x0, list.x1 - 20})
      EXPECT_TRUE(uniform(s, {x0, cy + 40, x0 + 20, cy + 130}));
    // The notice still shows, wrapped below its first line.
    EXPECT_FALSE(uniform(s, {list.x0 + 24, cy + 94, list.x1 - 24, cy + 110}));
  }
}

TEST(ViewFit, LongChannelNameInTheComposerPlaceholderKeepsToOneLine) {
  Shot s("compact");
  s.app.dispatch(s.state, create_channel_action("ws_acme", "", "c_long", kLongName,
                                                ChannelKind::Text));
  s.app.sync(s.state);
  s.app.current_channel = "c_long";
  s.app.refresh_from_document(s.state);
  s.draw(600, 700);
  const Rect input = s.app.composer.layout_rect();
  ASSERT_GT(input.width(), 0);
  // One line of 15 px text from the editor's top padding; below it the editor stays empty.
  const double line = s.text.measure_weighted("Ag", 15, vesk_ui::text_render::Weight::Regular).height;
  const double below = input.y0 + s.theme.gap + line + 1;
  ASSERT_LT(below, input.y1);
  EXPECT_TRUE(uniform(s, {input.x0 + 2, below, input.x1 - 2, input.y1}));
  EXPECT_FALSE(uniform(s, {input.x0 + 2, input.y0 + s.theme.gap, input.x1 - 2, below}));
}

TEST(ViewFit, AttachmentCaptionEndsInsideAPreview) {
  Shot s("compact");
  const std::string name = "an-extremely-long-file-name-for-a-picture-that-would-run-on.png";
  struct Case {
    Attachment a;
  } cases[] = {
      {{attachment::Image{name, "vesk-demo://call-grid", 300, 900}}},  // tall: a narrow preview
      {{attachment::Video{name, "vesk-demo://call-grid", 0, 0, 1000}}},
  };
  for (const auto& c : cases) {
    vesk_ui::paint::Scene scene(700, 300);
    Rect r;
    {
      vesk_ui::paint::Painter painter(scene);
      Frame f{painter, s.theme, s.text, {}};
      const auto size = attachment_preview_size(c.a, 600, 1);
      r = Rect::from_xywh(10, 10, size.width, size.height);
      paint_attachments(f, s.app, c.a, 10, 10, 600);
    }
    s.out.emplace(700, 300);
    ASSERT_TRUE(s.out->render_resilient(scene, s.theme.window_background));
    // The caption's row beside the preview.
    EXPECT_TRUE(uniform(s, {r.x1 + 1, r.y1 - 26, 700, r.y1 - 4}));
  }
}

TEST(ViewFit, ThreadTitleEndsBeforeTheCloseButton) {
  Shot s("thread-narrow");
  s.rename_channel("c_crit", kLongName);
  s.draw(1280, 800);
  const Rect close = *s.region(ui_target::CloseThread{});
  // Between the button and the panel's edge, and in the gap before the button (above the
  // separator that runs along the button's foot).
  EXPECT_TRUE(uniform(s, {close.x1 + 1, close.y0, 1280, close.y1 - 3}));
  EXPECT_TRUE(uniform(s, {close.x0 - s.theme.gap + 1, close.y0, close.x0 - 1, close.y1 - 3}));
}

TEST(ViewFit, LongNamesEndBeforeWhatSitsBesideThem) {
  // The local user's name in the identity bar, beside the call buttons.
  {
    Shot s("collaboration");
    s.rename_user("u_me", "Someone With A Remarkably Long Display Name Indeed");
    s.draw(1280, 800);
    const Rect deafen = *s.region(ui_target::CallDeafen{});
    EXPECT_TRUE(uniform(s, {deafen.x0 - s.theme.gap + 1, deafen.y0, deafen.x0 - 1, deafen.y1}));
  }
  // An author's name in the message list keeps off the list's right edge.
  {
    Shot s("compact");
    s.rename_user("u_priya", std::string(12, 'W') + " " + std::string(60, 'M'));
    s.draw(700, 800);
    const Rect list = panes_of(s.app, s.text).message_list;
    EXPECT_TRUE(uniform(s, {list.x1 - 17, list.y0, list.x1, list.y1}));
  }
}

TEST(ViewFit, NarrowEditBoxHintEndsBeforeCancel) {
  Shot s("edit");
  s.draw(360, 640);
  const Rect cancel = *s.region(ui_target::EditCancel{});
  EXPECT_TRUE(uniform(s, {cancel.x0 - s.theme.gap + 1, cancel.y0, cancel.x0 - 1, cancel.y1}));
}

TEST(ViewFit, NarrowThreadBoxKeepsTheCountAndDropsTheTime) {
  Shot s("compact");
  s.app.revealed_message = "m_concept";  // scrolled to the middle of the list
  s.app.reveal_pending = true;
  s.draw(300, 800);
  const auto box = s.region(ui_target::OpenThread{"m_concept"});
  ASSERT_TRUE(box.has_value());
  const double cy = box->center().y;
  EXPECT_TRUE(uniform(s, {box->x1 - 60, cy - 5, box->x1 - 14, cy + 5}));
}

TEST(ViewFit, PeoplePanelOnANarrowWindowCoversTheNavigationButton) {
  struct Case {
    double w;
    bool nav_button;
  } cases[] = {{300, false}, {360, false}, {500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    Shot s("people");
    s.draw(c.w, 640);
    EXPECT_EQ(s.region(ui_target::ToggleLeftFlap{}).has_value(), c.nav_button);
    // The panel's left edge, with its title, stays in the window.
    const Rect details = panes_of(s.app, s.text).details;
    EXPECT_EQ(details.x0, std::max(c.w - 360, 0.0));
    const Rect close = *s.region(ui_target::ToggleRightFlap{});
    EXPECT_LE(close.x1, c.w);
  }
}

TEST(ViewFit, EditorsDrawTheirCaret) {
  // The message being edited: the caret after its last character.
  {
    Shot s("edit");
    s.draw(1280, 800);
    const Rect input = s.app.edit_field.layout_rect();
    vesk_ui::text_render::TextStyle st;
    st.size = 15;
    st.wrap_width = input.width() - 2 * vesk_ui::widget::text_input::kTextPadX;
    const auto c = s.text.caret_at(s.app.edit_field.text(), st, s.app.edit_field.caret());
    const double x = input.x0 + vesk_ui::widget::text_input::kTextPadX + c.x;
    const double y = input.y0 + s.theme.gap + c.y;
    EXPECT_FALSE(uniform(s, {x - 1, y + 2, x + 3, y + c.height - 2}));
    EXPECT_TRUE(uniform(s, {x + 4, y + 2, x + 12, y + c.height - 2}));  // nothing after it
  }
  // A channel being renamed, its name longer than the field: the field shows the name's end
  // (here blanks) and the caret after it, 8 px inside the box's right edge.
  {
    Shot s("compact");
    s.app.rename_target = RenameTarget{RenameTarget::Kind::Channel, "c_frontend"};
    s.app.rename_field.set_text(kLongName + "      ");
    s.app.rename_field.move_caret_to_end();
    s.app.update_editor_focus();
    s.draw(1280, 800);
    const Rect box = *s.region(ui_target::FocusRename{});
    EXPECT_TRUE(uniform(s, {box.x1 - 22, box.y0 + 4, box.x1 - 11, box.y1 - 4}));
    EXPECT_FALSE(uniform(s, {box.x1 - 10, box.y0 + 4, box.x1 - 7, box.y1 - 4}));
  }
}

}  // namespace
}  // namespace chat
