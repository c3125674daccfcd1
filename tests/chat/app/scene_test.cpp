// Scene presets put the demo app into the states the screenshots show.
#include <gtest/gtest.h>

#include "app/turn/screenshot.hpp"
#include "app/turn/startup.hpp"
#include "fixture.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

// A Scene is the seeded demo app with a named screenshot scenario applied. With turn set, it runs
// one sync against a fresh State so that effects applied during a sync, such as focus, caret,
// presets, seeding and the picker, are in place before the checks.
struct Scene {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  explicit Scene(std::string_view name, bool turn = false) {
    apply_screenshot_scenario(app, name);
    if (turn) app.sync(state);
  }
};

TEST(AppScenes, ResetScenesCloseTheThreadAndTheDetails) {
  // The empty name, an unknown name and a collapse name are included. Each still resets the view:
  // no thread, details hidden at value 0, no call and no drag.
  for (std::string_view name : {"narrow", "history", "compact", "msgmenu", "attach", "edit",
                                "composer", "", "no-such-scene", "floating-call-collapse-300"}) {
    SCOPED_TRACE(name);
    Scene s(name);
    EXPECT_FALSE(s.app.open_thread);
    EXPECT_EQ(s.app.details_toggle.value, 0);
    EXPECT_EQ(s.app.details_toggle.override_, AnimatedToggle::Override::Hidden);
    EXPECT_FALSE(s.app.call_flags.in_call);
    EXPECT_FALSE(s.app.floating_placement.is_dragging());
  }
  // Narrow also hides the sidebar outright, with its override Hidden and value 0.
  Scene narrow("narrow");
  EXPECT_EQ(narrow.app.sidebar_toggle.override_, AnimatedToggle::Override::Hidden);
  EXPECT_EQ(narrow.app.sidebar_toggle.value, 0);
  Scene history("history");
  EXPECT_FALSE(history.app.at_bottom);
  // History leaves the view scrolled 220 up from the bottom, so at_bottom is false.
  EXPECT_EQ(history.app.scroll_offset, 220);
}

TEST(AppScenes, ThreadsPeopleAndCalls) {
  // People shows the details panel through a Shown override without opening a thread, unlike
  // thread-narrow, whose details value is 1.
  Scene people("people");
  EXPECT_FALSE(people.app.open_thread);
  EXPECT_EQ(people.app.details_toggle.override_, AnimatedToggle::Override::Shown);
  Scene thread("thread-narrow");
  EXPECT_EQ(thread.app.open_thread, "m_concept");
  EXPECT_EQ(thread.app.details_toggle.value, 1);
  // Collaboration opens the thread and joins the huddle call at once, with the call not expanded.
  // Call and share expand it, and only share turns on sharing.
  Scene collab("collaboration");
  EXPECT_EQ(collab.app.open_thread, "m_concept");
  EXPECT_TRUE(collab.app.call_flags.in_call);
  EXPECT_EQ(collab.app.call_channel, "c_huddle");
  EXPECT_FALSE(collab.app.call_flags.expanded);
  Scene call("call");
  EXPECT_TRUE(call.app.call_flags.expanded);
  EXPECT_FALSE(call.app.call_flags.sharing);
  Scene share("share");
  EXPECT_TRUE(share.app.call_flags.expanded);
  EXPECT_TRUE(share.app.call_flags.sharing);
  Scene floating("floating-call");
  EXPECT_TRUE(floating.app.call_flags.in_call);
  EXPECT_FALSE(floating.app.call_flags.expanded);
}

TEST(AppScenes, MenusEditorsAndTheComposer) {
  Scene context("context");
  EXPECT_EQ(context.app.open_thread, "m_concept");
  // The context scene opens the channel menu for c_frontend with five items, the destructive
  // Delete first, in a popup whose corner is at 240, 230.
  ASSERT_TRUE(context.app.has_open_popup());
  EXPECT_EQ(context.app.context_menu->subject,
            (MenuSubject{MenuSubject::Kind::Channel, "c_frontend"}));
  std::vector<std::string> labels;
  for (const auto& item : context.app.context_menu->menu.items()) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Delete", "Archive / unarchive", "Rename", "Move up",
                                              "Move down"}));
  EXPECT_TRUE(context.app.context_menu->menu.items()[0].destructive);
  EXPECT_EQ(context.app.popup_rect()->x0, 240);
  EXPECT_EQ(context.app.popup_rect()->y0, 230);

  Scene msgmenu("msgmenu");
  ASSERT_TRUE(msgmenu.app.context_menu);
  // A message menu lists its items by kind rather than by label.
  EXPECT_EQ(msgmenu.app.context_menu->kinds, (std::vector<MenuItemKind>{MenuItemKind::EditMessage, MenuItemKind::PinToggle,
                                       MenuItemKind::DeleteMessage}));

  // The edit scene needs a sync before its focus and caret apply. The caret ends at 125 in m_me2's
  // edit field, and the main composer loses focus.
  Scene edit("edit", true);
  EXPECT_EQ(edit.app.edited_message, "m_me2");
  EXPECT_EQ(edit.app.edit_field.caret(), 125u);
  EXPECT_TRUE(edit.app.edit_field.focused());
  EXPECT_FALSE(edit.app.composer.focused());

  Scene composer("composer", true);
  // After the sync, the composer shows the preset exactly.
  EXPECT_EQ(composer.app.composer.text(), *composer.app.composer_preset);
  EXPECT_TRUE(composer.app.composer.text().ends_with("Please check teh adress"));
}

