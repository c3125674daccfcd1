// The window's views drawn offscreen from the seeded demo document: the hit regions of a frame
// against the pane formulas, and pixel probes where colour matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "app/call/call_geometry.hpp"
#include "app/call/call_layout.hpp"
#include "app/input/input.hpp"
#include "app/paint_helpers.hpp"
#include "app/panes.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "app/views/views.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/tooltip/tooltip.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using vesk_ui::Rect;

// A seeded demo app in a scene, drawn into an offscreen frame of the given size.
struct Window {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  std::optional<vesk_ui::paint::Scene> scene;

  Window(std::string_view name, double w, double h, float scale = 1) {
    apply_screenshot_scenario(app, name);
    app.pinned_now = kSceneNow;
    app.sync(state);
    app.app_bounds_ = {0, 0, w, h};
    theme.scale_factor = scale;
  }
  // A whole turn as the host takes it: sync, layout (where the call's surface is placed), paint.
  void turn() {
    const auto presence = vesk_ui::presence::PresenceCtx::empty();
    const auto perms = vesk_ui::permissions::PermissionContext::permissive();
    auto s = vesk_ui::host::run_turn(
        app, state, {app.app_bounds_.width(), app.app_bounds_.height()},
        vesk_ui::host::TurnInputs{theme, text, presence, perms});
    ASSERT_TRUE(s) << s.error().to_string();
  }
  void draw() {
    scene.emplace(app.app_bounds_.width(), app.app_bounds_.height());
    vesk_ui::paint::Painter painter(*scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
  }
  std::vector<HitRegion> regions_of(auto pred) const {
    std::vector<HitRegion> out;
    for (const auto& r : app.hit_regions)
      if (pred(r.target)) out.push_back(r);
    return out;
  }
  template <class T>
  std::vector<Rect> rects() const {
    std::vector<Rect> out;
    for (const auto& r : app.hit_regions)
      if (std::holds_alternative<T>(r.target)) out.push_back(r.rect);
    return out;
  }
  vesk_ui::offscreen::OffscreenRenderer::Rgba pixel(double x, double y) const {
    vesk_ui::offscreen::OffscreenRenderer r(std::uint32_t(app.app_bounds_.width()),
                                            std::uint32_t(app.app_bounds_.height()));
    EXPECT_TRUE(r.render_resilient(*scene, theme.window_background).has_value());
    return r.pixel(std::uint32_t(x), std::uint32_t(y));
  }
  double measure(std::string_view s, double size) const {
    return text.measure_weighted(s, size, vesk_ui::text_render::Weight::Regular).width;
  }
};

bool is_header(const UiTarget& t) {
  return std::holds_alternative<ui_target::StartCall>(t) ||
         std::holds_alternative<ui_target::ToggleRightFlap>(t);
}

TEST(AppViews, LayoutModesAndThePanesTheyGive) {
  struct Case {
    double w;
    float scale;
    bool narrow, compact;
    double header_h;
  } cases[] = {{1280, 1, false, false, 60}, {1040, 1, false, false, 60},
               {1039, 1, false, true, 60},  {760, 1, false, true, 60},
               {759.5, 1, true, true, 60},  {1500, 2, true, true, 120},
               {1280, 0.5f, false, false, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    Window win("compact", c.w, 800, c.scale);
    win.draw();
    EXPECT_EQ(win.app.narrow_layout, c.narrow);
    EXPECT_EQ(win.app.compact_layout, c.compact);
    Panes p = panes_of(win.app, win.text);
    EXPECT_EQ(p.header.height(), c.header_h);
    EXPECT_EQ(p.content_left, c.narrow ? 0 : 316);
    EXPECT_EQ(p.content_right, c.w);  // the details panel is hidden in these scenes
    EXPECT_GE(p.composer.height(), 76 * c.scale);
    EXPECT_EQ(p.message_list.y1, p.composer.y0 - 6);
  }
}

TEST(AppViews, HeaderButtonsAndTheirRegions) {
  Window win("compact", 1280, 800);
  win.draw();
  const auto& th = win.theme;
  const double cy = 30, B = th.header_button_height, P = th.padding, G = th.gap;
  const double call_w = win.measure("📹 Call", th.header_button_text_size) + 2 * P;
  const Rect call{1280 - th.inset - call_w, cy - B / 2, 1280 - th.inset, cy + B / 2};
  const double people_w = win.measure("👥 6", th.header_button_text_size) + 2 * G;
  const Rect people{call.x0 - G - people_w, cy - B / 2, call.x0 - G, cy + B / 2};
  auto got = win.regions_of(is_header);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (HitRegion{call, ui_target::StartCall{}}));
  EXPECT_EQ(got[1], (HitRegion{people, ui_target::ToggleRightFlap{}}));
}

TEST(AppViews, ScrimsNavButtonAndSidebarOrder) {
  // Wide: the rail's regions, no scrim, no navigation button.
  Window wide("compact", 1280, 800);
  wide.draw();
  EXPECT_EQ(wide.rects<ui_target::Inbox>(), (std::vector<Rect>{{10, 16, 58, 64}}));
  EXPECT_EQ(wide.rects<ui_target::CurrentContext>(), (std::vector<Rect>{{10, 82, 58, 130}}));
  EXPECT_TRUE(wide.rects<ui_target::Dismiss>().empty());
  EXPECT_TRUE(wide.rects<ui_target::ToggleLeftFlap>().empty());

  // Narrow with the sidebar hidden: the navigation button left of the title, no sidebar.
  Window narrow("narrow", 700, 800);
  narrow.draw();
  EXPECT_EQ(narrow.rects<ui_target::ToggleLeftFlap>(), (std::vector<Rect>{{12, 14, 44, 46}}));
  EXPECT_TRUE(narrow.rects<ui_target::Inbox>().empty());

  // Narrow with the drawer open: a window-sized scrim under the sidebar's regions.
  Window drawer("compact", 700, 800);
  drawer.app.sidebar_toggle.override_ = AnimatedToggle::Override::Shown;
  drawer.app.sidebar_toggle.last_mode = AnimatedToggle::Mode::On;
  drawer.app.sidebar_toggle.value = 1;
  drawer.draw();
  const auto& regions = drawer.app.hit_regions;
  auto dismiss = std::find_if(regions.begin(), regions.end(), [](const HitRegion& r) {
    return std::holds_alternative<ui_target::Dismiss>(r.target);
  });
  auto inbox = std::find_if(regions.begin(), regions.end(), [](const HitRegion& r) {
    return std::holds_alternative<ui_target::Inbox>(r.target);
  });
  ASSERT_NE(dismiss, regions.end());
  EXPECT_EQ(dismiss->rect, (Rect{0, 0, 700, 800}));
  EXPECT_LT(dismiss, inbox);
  // Scrim alpha: the theme's scrim at 0.55 over the conversation (right of the drawer).
  auto px = drawer.pixel(690, 790);
  auto bg = drawer.theme.window_background.to_rgb8();
  auto sc = drawer.theme.scrim.to_rgb8();
  EXPECT_NEAR(px.r, bg.r + (sc.r - bg.r) * 0.55, 2);
  EXPECT_NEAR(px.b, bg.b + (sc.b - bg.b) * 0.55, 2);

  // A thread open in compact mode covers the window: no navigation button.
  Window thread("thread-narrow", 700, 800);
  thread.draw();
  EXPECT_TRUE(thread.rects<ui_target::ToggleLeftFlap>().empty());
  EXPECT_EQ(panes_of(thread.app, thread.text).details, (Rect{0, 0, 700, 800}));
  // A thread left open behind a closed panel covers nothing: the button stays.
  Window closed("thread-narrow", 700, 800);
  closed.app.details_toggle.override_ = AnimatedToggle::Override::Hidden;
  closed.app.details_toggle.value = 0;
  closed.draw();
  ASSERT_TRUE(closed.app.open_thread.has_value());
  EXPECT_EQ(closed.rects<ui_target::ToggleLeftFlap>(), (std::vector<Rect>{{12, 14, 44, 46}}));
}

// Where panes met at some widths: what the user sees is what the pointer reaches. Every region
// of a kind that must stay reachable lies inside the window and is the topmost at its centre;
// the kinds that must not show have no region at all.
TEST(AppViews, PanesKeepApartAtTheWidthsWhereTheyMet) {
  auto is = []<class... T>(T...) {
    return [](const UiTarget& t) { return (std::holds_alternative<T>(t) || ...); };
  };
  namespace ut = ui_target;
  struct Case {
    const char* what;
    const char* scene;
    double w, h;
    std::function<void(ChatApp&)> setup;
    std::function<bool(const UiTarget&)> reachable, absent;
    std::size_t least_reachable;
    // Whole turns (the call's surface is placed by the layout) and what else must hold.
    bool turns = false;
    std::function<void(Window&)> also = {};
  };
  // In a call whose microphone failed, with the people list shown.
  auto call_with_people = [](ChatApp& app) {
    app.details_toggle.override_ = AnimatedToggle::Override::Shown;
    app.details_toggle.last_mode = AnimatedToggle::Mode::On;
    app.details_toggle.value = 1;
    app.capture_failed = true;
  };
  // The call panel covers no point of the people list, and its notice is drawn whole inside its
  // own tile.
  auto panel_clear_of_people = [](Window& win) {
    const Panes p = panes_of(win.app, win.text);
    ASSERT_TRUE(p.details_painted);
    for (double x = p.details.x0 + 2; x < p.details.x1; x += 8)
      for (double y = p.details.y0 + 2; y < p.details.y1; y += 8) {
        const auto t = target_at(win.app, {x, y});
        const bool call = t && (std::holds_alternative<ui_target::CallMute>(*t) ||
                                std::holds_alternative<ui_target::CallDeafen>(*t) ||
                                std::holds_alternative<ui_target::CallLeave>(*t) ||
                                std::holds_alternative<ui_target::CallExpand>(*t) ||
                                std::holds_alternative<ui_target::CallDragHandle>(*t) ||
                                std::holds_alternative<ui_target::CallParticipantsToggle>(*t));
        ASSERT_FALSE(call) << "a call control at " << x << "," << y;
      }
    std::vector<vesk_ui::text_render::DrawnText> log;
    win.text.set_draw_log(&log);
    win.draw();
    win.text.set_draw_log(nullptr);
    if (const char* dir = std::getenv("VIEWS_TEST_DUMP_DIR")) {
      const auto w = std::uint32_t(win.app.app_bounds_.width());
      const auto h = std::uint32_t(win.app.app_bounds_.height());
      vesk_ui::offscreen::OffscreenRenderer r(w, h);
      ASSERT_TRUE(r.render_resilient(*win.scene, win.theme.window_background).has_value());
      auto png = r.encode_png();
      std::ofstream(std::string(dir) + "/call-people-" + std::to_string(w) + "x" +
                        std::to_string(h) + ".png",
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    const auto notice = call_notice(win.app);
    ASSERT_TRUE(notice);
    const Rect tile = floating_call_rect(win.app);
    const auto drawn = std::ranges::find_if(log, [&](const auto& d) {
      return d.text.find("Microphone") != std::string::npos;
    });
    ASSERT_NE(drawn, log.end());
    EXPECT_EQ(drawn->text, *notice);
    EXPECT_GE(drawn->box.x0, tile.x0);
    EXPECT_LE(drawn->box.x1, tile.x1);
    EXPECT_LE(drawn->box.y1, tile.y1);
    if (p.details.x0 > floating_call_hit_rect(win.app).x1) return;
    // Where the window has no room beside the people list, the panel lies under it.
    EXPECT_FALSE(target_at(win.app, floating_call_hit_rect(win.app).center()) ==
                 UiTarget{ui_target::CallLeave{}});
  };
  const std::vector<Case> cases = {
      {"a thread in a compact window: the sidebar does not cover it", "thread-narrow", 900, 800,
       [](ChatApp&) {}, is(ut::CloseThread{}, ut::FocusThread{}),
       is(ut::Inbox{}, ut::Channel{}, ut::CurrentContext{}), 2},
      {"the same at the widest compact width", "thread-narrow", 1039, 800, [](ChatApp&) {},
       is(ut::CloseThread{}, ut::FocusThread{}), is(ut::Inbox{}, ut::Channel{}), 2},
      {"the open drawer's Inbox and the navigation button", "compact", 700, 800,
       [](ChatApp& app) {
         app.sidebar_toggle.override_ = AnimatedToggle::Override::Shown;
         app.sidebar_toggle.last_mode = AnimatedToggle::Mode::On;
         app.sidebar_toggle.value = 1;
       },
       is(ut::Inbox{}, ut::ToggleLeftFlap{}, ut::CurrentContext{}), is(), 3},
      {"the emoji picker in a short window", "compact", 700, 500,
       [](ChatApp& app) {
         app.emoji_picker_open = true;
         app.emoji_anchor = {400, 300};
       },
       is(ut::EmojiChoice{}), is(), 54},
      {"the emoji picker in a window of its own height", "compact", 1280, 640,
       [](ChatApp& app) { app.emoji_picker_open = true; }, is(ut::EmojiChoice{}), is(), 54},
      {"the call panel beside the people list at 700 px", "floating-call-attached", 700, 800,
       call_with_people,
       is(ut::ToggleRightFlap{}, ut::CallMute{}, ut::CallDeafen{}, ut::CallLeave{},
          ut::CallDragHandle{}, ut::CallParticipantsToggle{}),
       is(), 6, true, panel_clear_of_people},
      {"the call panel and the people list at 700 px, 600 high", "floating-call-attached", 700,
       600, call_with_people,
       is(ut::ToggleRightFlap{}, ut::CallMute{}, ut::CallDeafen{}, ut::CallLeave{}), is(), 4,
       true, panel_clear_of_people},
      {"the people list too wide to leave the call panel room", "floating-call-attached", 480,
       800, call_with_people, is(ut::ToggleRightFlap{}), is(), 1, true, panel_clear_of_people},
      {"the call panel at 700 px with the people list closed", "floating-call-attached", 700,
       800, [](ChatApp& app) { app.capture_failed = true; },
       is(ut::CallMute{}, ut::CallDeafen{}, ut::CallLeave{}, ut::CallDragHandle{}), is(), 4,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window win(c.scene, c.w, c.h);
    c.setup(win.app);
    if (c.turns) {
      win.turn();
      win.turn();  // once the modes of the new size are in place
    } else {
      win.draw();
      win.draw();  // once the modes of the new size are in place
    }
    const Rect window{0, 0, c.w, c.h};
    std::size_t reachable = 0;
    for (const HitRegion& r : win.app.hit_regions) {
      EXPECT_FALSE(c.absent(r.target)) << control_id(r.target);
      if (!c.reachable(r.target)) continue;
      ++reachable;
      EXPECT_GE(r.rect.x0, window.x0) << control_id(r.target);
      EXPECT_GE(r.rect.y0, window.y0) << control_id(r.target);
      EXPECT_LE(r.rect.x1, window.x1) << control_id(r.target);
      EXPECT_LE(r.rect.y1, window.y1) << control_id(r.target);
      EXPECT_EQ(target_at(win.app, r.rect.center()), r.target) << control_id(r.target);
    }
    EXPECT_GE(reachable, c.least_reachable);
    if (c.also) c.also(win);
  }
}

// The focused control is outlined in the highlight colour; an index no control of the frame has
// any more is dropped and outlines nothing.
TEST(AppViews, FocusRingOutlinesTheFocusedControl) {
  Window win("compact", 1280, 800);
  win.draw();
  const auto targets = focus_targets(win.app);
  const auto send = std::find_if(targets.begin(), targets.end(), [](const SyntheticControl& c) {
    return std::holds_alternative<ui_target::Send>(c.target);
  });
  ASSERT_NE(send, targets.end());
  const Rect r = send->rect;
  const auto probe = [&] { return win.pixel(r.center().x, r.y0); };  // on the ring's top edge
  const auto before = probe();
  win.app.focus_index = std::size_t(send - targets.begin());
  win.draw();
  const auto ring = probe();
  const auto highlight = win.theme.highlight.to_rgb8();
  EXPECT_NEAR(ring.r, highlight.r, 24);
  EXPECT_NEAR(ring.g, highlight.g, 24);
  EXPECT_NEAR(ring.b, highlight.b, 24);
  EXPECT_FALSE(ring == before);
  EXPECT_EQ(win.app.focus_index, std::size_t(send - targets.begin()));

  win.app.focus_index = targets.size() + 3;
  win.draw();
  EXPECT_FALSE(win.app.focus_index);
  EXPECT_EQ(probe(), before);
}

// A card whose content may not be shown keeps its notice and name inside the card, for the
// low card of a file as for the tall one of a picture.
TEST(AppViews, LockedAttachmentCardsKeepTheirTextInside) {
  struct Case {
    const char* what;
    Attachment attachment;
  } cases[] = {
      {"file", Attachment{attachment::File{"quarterly-report-final.pdf", "not-shared", 4096}}},
      {"picture", Attachment{attachment::Image{"photo.png", "not-shared", 800, 600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window win("compact", 600, 400);
    win.scene.emplace(600, 400);
    {
      vesk_ui::paint::Painter painter(*win.scene);
      Frame f{painter, win.theme, win.text, {}};
      paint_attachments(f, win.app, c.attachment, 20, 20, 400);
    }
    const auto size = attachment_preview_size(c.attachment, 400, 1);
    const Rect card = Rect::from_xywh(20, 20, size.width, size.height);
    vesk_ui::offscreen::OffscreenRenderer out(600, 400);
    ASSERT_TRUE(out.render_resilient(*win.scene, win.theme.window_background));
    const auto bg = out.pixel(5, 5);
    std::size_t inked = 0;
    for (auto y = std::uint32_t(card.y1) + 1; y < std::uint32_t(card.y1) + 40; ++y)
      for (auto x = std::uint32_t(card.x0); x < std::uint32_t(card.x1); ++x)
        if (!(out.pixel(x, y) == bg)) ++inked;
    EXPECT_EQ(inked, 0u);
  }
}

TEST(AppViews, ChannelRowsInboxRenameAndSwipe) {
  Window win("compact", 1280, 800);
  win.draw();
  auto channels = win.rects<ui_target::Channel>();
  ASSERT_FALSE(channels.empty());
  const double lx = 68, lr = 316;
  for (const Rect& r : channels) {
    EXPECT_EQ(r.x0, lx + 8);
    EXPECT_EQ(r.x1, lr - 8);
  }
  // Rows follow each other 2 px apart.
  EXPECT_DOUBLE_EQ(channels[1].y0, channels[0].y1 + 2);

  // A row dragged 50 px to the left moves 50 px; its rename hides its region.
  Window swiped("compact", 1280, 800);
  auto sorted = swiped.app.sorted_channels();
  swiped.app.channel_swipe = ChannelSwipe{{200, 150}, {150, 150}, sorted[0].id};
  swiped.draw();
  auto moved = swiped.regions_of([&](const UiTarget& t) {
    auto* c = std::get_if<ui_target::Channel>(&t);
    return c && c->id == sorted[0].id;
  });
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].rect.x0, lx + 8 - 50);
  // Dragged past the list's edge, the row slides under it: the rail beside it stays the rail.
  swiped.app.channel_swipe->current = {60, 150};
  swiped.draw();
  const auto rail = swiped.theme.rail.to_rgb8();
  for (double x : {lx - 6, lx - 30}) {
    const auto px = swiped.pixel(x, moved[0].rect.center().y);
    EXPECT_EQ((vesk_ui::Rgb8{px.r, px.g, px.b}), rail) << x;
  }

  Window renaming("compact", 1280, 800);
  renaming.app.rename_target = RenameTarget{RenameTarget::Kind::Channel, sorted[0].id};
  renaming.draw();
  auto focus = renaming.rects<ui_target::FocusRename>();
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].x0, lx + 8 + 32 - 4);
  EXPECT_EQ(renaming.rects<ui_target::Channel>().size(), channels.size() - 1);

  // Inbox mode lists text channels of every workspace as (lx + 8, y, lr - 8, y + h) rows.
  Window inbox("compact", 1280, 800);
  inbox.app.inbox_mode = true;
  inbox.draw();
  auto rows = inbox.rects<ui_target::Channel>();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].y0, 0 + 68 + std::max(inbox.text.measure_weighted("Ag", 10, vesk_ui::text_render::Weight::Regular).height +
                                              2 * inbox.theme.line_spacing,
                                          22.0));
  EXPECT_TRUE(inbox.rects<ui_target::AddCategory>().empty());
}

TEST(AppViews, MessageRowsEditingAndThePill) {
  Window edit("edit", 1280, 800);
  edit.draw();
  auto box = edit.rects<ui_target::FocusEdit>();
  auto save = edit.rects<ui_target::EditSave>();
  auto cancel = edit.rects<ui_target::EditCancel>();
  ASSERT_EQ(box.size(), 1u);
  ASSERT_EQ(save.size(), 1u);
  ASSERT_EQ(cancel.size(), 1u);
  const double text_left = 316 + 16 + 54, W = 1280 - text_left - 18;
  EXPECT_EQ(box[0].x0, text_left - 8);
  EXPECT_EQ(box[0].x1, text_left + W + 8);
  EXPECT_EQ(save[0], (Rect{box[0].x1 - 56, box[0].y1 + 2, box[0].x1, box[0].y1 + 26}));
  EXPECT_EQ(cancel[0], (Rect{save[0].x0 - 70, save[0].y0, save[0].x0 - 8, save[0].y1}));
  // The edited message has no menu region while it is edited.
  for (const auto& r : edit.app.hit_regions) {
    if (auto* m = std::get_if<ui_target::MessageMenu>(&r.target)) {
      EXPECT_NE(m->msg, "m_me2");
    }
  }

  // Scrolled up: the jump pill at the list's bottom right, 44 px high region.
  Window history("history", 1280, 800);
  history.draw();
  auto pill = history.rects<ui_target::JumpToLatest>();
  ASSERT_EQ(pill.size(), 1u);
  Panes p = panes_of(history.app, history.text);
  EXPECT_EQ(pill[0].x1, p.message_list.x1 - 16);
  EXPECT_DOUBLE_EQ(pill[0].height(), 44);
  EXPECT_FALSE(history.app.at_bottom);
  // Every message region stays inside the list's viewport.
  for (const auto& r : history.app.hit_regions) {
    if (std::holds_alternative<ui_target::MessageMenu>(r.target) ||
        std::holds_alternative<ui_target::Reaction>(r.target)) {
      EXPECT_GE(r.rect.y0, p.message_list.y0);
      EXPECT_LE(r.rect.y1, p.message_list.y1);
    }
  }
}

TEST(AppViews, PixelProbes) {
  Window win("compact", 1280, 800);
  win.draw();
  // Current channel row: the palette lifted by 0.72.
  const auto sorted = win.app.sorted_channels();
  const auto current = win.regions_of([&](const UiTarget& t) {
    auto* c = std::get_if<ui_target::Channel>(&t);
    return c && c->id == win.app.current_channel;
  });
  ASSERT_EQ(current.size(), 1u);
  auto lifted = win.theme.colors().lift(0.72).to_rgb8();
  auto px = win.pixel(current[0].rect.x1 - 40, current[0].rect.center().y);
  EXPECT_NEAR(px.r, lifted.r, 2);
  EXPECT_NEAR(px.g, lifted.g, 2);
  EXPECT_NEAR(px.b, lifted.b, 2);
  // Unread badge on the rail in the danger colour.
  auto danger = win.theme.danger.to_rgb8();
  auto badge = win.pixel(58 - 5, 16 + 1);
  EXPECT_NEAR(badge.r, danger.r, 3);
  EXPECT_NEAR(badge.g, danger.g, 3);
}

TEST(AppViews, MentionRunsAndTheirColours) {
  Window win("compact", 1280, 800);
  Message m;
  m.text = "hi @Ada and @Me ok";
  m.mentions = {{"u_ada", 3, 4, false}, {win.app.local_identity.id, 12, 3, false},
                {"u_x", 5, 40, false}};  // ends beyond the text: plain
  const vesk_ui::Rgb8 surface = win.theme.window_background.to_rgb8();
  const vesk_ui::Rgb8 text = win.theme.text.to_rgb8();
  auto runs = message_rich_text(win.app, m, surface, text);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[1].text, "@Ada");
  EXPECT_TRUE(runs[1].emphasis);
  EXPECT_FALSE(runs[1].background);
  EXPECT_GE(contrast(*runs[1].color, surface), 4.5);
  EXPECT_EQ(runs[3].text, "@Me");
  ASSERT_TRUE(runs[3].background);
  EXPECT_GE(contrast(*runs[3].color, *runs[3].background), 4.5);
  EXPECT_EQ(runs[4].text, " ok");
  // A mention starting inside a multi-byte character stays plain.
  Message u;
  u.text = "é@x";
  u.mentions = {{"u_x", 1, 2, false}};
  auto plain = message_rich_text(win.app, u, surface, text);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].emphasis);
}

