// The call on screen: the hit regions of the compact panel and the expanded call, the call steps
// of a frame, and the floating call host with its desktop window request and surface messages.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>

#include "app/call/call_geometry.hpp"
#include "app/call/call_layout.hpp"
#include "app/call/floating_call.hpp"
#include "app/input/input.hpp"
#include "app/panes.hpp"
#include "app/turn/startup.hpp"
#include "app/views/views.hpp"
#include "fixture.hpp"
#include "vesk_ui/paint/painter.hpp"

namespace chat::testing {
namespace {

namespace fs = vesk_ui::floating_surface;
namespace sm = vesk_ui::floating_surface::surface_message;
using vesk_ui::Rect;
using Clock = std::chrono::steady_clock;

// A call in voice channel "c_v" with `members` people in it (the local user included).
struct CallWindow : AppFixture {
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;
  std::optional<vesk_ui::paint::Scene> scene;

  explicit CallWindow(std::size_t members = 2, double w = 1280, double h = 800) {
    workspace("ws", "W");
    voice_channel("c_v", "ws", "Huddle");
    user("u_me", "Me Myself");
    doc_join_call(doc(), "c_v", "u_me");
    for (std::size_t i = 1; i < members; ++i) {
      const std::string id = "u_" + std::to_string(i);
      user(id, "Member " + std::to_string(i));
      doc_join_call(doc(), "c_v", id);
    }
    app.selected_workspace = "ws";
    refresh();
    app.enter_call("c_v");
    lay_out(w, h);
  }
  void lay_out(double w, double h) { ASSERT_TRUE(testing::lay_out(app, w, h)); }
  void draw(float scale = 1) {
    theme.scale_factor = scale;
    scene.emplace(app.app_bounds().width(), app.app_bounds().height());
    vesk_ui::paint::Painter painter(*scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
  }
  // The call's regions, leaving out the sidebar's own call buttons.
  std::vector<HitRegion> call_regions() const {
    const Rect sidebar = panes_of(app, text).sidebar;
    std::vector<HitRegion> out;
    for (const auto& r : app.hit_regions) {
      if (sidebar.contains(r.rect.center())) continue;
      const bool call = std::visit(
          [](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            return std::is_same_v<T, ui_target::CallDragHandle> ||
                   std::is_same_v<T, ui_target::CallParticipantsToggle> ||
                   std::is_same_v<T, ui_target::CallMute> ||
                   std::is_same_v<T, ui_target::CallDeafen> ||
                   std::is_same_v<T, ui_target::CallAudioOnly> ||
                   std::is_same_v<T, ui_target::CallExpand> ||
                   std::is_same_v<T, ui_target::CallLeave>;
          },
          r.target);
      if (call) out.push_back(r);
    }
    return out;
  }
};

void expect_rect(const Rect& got, const Rect& want, const std::string& what) {
  EXPECT_NEAR(got.x0, want.x0, 1e-6) << what;
  EXPECT_NEAR(got.y0, want.y0, 1e-6) << what;
  EXPECT_NEAR(got.x1, want.x1, 1e-6) << what;
  EXPECT_NEAR(got.y1, want.y1, 1e-6) << what;
}

TEST(CallViews, CompactPanelHitRegions) {
  // At 1280 x 800 the floating surface is 25 % x 23 % of the window at (50.5 %, 30 %): 320 x 184
  // at (646.4, 240). The panel adds 12 on the sides, 40 above and the dock (116, list closed)
  // below. Buttons: (344 - 24 - 3 gaps of 6) / 4 = 75.5 wide, 28 high, top 34 above the bottom.
  const double gap = vesk_ui::theme::Theme::dark().gap;
  ASSERT_EQ(gap, 6);
  const Rect P{634.4, 200, 978.4, 540};
  const double w = (P.width() - 24 - 3 * gap) / 4;
  auto button = [&](int i) {
    const double x = P.x0 + 12 + i * (w + gap);
    return Rect{x, P.y1 - 34, x + w, P.y1 - 6};
  };
  struct Case {
    const char* what;
    float scale;
    std::vector<HitRegion> want;
  };
  const std::vector<Case> cases{
      {"scale 1",
       1,
       {{Rect{P.x0, P.y0, P.x1, P.y0 + 30}, ui_target::CallDragHandle{}},
        {Rect{P.x0 + 12, 424 + 8, P.x1 - 12, 424 + 30}, ui_target::CallParticipantsToggle{}},
        {button(0), ui_target::CallMute{}},
        {button(1), ui_target::CallDeafen{}},
        {button(2), ui_target::CallExpand{}},
        {button(3), ui_target::CallLeave{}}}},
      // Above 1.25 the panel would cover the conversation: the window shows none.
      {"scale 2", 2, {}},
  };
  for (const auto& c : cases) {
    CallWindow win;
    win.draw(c.scale);
    auto got = win.call_regions();
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].target, c.want[i].target) << c.what << " region " << i;
      expect_rect(got[i].rect, c.want[i].rect,
                  std::string(c.what) + " region " + std::to_string(i));
    }
  }
}