TEST(AppScenes, AttachmentPicker) {
  Scene attach("attach");
  EXPECT_TRUE(attach.app.attachment_picker_open);
  ASSERT_EQ(attach.app.picker_entries.size(), 2u);
  EXPECT_EQ(attach.app.picker_entries[1].size, 132480u);
  // Loading shows the picker empty although the attach preset filled it first.
  Scene loading("attach-loading", true);
  // After the sync, the loading scene has no entries and no pending request, only its status line.
  EXPECT_TRUE(loading.app.picker_entries.empty());
  EXPECT_EQ(loading.app.pending_picker_request, 0u);
  EXPECT_EQ(loading.app.attachment_status, "Loading attachments…");
  Scene error("attach-error");
  // The error scene keeps the two entries and shows the failure text as its status.
  EXPECT_EQ(error.app.picker_entries.size(), 2u);
  EXPECT_EQ(error.app.attachment_status, "Attachment import failed: file is unavailable");
}

TEST(AppScenes, StarterSeedsTheHomeWorkspace) {
  // The starter scene seeds just the home workspace, while the demo scenes keep several
  // workspaces, with c_crit current in compact.
  Scene starter("starter", true);
  ASSERT_EQ(starter.app.workspace_list.size(), 1u);
  EXPECT_EQ(starter.app.workspace_list[0].name, "My Workspace");
  Scene demo("compact", true);
  EXPECT_GT(demo.app.workspace_list.size(), 1u);
  EXPECT_EQ(demo.app.current_channel, "c_crit");
}

TEST(AppScenes, FloatingCallAfterLayout) {
  // Each scene is synced, laid out at 1280×800, and only then given its floating-call scenario,
  // which is the order every check below relies on.
  auto laid_out = [](std::string_view name) {
    auto s = std::make_unique<Scene>(name, true);
    EXPECT_TRUE(testing::lay_out(s->app, 1280, 800));
    apply_floating_call_scenario(s->app, name);
    return s;
  };
  auto attached = laid_out("floating-call-attached");
  EXPECT_TRUE(attached->app.floating_placement.is_attached());
  // Attached placement reports a handoff of 1000, and the returning drag reports 500.
  EXPECT_EQ(attached->app.floating_placement.handoff_progress(), 1000);

  auto detached = laid_out("floating-call");
  EXPECT_FALSE(detached->app.floating_placement.is_attached());
  // The app bounds are passed as both arguments. The floating rect starts at 760, 300 and is a
  // quarter of the 1280 width, which is 320.
  auto r =
      detached->app.floating_placement.rect(detached->app.app_bounds(), detached->app.app_bounds());
  EXPECT_EQ(r.x0, 760);
  EXPECT_EQ(r.y0, 300);
  EXPECT_DOUBLE_EQ(r.width(), 1280 * 0.25);

  auto hover = laid_out("floating-call-hover");
  EXPECT_EQ(hover->app.hovered_call_control, UiTarget{ui_target::CallLeave{}});

  auto returning = laid_out("floating-call-returning");
  EXPECT_TRUE(returning->app.floating_placement.is_dragging());
  EXPECT_EQ(returning->app.floating_placement.handoff_progress(), 500);
  auto returned = laid_out("floating-call-returned");
  EXPECT_TRUE(returned->app.floating_placement.is_attached());
  EXPECT_FALSE(returned->app.floating_placement.is_dragging());

  // Not a launch-record scene: no call, but the collapse step is taken.
  auto collapse = laid_out("floating-call-collapse-+250");
  EXPECT_FALSE(collapse->app.call_flags.in_call);
  EXPECT_TRUE(collapse->app.view_transition.running);
  EXPECT_DOUBLE_EQ(collapse->app.view_transition.value, 0.75);
  // 70000 is above 65535, so the transition is not started at all.
  auto beyond = laid_out("floating-call-collapse-70000");  // does not fit in 16 bits
  EXPECT_FALSE(beyond->app.view_transition.running);
}

}  // namespace
}  // namespace chat