TEST(AppViews, DemoImagePaintsFromTheImageStore) {
  Window win("compact", 1280, 800);
  win.app.at_bottom = false;
  win.app.scroll_offset = 1e6;  // clamps to the top of the channel
  win.draw();
  ASSERT_TRUE(win.app.image_store);
  win.app.image_store->block_until_idle(std::chrono::seconds(5));
  EXPECT_EQ(win.app.image_store->state("vesk-demo://call-grid"),
            vesk_ui::image_store::LoadState::Ready);
  win.draw();
  if (const char* dump = std::getenv("VIEWS_TEST_DUMP")) {
    vesk_ui::offscreen::OffscreenRenderer r(1280, 800);
    ASSERT_TRUE(r.render_resilient(*win.scene, win.theme.window_background).has_value());
    auto png = r.encode_png();
    std::ofstream(dump, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }
}

TEST(AppViews, ImportedPictureShowsOnceDecoded) {
  // A real PNG put into a real blob store, as the picker's import leaves it.
  const auto root = std::filesystem::temp_directory_path() /
                    ("views_test_blobs_" + std::to_string(::getpid()));
  norra::blobstore::set_store(
      std::make_shared<norra::blobstore::FsBlobStore>(root, 1u << 24, 1u << 26, 100, 4096));
  vesk_ui::paint::Scene red(40, 20);
  red.fill_rect(vesk_ui::Affine::identity(), {0, 0, 40, 20}, vesk_ui::Color::rgba8(230, 20, 20));
  vesk_ui::offscreen::OffscreenRenderer rr(40, 20);
  ASSERT_TRUE(rr.render_resilient(red).has_value());
  auto id = norra::blobstore::put(*rr.encode_png());
  ASSERT_TRUE(id) << id.error();

  Window win("compact", 1280, 800);
  Message m;
  m.id = "m_pic";
  m.channel = win.app.current_channel;
  m.author = win.app.local_identity.id;
  m.ts = kSceneNow;
  m.attachment = Attachment{attachment::Image{"red.png", *id, 40, 20}};
  win.app.message_list = {m};
  win.draw();
  win.app.image_store->block_until_idle(std::chrono::seconds(5));
  win.draw();
  // The preview sits at text_left below the name line; its middle is red, not a placeholder.
  const double text_left = 316 + 16 + 54;
  const auto px = win.pixel(text_left + 100, 60 + 36 + 14 + 30 + 60);
  EXPECT_GT(px.r, 200);
  EXPECT_LT(px.g, 60);
  norra::blobstore::set_store(nullptr);
  std::filesystem::remove_all(root);
}

TEST(AppViews, CachedRowHeightsFollowTextAndWidth) {
  // Content heights of a frame drawn from a warm cache equal those of a fresh app.
  auto fresh_height = [](double width, std::string_view text) {
    Window w("compact", width, 800);
    if (!text.empty()) w.app.message_list.back().text = text;
    w.draw();
    return w.app.content_height;
  };
  Window warm("compact", 1280, 800);
  warm.draw();
  EXPECT_EQ(warm.app.content_height, fresh_height(1280, ""));
  warm.app.app_bounds_ = {0, 0, 1100, 800};
  warm.draw();
  EXPECT_EQ(warm.app.content_height, fresh_height(1100, ""));
  const std::string longer(600, 'w');
  warm.app.message_list.back().text = longer;
  warm.app.view_cache.message_replaced(warm.app.message_list.size() - 1);  // as refresh notes it
  warm.draw();
  EXPECT_EQ(warm.app.content_height, fresh_height(1100, longer));
}

TEST(AppViews, TimeAndDayLabels) {
  struct Case {
    std::int64_t ts;
    const char* time;
  } times[] = {{86399, "23:59"}, {-60, "23:59"}, {9 * 3600 + 300, "09:05"}};
  for (const auto& c : times) EXPECT_EQ(time_of_day_label(c.ts), c.time);
  EXPECT_EQ(day_label(kSceneNow + 5, kSceneNow), "Today");
  EXPECT_EQ(day_label(kSceneNow - 86400, kSceneNow), "Yesterday");
  EXPECT_EQ(day_label(kSceneNow - 10 * 86400, kSceneNow), "10 days ago");
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// Each text of the edit history carries the time it was written: the current one the newest
// edit's, each earlier one the time of the edit (or the post) that produced it.
TEST(AppViews, EditHistoryLabelsEachTextWithTheTimeItWasWritten) {
  Window win("compact", 1280, 800);
  const std::string channel = win.app.current_channel;
  const std::int64_t posted = kSceneNow - 3600, first_edit = posted + 180,
                     second_edit = posted + 420;
  Message m;
  m.author = std::string(win.app.local_identity.id);
  m.ts = posted;
  m.text = "first";
  doc_insert_message(win.state.document(), channel, "m_hist", m);
  doc_edit_message_text(win.state.document(), channel, "m_hist", "second", first_edit);
  doc_edit_message_text(win.state.document(), channel, "m_hist", "third", second_edit);
  win.app.sync(win.state);
  win.app.history_message = "m_hist";
  win.app.history_anchor = {600, 200};
  std::vector<vesk_ui::text_render::DrawnText> drawn;
  win.text.set_draw_log(&drawn);
  win.draw();
  win.text.set_draw_log(nullptr);
  std::vector<std::string> labels;
  for (const auto& t : drawn)
    if (t.text.starts_with("Now · ") || t.text.starts_with("Edited · ")) labels.push_back(t.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"Now · " + time_of_day_label(second_edit),
                                              "Edited · " + time_of_day_label(first_edit),
                                              "Edited · " + time_of_day_label(posted)}));
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// A hover tip waits while a context menu is open: it would cover the menu it belongs to.
TEST(AppViews, NoTooltipOverAnOpenContextMenu) {
  Window win("context", 1280, 800);
  ASSERT_TRUE(win.app.has_open_popup());
  const auto long_ago = vesk_ui::widget::tooltip::Clock::now() - std::chrono::seconds(5);
  win.app.tooltip_host.on_pointer(
      vesk_ui::widget::tooltip::Tooltip{"Acme Design workspace", Rect{10, 82, 58, 130}}, long_ago);
  auto tip_drawn = [&] {
    std::vector<vesk_ui::text_render::DrawnText> drawn;
    win.text.set_draw_log(&drawn);
    win.draw();
    win.text.set_draw_log(nullptr);
    return std::ranges::any_of(drawn, [](const auto& t) { return t.text == "Acme Design workspace"; });
  };
  EXPECT_FALSE(tip_drawn());
  win.app.context_menu.reset();
  EXPECT_TRUE(tip_drawn());
}

}  // namespace
}  // namespace chat