TEST(CallViews, NarrowCompactPanelDropsExpand) {
  // 1180 wide: the panel is 295 + 24 = 319 wide; 1150: 311.5; 1100: 299 < 300.
  for (auto [width, buttons] : {std::pair{1280.0, 4u}, std::pair{1100.0, 3u}}) {
    CallWindow win(2, width, 800);
    win.draw();
    std::size_t n = 0;
    bool expand = false;
    for (const auto& r : win.call_regions()) {
      if (std::holds_alternative<ui_target::CallMute>(r.target) ||
          std::holds_alternative<ui_target::CallDeafen>(r.target) ||
          std::holds_alternative<ui_target::CallExpand>(r.target) ||
          std::holds_alternative<ui_target::CallLeave>(r.target))
        ++n;
      expand = expand || std::holds_alternative<ui_target::CallExpand>(r.target);
    }
    EXPECT_EQ(n, buttons) << width;
    EXPECT_EQ(expand, buttons == 4) << width;
  }
}

// The expanded call pushes only its bar's enabled buttons; the bar is the same whatever the
// grid or stage above it.
TEST(CallViews, ExpandedCallHitRegions) {
  struct Case {
    std::size_t members;
    bool sharing;
    float scale;
    bool write;
    std::size_t tiles;
  };
  const std::vector<Case> cases{
      {1, false, 1, true, 1}, {2, false, 1, true, 2},  {4, false, 1, true, 4},
      {9, false, 1, true, 9}, {9, false, 2, true, 9},  {4, true, 1, true, 4},
      {4, true, 2, true, 4},  {2, false, 1, false, 2},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.members) + (c.sharing ? " stage" : " grid") +
                             " scale " + std::to_string(c.scale) + (c.write ? "" : " read-only");
    CallWindow win(c.members);
    win.app.call_flags.expanded = true;
    win.app.call_flags.sharing = c.sharing;
    if (!c.write) win.app.permissions = vesk_ui::permissions::PermissionContext::restricted();
    win.draw(c.scale);  // renews the bar's metrics
    win.draw(c.scale);
    const auto& m = win.app.call_bar_metrics;
    ASSERT_TRUE(m.labels) << what;
    const CallBar bar = call_control_buttons(win.app);
    // One row at 1280: bottom 18 above the window, padding inside, centred.
    EXPECT_DOUBLE_EQ(bar.rect.y1, 800 - 18) << what;
    EXPECT_NEAR(bar.rect.center().x, 640, 1e-9) << what;
    const std::vector<UiTarget> order{ui_target::CallMute{}, ui_target::CallDeafen{},
                                      ui_target::CallAudioOnly{}, ui_target::CallExpand{},
                                      ui_target::CallLeave{}};
    auto got = win.call_regions();
    ASSERT_EQ(got.size(), c.write ? 5u : 2u) << what;
    // Nothing under the call can be clicked: a window-wide region comes first.
    std::size_t dismiss = win.app.hit_regions.size();
    for (std::size_t i = 0; i < win.app.hit_regions.size(); ++i)
      if (std::holds_alternative<ui_target::Dismiss>(win.app.hit_regions[i].target)) dismiss = i;
    ASSERT_LT(dismiss, win.app.hit_regions.size()) << what;
    EXPECT_EQ(win.app.hit_regions[dismiss].rect, win.app.app_bounds()) << what;
    EXPECT_EQ(win.app.hit_regions.size() - dismiss - 1, got.size()) << what;
    double x = bar.rect.x0 + m.padding;
    const std::size_t first = c.write ? 0 : 3;
    // Mute, deafen, audio only, collapse and leave among the measured labels.
    const std::size_t label_of[] = {0, 2, 4, 5, 6};
    for (std::size_t i = 0; i < 5; ++i) {
      const double width = (*m.labels)[label_of[i]].width;
      const Rect want{x, bar.rect.y1 - m.padding - m.button_height, x + width,
                      bar.rect.y1 - m.padding};
      if (i >= first) {
        EXPECT_EQ(got[i - first].target, order[i]) << what;
        expect_rect(got[i - first].rect, want, what + " button " + std::to_string(i));
      }
      x += width + m.gap;
    }
    // Tiles, with the local user first.
    const auto layout = layout_call_tiles(win.app, call_roster(win.app).size());
    EXPECT_EQ(layout.tiles.size(), c.tiles) << what;
    EXPECT_EQ(layout.stage.has_value(), c.sharing) << what;
    EXPECT_EQ(local_tile_rect(win.app), layout.tiles.front()) << what;
  }
}

