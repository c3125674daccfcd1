// Control ids, accessible labels, roles and pressed states of the targets, and the focus list.
#include <gtest/gtest.h>

#include "app/input/ui_target.hpp"
#include "interaction_fixture.hpp"

namespace chat {
namespace {

namespace t = ui_target;
using testing::Interaction;
using vesk_ui::Rect;

// --- targets ---------------------------------------------------------------------------------

struct ControlCase {
  UiTarget target;
  std::string id;
  std::optional<std::string> label;  // none: no synthetic control
  std::uint8_t role = 0;
  bool pressed = false;
};

// Each case always checks the control id; the label, role, pressed state and rectangle are checked
// only when synthetic_control returns a control, which happens exactly for the cases that give a
// label.
TEST(UiTargets, ControlIdsLabelsRolesAndPressedStates) {
  Interaction f;
  // With the microphone muted, the CallMute case expects pressed true, while CallDeafen, left
  // unset, expects false.
  f.app.call_flags.muted = true;
  // The inbox counts what it lists: #random's unread, not the voice channel's.
  f.message("c_rand", "x1", "u_ann");
  // The refresh comes after the message so that the Inbox case can expect "1 unread".
  f.refresh();
  const std::vector<ControlCase> cases = {
      {t::Inbox{}, "chat.inbox", "Inbox, 1 unread", 6, false},
      {t::CurrentContext{}, "chat.current-context", "Acme channels, current workspace", 6, true},
      {t::Channel{"c_gen"}, "chat.channel:c_gen", "# general", 9, true},
      {t::VoiceChannel{"v_lounge"}, "chat.voice-channel:v_lounge", "🔊 Lounge, 3 unread", 9, false},
      {t::Channel{"c_gone"}, "chat.channel:c_gone", std::nullopt},
      {t::CategoryToggle{"cat_team"}, "chat.category-toggle:cat_team", "Team Collapse", 18, true},
      {t::CategoryToggle{"cat_gone"}, "chat.category-toggle:cat_gone", "category Collapse", 18,
       true},
      {t::AddChannel{"ws_a", "cat_team"}, "chat.add-channel:ws_a:cat_team", "Add channel", 17},
      {t::Reaction{"m1", "👍"}, "chat.reaction:m1:👍", "Remove 👍 reaction", 18, true},
      {t::Reaction{"m_gone", "👍"}, "chat.reaction:m_gone:👍", "Add 👍 reaction", 18, false},
      {t::AddReaction{"m1", {10, 20}}, "chat.add-reaction:m1", "Add reaction", 17},
      {t::EditHistory{"m1", {3, 4}}, "chat.edit-history:m1", "Show edit history", 17},
      {t::MessageMenu{"m\"1\\"}, "chat.control:MessageMenu { msg: \"m\\\"1\\\\\" }", std::nullopt},
      {t::CallDragHandle{}, "chat.control:CallDragHandle", std::nullopt},
      {t::Dismiss{}, "chat.control:Dismiss", std::nullopt},
      {t::FocusRename{}, "chat.rename", "Rename field", 25},
      {t::FocusMain{}, "chat.composer", "Message composer", 26},
      {t::EmojiChoice{"🎉"}, "chat.emoji-choice:🎉", "Choose 🎉", 17},
      {t::AttachPick{"/srv/files/report.pdf"}, "chat.attach-pick:/srv/files/report.pdf",
       "Attach report.pdf", 17},
      {t::CallMute{}, "chat.call-mute", "Mute microphone", 18, true},
      {t::CallDeafen{}, "chat.call-deafen", "Deafen call audio", 18, false},
      {t::ToggleRightFlap{}, "chat.toggle-details", "Show people or thread", 17},
  };
  for (const auto& c : cases) {
    // Tagging each iteration with its id lets a failure name the case.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(control_id(c.target), c.id);
    auto control = synthetic_control(f.app, {Rect{1, 2, 3, 4}, c.target});
    // ASSERT ends the test on a mismatch, so `*c.label` below is never dereferenced when the label
    // is absent.
    ASSERT_EQ(control.has_value(), c.label.has_value());
    if (!control) continue;
    EXPECT_EQ(control->label, *c.label);
    EXPECT_EQ(control->role, c.role);
    EXPECT_EQ(control->pressed, c.pressed);
    EXPECT_EQ(control->rect, (Rect{1, 2, 3, 4}));
  }
}

TEST(UiTargets, InboxModeNamesTheWorkspaceBeforeTheUnreadCount) {
  Interaction f;
  f.app.inbox_mode = true;
  // An empty rectangle is enough here, since only the label is checked.
  auto c = synthetic_control(f.app, {Rect{}, t::VoiceChannel{"v_lounge"}});
  ASSERT_TRUE(c);
  // Compared with the table's "🔊 Lounge, 3 unread", inbox mode inserts the workspace name between
  // the channel name and the count.
  EXPECT_EQ(c->label, "🔊 Lounge, from Acme, 3 unread");
}

TEST(UiTargets, FocusTargetsKeepTheFirstOfEachControlIdAndSkipPointerOnlyTargets) {
  Interaction f;
  // The composer's rectangle is set so that the FocusMain target reports it instead of its 1×1
  // region.
  f.app.composer.set_layout_rect(Rect{100, 700, 900, 760});
  f.region({0, 0, 10, 10}, t::Channel{"c_gen"});
  f.region({0, 0, 10, 10}, t::MessageMenu{"m1"});
  f.region({50, 0, 60, 10}, t::Channel{"c_gen"});
  f.region({0, 0, 1, 1}, t::FocusMain{});
  f.region({0, 0, 5, 5}, t::Dismiss{});
  auto targets = focus_targets(f.app);
  // MessageMenu and Dismiss are pointer-only and skipped, leaving c_gen and the composer.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].rect, (Rect{0, 0, 10, 10}));
  EXPECT_EQ(targets[1].rect, (Rect{100, 700, 900, 760}));  // the editor's own rectangle
}

}  // namespace
}  // namespace chat