TEST(CallViews, ExpandedBarWrapsOnANarrowWindow) {
  CallWindow win(2, 360, 700);
  win.app.call_flags.expanded = true;
  win.draw();
  win.draw();
  const CallBar bar = call_control_buttons(win.app);
  std::set<double> rows;
  for (const auto& b : bar.buttons) rows.insert(b.rect.y0);
  EXPECT_GT(rows.size(), 1u);
  for (const auto& b : bar.buttons) {
    EXPECT_GE(b.rect.x0, bar.rect.x0);
    EXPECT_LE(b.rect.x1, bar.rect.x1);
  }
  EXPECT_LE(bar.rect.width(), 360);
}

// Under the expanded call nothing of the window beneath can be focused or clicked: the call
// bar's Mute and Deafen are the ones Tab and assistive technology reach.
TEST(CallViews, WhatTheExpandedCallCoversIsNotFocusable) {
  CallWindow win;
  win.draw();
  const Rect sidebar = panes_of(win.app, win.text).sidebar;
  auto mutes = [&] {
    std::vector<Rect> out;
    for (const auto& c : focus_targets(win.app))
      if (std::holds_alternative<ui_target::CallMute>(c.target)) out.push_back(c.rect);
    return out;
  };
  ASSERT_EQ(mutes().size(), 1u);
  EXPECT_TRUE(sidebar.contains(mutes()[0].center()));  // the sidebar's, in the window
  win.app.call_flags.expanded = true;
  win.draw();
  for (const auto& c : focus_targets(win.app))
    EXPECT_FALSE(sidebar.contains(c.rect.center())) << control_id(c.target);
  const CallBar bar = call_control_buttons(win.app);
  ASSERT_EQ(mutes().size(), 1u);
  EXPECT_TRUE(bar.rect.contains(mutes()[0].center()));
  EXPECT_FALSE(target_at(win.app, {40, 40}) == std::optional<UiTarget>(ui_target::Inbox{}));
}

// `animating` says whether the next frame would differ with no new input.
TEST(CallViews, AnimatingIsSetByWhatMoves) {
  struct Case {
    const char* what;
    std::function<void(CallWindow&)> setup;
    bool animating;
  };
  const std::vector<Case> cases = {
      {"a call at rest", [](CallWindow&) {}, false},
      {"the participants list opening", [](CallWindow& w) { w.app.call_flags.participants_open = true; },
       true},
      {"a pointer resting on a tool, its tip not yet shown",
       [](CallWindow& w) {
         w.app.tooltip_host.on_pointer(vesk_ui::widget::tooltip::Tooltip{"Send", {0, 0, 10, 10}},
                                       vesk_ui::widget::tooltip::Clock::now());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallWindow win(3);
    win.draw();
    for (int i = 0; i < 40 && win.app.animating; ++i) win.draw();  // let the start settle
    c.setup(win);
    win.draw();
    EXPECT_EQ(win.app.animating, c.animating);
  }
}

TEST(CallViews, BarMetricsRenewOnlyWhenTheirKeyChanges) {
  CallWindow win;
  win.app.call_flags.expanded = true;
  win.app.refresh_requested = false;
  win.draw();
  // The first frame already lays the bar out with the metrics it renewed.
  std::vector<Rect> painted, settled;
  for (const HitRegion& r : win.call_regions()) painted.push_back(r.rect);
  for (const auto& b : call_control_buttons(win.app).buttons) settled.push_back(b.rect);
  EXPECT_EQ(painted, settled);
  // The theme's lengths differ from the start values: the bar moves, one more frame is asked.
  EXPECT_TRUE(win.app.refresh_requested);
  EXPECT_TRUE(win.app.call_bar_metrics_key.valid);
  win.app.refresh_requested = false;
  win.draw();
  EXPECT_FALSE(win.app.refresh_requested);
  // A new scale factor re-measures, but the same lengths ask for nothing.
  const auto before = win.app.call_bar_metrics;
  win.draw(1.1f);
  EXPECT_FALSE(win.app.refresh_requested);
  EXPECT_EQ(win.app.call_bar_metrics, before);
  EXPECT_EQ(win.app.call_bar_metrics_key.scale_bits, std::bit_cast<std::uint32_t>(1.1f));
}

TEST(CallViews, ParticipantsListFollowsTheFlagBelowThirteen) {
  for (auto [members, want] : {std::pair{12u, 1.0}, std::pair{13u, 0.0}}) {
    CallWindow win(members);
    win.app.call_flags.participants_open = true;
    advance_call_frame(win.app, win.theme, Clock::now());
    EXPECT_EQ(call_roster(win.app).size(), members);
    EXPECT_DOUBLE_EQ(win.app.view_transition.value, want) << members;
    EXPECT_FALSE(win.app.view_transition.running) << members;
    EXPECT_DOUBLE_EQ(call_dock_height(win.app), 116 + 40 * want) << members;
  }
}

TEST(CallViews, ParticipantsListAnimatesOnlyWhenToggled) {
  CallWindow win;
  const auto t0 = Clock::now();
  advance_call_frame(win.app, win.theme, t0);  // a new call starts at its end state
  EXPECT_DOUBLE_EQ(win.app.view_transition.value, 0);
  EXPECT_FALSE(win.app.view_transition.running);
  win.app.call_flags.participants_open = true;
  advance_call_frame(win.app, win.theme, t0);
  EXPECT_TRUE(win.app.view_transition.running);
  const auto half = t0 + std::chrono::milliseconds(110);
  advance_call_frame(win.app, win.theme, half);
  EXPECT_GT(win.app.view_transition.value, 0);
  EXPECT_LT(win.app.view_transition.value, 1);
  advance_call_frame(win.app, win.theme, t0 + std::chrono::milliseconds(500));
  EXPECT_DOUBLE_EQ(win.app.view_transition.value, 1);
  EXPECT_FALSE(win.app.view_transition.running);
  // Motion turned off: the list jumps.
  win.theme.motion_seconds = 0;
  win.app.call_flags.participants_open = false;
  advance_call_frame(win.app, win.theme, t0 + std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(win.app.view_transition.value, 0);
  // Leaving drops the transition; the next call creates it anew.
  win.app.clear_call();
  advance_call_frame(win.app, win.theme, t0 + std::chrono::seconds(2));
  EXPECT_FALSE(win.app.view_transition.created);
}

TEST(CallViews, PanelStaysOutOfTheWindowAboveScaleOnePointTwoFive) {
  CallWindow win;
  EXPECT_TRUE(call_panel_in_window(win.app, 1.25f));
  EXPECT_FALSE(call_panel_in_window(win.app, 1.3f));
  win.app.call_flags.expanded = true;
  EXPECT_FALSE(call_panel_in_window(win.app, 1));
}

// --- the floating call host ------------------------------------------------------------------

TEST(FloatingCall, OutOfACallThereIsNoSurface) {
  CallWindow win;
  win.app.floating_placement.detach_to_desktop({1400, 100}, {320, 184});
  win.app.clear_call();
  EXPECT_FALSE(win.app.window_key());
  EXPECT_TRUE(win.app.detached_windows().empty());
  EXPECT_FALSE(detached_call_window(win.app, {}, {}));
  win.app.hit_regions.clear();
  vesk_ui::paint::Scene scene(100, 100);
  vesk_ui::paint::Painter painter(scene);
  vesk_ui::widget::PaintCtx ctx{painter, win.theme, win.text};
  win.app.paint_floating_call(ctx);
  EXPECT_TRUE(win.app.hit_regions.empty());
}

TEST(FloatingCall, GeometryFallsBackToTheAppBounds) {
  CallWindow win;
  EXPECT_EQ(floating_call_geometry(win.app), win.app.app_bounds());
  win.app.set_host_rect(Rect{10, 10, 10, 500});  // no area
  EXPECT_EQ(floating_call_geometry(win.app), win.app.app_bounds());
  win.app.set_host_rect(Rect{10, 10, 400, 500});
  EXPECT_EQ(floating_call_geometry(win.app), (Rect{10, 10, 400, 500}));
}

TEST(FloatingCall, DraggingOutRequestsADesktopWindowOnce) {
  CallWindow win;
  auto& placement = win.app.floating_placement;
  const Rect surface = floating_call_rect(win.app);
  const Rect hit = floating_call_hit_rect(win.app);
  placement.begin_drag({800, 210});
  EXPECT_FALSE(placement.update_drag({900, 210}, win.app.app_bounds(), win.app.app_bounds()));
  // The surface's centre crosses the right edge.
  ASSERT_TRUE(placement.update_drag({1300, 210}, win.app.app_bounds(), win.app.app_bounds()));
  request_detached_call_window(win.app);
  auto pending = win.app.take_surface_request();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(win.app.take_surface_request());
  const auto& r = pending->request;
  EXPECT_EQ(r.surface_id, "chat-call:c_v");
  EXPECT_EQ(r.title, "Active call");
  EXPECT_EQ(r.application, kAppId);
  EXPECT_EQ(r.window_key, "active-call:c_v");
  const Rect moved = surface.translated(500, 0);
  EXPECT_EQ(r.surface_rect, moved);
  EXPECT_EQ(r.size.width, surface.width());
  EXPECT_EQ(r.size.height, surface.height());
  const Rect grab = hit.translated(500, 0);
  EXPECT_EQ(r.drag_rect, (Rect{grab.x0 - 8, grab.y0 - 8, grab.x1 + 8, grab.y1 + 8}));
  EXPECT_EQ(pending->pointer_rect, r.drag_rect);
  EXPECT_TRUE(r.keep_above);
}

TEST(FloatingCall, SurfaceMessagesMoveTheSurfaceOutAndBack) {
  CallWindow win;
  auto& placement = win.app.floating_placement;
  const std::string key = "active-call:c_v";
  auto send = [&](auto body) { win.app.handle_surface_message(fs::SurfaceMessage{body}); };

  // Another channel's key, kind 0 and a refused rectangle change nothing.
  send(sm::WindowGeometry{"active-call:c_other", 1400, 100, 320, 184, {1400, 100}, true});
  send(sm::Other{0});
  send(sm::WindowGeometry{key, 1400, 100, 0, 184, {1400, 100}, true});
  send(sm::WindowGeometry{key, std::nan(""), 100, 320, 184, {1400, 100}, true});
  EXPECT_TRUE(placement.is_attached());
  EXPECT_FALSE(floating_call_shown(win.app));
  EXPECT_TRUE(win.app.detached_windows().empty());
  // A window rectangle while attached does nothing either.
  send(sm::WindowRect{key, 1400, 100, 320, 184});
  EXPECT_FALSE(placement.flag(0));

  send(sm::WindowGeometry{key, 1400, 100, 320, 184, {1400, 100}, true});
  EXPECT_FALSE(placement.is_attached());
  EXPECT_TRUE(placement.flag(1));
  EXPECT_TRUE(floating_call_shown(win.app));
  EXPECT_FALSE(call_panel_in_window(win.app, 1));  // the host shows it
  EXPECT_EQ(floating_call_rect(win.app), Rect::from_xywh(1400, 100, 320, 184));
  auto windows = win.app.detached_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].window_key, key);
  EXPECT_EQ(windows[0].surface_rect, Rect::from_xywh(1400, 100, 320, 184));
  EXPECT_FALSE(windows[0].settling);
  const double dock = call_dock_height(win.app);
  EXPECT_EQ(windows[0].hit_rect, (Rect{1400 - 20, 100 - 48, 1720 + 20, 284 + dock + 8}));
  send(sm::WindowRect{key, 1400, 100, 320, 184});
  EXPECT_TRUE(placement.flag(0));

  // Painting for the host records the panel's regions after the window's.
  win.draw();
  const std::size_t window_regions = win.app.hit_regions.size();
  EXPECT_TRUE(win.call_regions().empty());
  vesk_ui::paint::Scene scene(2000, 1000);
  {
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::widget::PaintCtx ctx{painter, win.theme, win.text};
    win.app.paint_floating_call(ctx);
  }
  ASSERT_GT(win.app.hit_regions.size(), window_regions);
  EXPECT_EQ(win.app.hit_regions[window_regions].target, UiTarget{ui_target::CallDragHandle{}});
  EXPECT_EQ(win.app.hit_regions[window_regions].rect, (Rect{1388, 60, 1732, 90}));

  // Closing the window brings the surface back, settling in before the window takes it again.
  const auto t0 = Clock::now();
  send(sm::WindowClosed{key});
  EXPECT_TRUE(placement.is_attached());
  EXPECT_TRUE(floating_call_shown(win.app));
  EXPECT_TRUE(placement.is_handoff_animating(t0));
  EXPECT_LT(placement.handoff_progress(t0), 100);
  placement.tick(t0 + fs::kHandoffDuration + std::chrono::milliseconds(1));
  EXPECT_FALSE(floating_call_shown(win.app));
  EXPECT_TRUE(call_panel_in_window(win.app, 1));
  EXPECT_FALSE(placement.is_handoff_animating());

  // Confirmed adoption and a drag back over the window do the same.
  for (auto body : {fs::SurfaceMessage{sm::AdoptionConfirmed{key}},
                    fs::SurfaceMessage{sm::ReattachRequested{key}}}) {
    placement.detach_to_desktop({1400, 100}, {320, 184});
    win.app.handle_surface_message(body);
    EXPECT_TRUE(placement.is_attached()) << body.kind();
    EXPECT_TRUE(placement.flag(2)) << body.kind();
  }
}

TEST(FloatingCall, AHostDragCarriesOnFromTheReportedGeometry) {
  CallWindow win;
  auto& placement = win.app.floating_placement;
  placement.detach_to_desktop({1400, 100}, {320, 184});
  placement.begin_drag({1500, 80});
  placement.update_drag({1550, 90}, win.app.app_bounds(), win.app.app_bounds());
  // The host moved the window along and reports where the surface is now.
  win.app.handle_surface_message(fs::SurfaceMessage{
      sm::WindowGeometry{"active-call:c_v", 1450, 110, 320, 184, {1450, 110}, true}});
  EXPECT_EQ(floating_call_rect(win.app), Rect::from_xywh(1450, 110, 320, 184));
  placement.update_drag({1560, 90}, win.app.app_bounds(), win.app.app_bounds());
  placement.end_drag();
  EXPECT_EQ(floating_call_rect(win.app), Rect::from_xywh(1460, 110, 320, 184));
}

// The host opens the window where the surface was when it left; the pointer has moved on by
// the time the host reports it, and the surface keeps up with the pointer.
TEST(FloatingCall, TheWindowOpenedByADragKeepsUpWithThePointer) {
  CallWindow win;
  auto& placement = win.app.floating_placement;
  const Rect surface = floating_call_rect(win.app);
  placement.begin_drag({800, 210});
  ASSERT_TRUE(placement.update_drag({1300, 210}, win.app.app_bounds(), win.app.app_bounds()));
  request_detached_call_window(win.app);
  const Rect left = win.app.take_surface_request()->request.surface_rect;
  EXPECT_EQ(left, surface.translated(500, 0));
  placement.update_drag({1340, 230}, win.app.app_bounds(), win.app.app_bounds());
  win.app.handle_surface_message(fs::SurfaceMessage{sm::WindowGeometry{
      "active-call:c_v", left.x0, left.y0, left.width(), left.height(), {2000, 400}, true}});
  EXPECT_EQ(floating_call_rect(win.app), left.translated(40, 20));
  placement.update_drag({1400, 230}, win.app.app_bounds(), win.app.app_bounds());
  placement.end_drag();
  EXPECT_EQ(floating_call_rect(win.app), left.translated(100, 20));
}

TEST(FloatingCall, JoiningAnotherChannelChangesTheKeyAndReattaches) {
  CallWindow win;
  win.voice_channel("c_w", "ws", "Lounge");
  win.refresh();
  win.app.floating_placement.detach_to_desktop({1400, 100}, {320, 184});
  EXPECT_EQ(win.app.window_key(), "active-call:c_v");
  win.app.enter_call("c_w");
  EXPECT_EQ(win.app.window_key(), "active-call:c_w");
  EXPECT_TRUE(win.app.floating_placement.is_attached());
  EXPECT_FALSE(floating_call_shown(win.app));
  // Messages for the old call's window are someone else's now.
  win.app.handle_surface_message(fs::SurfaceMessage{
      sm::WindowGeometry{"active-call:c_v", 1400, 100, 320, 184, {1400, 100}, true}});
  EXPECT_TRUE(win.app.floating_placement.is_attached());
}

}  // namespace
}  // namespace chat::testing
