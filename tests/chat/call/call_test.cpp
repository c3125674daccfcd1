// Joining and leaving voice channels, the call controls and their mirror in the document.
#include <gtest/gtest.h>

#include "call_fixture.hpp"

namespace chat {
namespace {

using testing::CallFixture;
using Titles = std::vector<std::string>;
namespace t = ui_target;

// Joining from an expanded view: three actions are dispatched in this order, the pump runs at the
// audio packet pace, the expanded view collapses, and the member record takes the loopback ticket
// that the fixture's SimTransport hands out.
TEST(CallJoin, DispatchesInOrderAndPublishesTheLoopbackTicket) {
  CallFixture f;
  // Set beforehand so that the join's clearing of it can be seen.
  f.app.call_flags.expanded = true;
  join_voice_channel(f.app, f.state, "c_standup");
  EXPECT_EQ(f.dispatched(), (Titles{"Join call", "Update call connection", "Update call state"}));
  EXPECT_TRUE(f.app.call_flags.in_call);
  EXPECT_EQ(f.app.pump_interval(), std::chrono::milliseconds(20));  // the audio packets' pace
  EXPECT_EQ(f.app.call_channel, "c_standup");
  EXPECT_FALSE(f.app.call_flags.expanded);
  EXPECT_TRUE(f.app.refresh_requested);
  auto me = f.member("c_standup", "u_me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->ticket, "sim://local");
  EXPECT_TRUE(me->talking);
  // Joining publishes only the microphone.
  EXPECT_EQ(f.sim().records().published(), std::vector<MediaKind>{MediaKind::Microphone});
}

// A join while in another call dispatches "Leave call" first, then the usual three join actions,
// so the member record moves from one channel to the other.
TEST(CallJoin, AnotherChannelLeavesTheFirstWithoutReleasingMedia) {
  CallFixture f;
  join_voice_channel(f.app, f.state, "c_standup");
  // Restarts the action list so that dispatched() shows only what the second join produced.
  f.begin();
  join_voice_channel(f.app, f.state, "c_huddle");
  EXPECT_EQ(f.dispatched(),
            (Titles{"Leave call", "Join call", "Update call connection", "Update call state"}));
  EXPECT_FALSE(f.member("c_standup", "u_me"));
  EXPECT_TRUE(f.member("c_huddle", "u_me"));
  EXPECT_EQ(f.app.call_channel, "c_huddle");
}

// Rejoining the current channel resets expanded, deafened and sharing but keeps the participant
// list open, and it never leaves.
TEST(CallJoin, TheSameChannelAgainClearsTheEntryFlagsWithoutLeaving) {
  CallFixture f;
  join_voice_channel(f.app, f.state, "c_standup");
  f.app.call_flags.expanded = f.app.call_flags.deafened = f.app.call_flags.sharing = true;
  f.app.call_flags.participants_open = true;
  f.begin();
  join_voice_channel(f.app, f.state, "c_standup");
  // Checks each title rather than the exact list, so this test fixes only that no leave happens.
  for (const auto& title : f.dispatched()) EXPECT_NE(title, "Leave call");
  const CallFlags& c = f.app.call_flags;
  EXPECT_TRUE(c.in_call);
  EXPECT_FALSE(c.expanded || c.deafened || c.sharing);
  EXPECT_TRUE(c.participants_open);  // joining keeps it
  EXPECT_TRUE(f.member("c_standup", "u_me"));
}

// Flags set while out of a call go into the member record with the join itself; talking is false
// because muted is set.
TEST(CallJoin, MutedAndAudioOnlyBeforeJoiningArePublishedAtOnce) {
  CallFixture f;
  f.app.call_flags.muted = true;
  f.app.call_flags.audio_only = true;
  join_voice_channel(f.app, f.state, "c_standup");
  auto me = f.member("c_standup", "u_me");
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->talking);
  EXPECT_TRUE(me->muted);
  EXPECT_TRUE(me->audio_only);
  EXPECT_TRUE(f.app.call_flags.muted);
}

// With restricted permissions the join changes neither the document nor the flags, publishes
// nothing and asks for no refresh.
TEST(CallJoin, WithoutWritePermissionNothingHappens) {
  CallFixture f;
  f.deny_writes();
  join_voice_channel(f.app, f.state, "c_standup");
  EXPECT_TRUE(f.dispatched().empty());
  EXPECT_FALSE(f.app.call_flags.in_call);
  EXPECT_FALSE(f.app.refresh_requested);
  EXPECT_TRUE(f.sim().records().published().empty());
}

// Only other members that hold a ticket become peers, each as CallPeer{user, false}; u_me is left
// out by its user id even though it has a ticket.
TEST(CallPeers, ConnectsEveryOtherMemberWithATicket) {
  CallFixture f;
  // c_huddle holds three seeded members without tickets; give one a ticket.
  doc_set_call_ticket(f.doc(), "c_huddle", "u_mara", "sim://mara");
  auto members = doc_read_call_participants(f.doc(), "c_huddle");
  join_voice_channel(f.app, f.state, "c_huddle");
  std::vector<CallPeer> want;
  for (const auto& m : doc_read_call_participants(f.doc(), "c_huddle"))
    if (m.user != "u_me" && m.ticket) want.push_back(CallPeer{m.user, false});
  EXPECT_EQ(f.sim().records().peers(), want);
  // Guards against a pass where both lists are empty.
  EXPECT_FALSE(want.empty());
  // The transport hears every turn whose endpoints may reach it: the members' tickets in a call,
  // nobody's out of one.
  auto& rec = f.record();
  f.sync();
  EXPECT_EQ(rec.call_tickets, std::vector<std::string>{"sim://mara"});
  run_call_command(f.app, f.state, t::CallLeave{});
  f.sync();
  // After leaving, the list is set to empty rather than left unset, so the transport stops
  // reaching the former members.
  EXPECT_EQ(rec.call_tickets, std::vector<std::string>{});
  // Out of a call nothing is connected.
  ChatApp idle = initial_app_state();
  connect_call_peers(idle, f.state);
  EXPECT_TRUE(dynamic_cast<SimTransport&>(*idle.media_transport).records().peers().empty());
}

// The flag rules of the call controls, in and out of a call.
TEST(CallCommands, FlagRules) {
  // A case's after-flags get in_call from the case, and publishes tells whether exactly one
  // "Update call state" must be dispatched.
  struct Case {
    const char* name;
    bool in_call;
    CallFlags before;
    void (*run)(ChatApp&, vesk_ui::state::State&);
    CallFlags after;  // in_call is taken from the case
    bool publishes;
  };
  // Builds flags in which only muted, deafened and audio_only are chosen; every other field keeps
  // its default.
  auto flags = [](bool muted, bool deafened, bool audio_only) {
    CallFlags c;
    c.muted = muted;
    c.deafened = deafened;
    c.audio_only = audio_only;
    return c;
  };
  auto mute = [](ChatApp& a, vesk_ui::state::State& s) { run_call_command(a, s, t::CallMute{}); };
  auto deafen = [](ChatApp& a, vesk_ui::state::State& s) {
    run_call_command(a, s, t::CallDeafen{});
  };
  auto audio = [](ChatApp& a, vesk_ui::state::State& s) {
    run_call_command(a, s, t::CallAudioOnly{});
  };
  // For example, "deafen mutes" goes from (false, false, false) to (true, true, false), and
  // "undeafen keeps muted" goes from (true, true, false) to (true, false, false).
  const Case cases[] = {
      {"mute", true, flags(false, false, false), mute, flags(true, false, false), true},
      {"unmute while deafened clears deafened", true, flags(true, true, false), mute,
       flags(false, false, false), true},
      {"deafen mutes", true, flags(false, false, false), deafen, flags(true, true, false), true},
      {"undeafen keeps muted", true, flags(true, true, false), deafen, flags(true, false, false),
       true},
      {"audio only", true, flags(false, false, false), audio, flags(false, false, true), true},
      {"mute out of a call flips but publishes nothing", false, flags(false, false, false), mute,
       flags(true, false, false), false},
      {"deafen out of a call", false, flags(false, false, false), deafen, flags(true, true, false),
       false},
      {"audio only out of a call", false, flags(false, false, true), audio,
       flags(false, false, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallFixture f;
    // The join sets in_call; the case's flags then overwrite the flags the join produced while
    // keeping that in_call, so the join's own resets do not affect the case.
    if (c.in_call) join_voice_channel(f.app, f.state, "c_standup");
    CallFlags before = c.before;
    before.in_call = f.app.call_flags.in_call;
    f.app.call_flags = before;
    // Started after the join, so only the command under test is counted.
    f.begin();
    c.run(f.app, f.state);
    CallFlags want = c.after;
    want.in_call = c.in_call;
    EXPECT_EQ(f.app.call_flags, want);
    EXPECT_EQ(f.dispatched(), c.publishes ? Titles{"Update call state"} : Titles{});
    if (c.publishes) {
      auto me = f.member("c_standup", "u_me");
      ASSERT_TRUE(me);
      EXPECT_EQ(me->muted, want.muted);
      // The record's talking flag is always the opposite of muted.
      EXPECT_EQ(me->talking, !want.muted);
      EXPECT_EQ(me->deafened, want.deafened);
      EXPECT_EQ(me->audio_only, want.audio_only);
    }
  }
}

// With restricted permissions, mute, deafen, audio-only and share leave the flags unchanged and
// never ask the screen source.
TEST(CallCommands, PermissionGates) {
  CallFixture f;
  join_voice_channel(f.app, f.state, "c_standup");
  f.deny_writes();
  f.begin();
  const CallFlags before = f.app.call_flags;
  run_call_command(f.app, f.state, t::CallMute{});
  run_call_command(f.app, f.state, t::CallDeafen{});
  run_call_command(f.app, f.state, t::CallAudioOnly{});
  run_call_command(f.app, f.state, t::CallShareScreen{});
  EXPECT_EQ(f.app.call_flags, before);
  EXPECT_EQ(f.screen->requests, 0);
  // Expanding and the participant list never need permission; neither does leaving.
  run_call_command(f.app, f.state, t::CallExpand{});
  run_call_command(f.app, f.state, t::CallParticipantsToggle{});
  EXPECT_TRUE(f.app.call_flags.expanded);
  EXPECT_TRUE(f.app.call_flags.participants_open);
  // Expanding and toggling the participant list only change local flags and dispatch nothing.
  EXPECT_TRUE(f.dispatched().empty());
  run_call_command(f.app, f.state, t::CallLeave{});
  EXPECT_FALSE(f.app.call_flags.in_call);
}

// Outside a call, sharing never asks the screen source, even when a stream is ready, and leaving
// dispatches nothing and requests no refresh.
TEST(CallCommands, ShareAndLeaveNeedACall) {
  CallFixture f;
  f.screen->answer = ScreenStream{42, 1280, 960};
  run_call_command(f.app, f.state, t::CallShareScreen{});
  run_call_command(f.app, f.state, t::CallLeave{});
  EXPECT_EQ(f.screen->requests, 0);
  EXPECT_FALSE(f.app.call_flags.sharing);
  EXPECT_TRUE(f.dispatched().empty());
  EXPECT_FALSE(f.app.refresh_requested);
}

TEST(CallCommands, ScreenShareStartsOnlyWhenTheDesktopGrantsAStream) {
  CallFixture f;
  join_voice_channel(f.app, f.state, "c_standup");
  f.begin();
  // Refused by the desktop: nothing changes and nothing is published.
  f.app.refresh_requested = false;
  // The fake answers with no stream by default, which counts as a refusal.
  run_call_command(f.app, f.state, t::CallShareScreen{});
  EXPECT_EQ(f.screen->requests, 1);
  EXPECT_FALSE(f.app.call_flags.sharing);
  EXPECT_TRUE(f.dispatched().empty());
  EXPECT_FALSE(f.app.refresh_requested);
  // Granted (the PipeWire capture cannot start here, but the share counts as started).
  f.screen->answer = ScreenStream{42, 1280, 960};
  run_call_command(f.app, f.state, t::CallShareScreen{});
  EXPECT_TRUE(f.app.call_flags.sharing);
  EXPECT_TRUE(f.app.refresh_requested);
  EXPECT_EQ(f.dispatched(), Titles{"Start presenting"});
  EXPECT_TRUE(f.member("c_standup", "u_me")->sharing);
  // Stopping needs no new grant.
  f.begin();
  run_call_command(f.app, f.state, t::CallShareScreen{});
  // The count stays at the two requests made by the refusal and the grant, because stopping does
  // not ask again.
  EXPECT_EQ(f.screen->requests, 2);
  EXPECT_FALSE(f.app.call_flags.sharing);
  EXPECT_EQ(f.dispatched(), Titles{"Stop presenting"});
}

TEST(CallCommands, LeaveDispatchesClearsAndTheNextTurnReleasesMedia) {
  CallFixture f;
  join_voice_channel(f.app, f.state, "c_standup");
  // The test environment pins test elements, so both captures open here.
  f.sync();  // starts the microphone and camera
  EXPECT_TRUE(f.app.mic_capture);
  EXPECT_TRUE(f.app.camera_capture);
  f.app.call_flags.muted = true;
  f.begin();
  f.app.refresh_requested = false;
  run_call_command(f.app, f.state, t::CallLeave{});
  EXPECT_EQ(f.dispatched(), Titles{"Leave call"});
  EXPECT_FALSE(f.app.call_flags.in_call);
  // muted is kept across the leave, and call_channel keeps the last channel.
  EXPECT_TRUE(f.app.call_flags.muted);  // outlives the call
  EXPECT_EQ(f.app.call_channel, "c_standup");
  EXPECT_TRUE(f.app.refresh_requested);
  // The leave unpublishes everything that the join published.
  EXPECT_TRUE(f.sim().records().published().empty());
  EXPECT_FALSE(f.member("c_standup", "u_me"));
  f.sync();
  // The captures and the camera encoder are released by the next sync, not by the leave command
  // itself.
  EXPECT_FALSE(f.app.mic_capture || f.app.camera_capture || f.app.camera_encoder);
  EXPECT_FALSE(f.app.pump_interval());  // the host stops pumping on its clock
}

TEST(CallSetters, EnterAndClearKeepWhatTheyMust) {
  ChatApp app = initial_app_state();
  // Flags are given by position here: enter_call sets the first field, clears the second, fifth
  // and last, and keeps the others.
  app.call_flags = CallFlags{false, true, true, true, true, true, true};
  app.enter_call("c_x");
  EXPECT_EQ(app.call_flags, (CallFlags{true, false, true, true, false, true, false}));
  app.call_flags.deafened = app.call_flags.sharing = app.call_flags.expanded = true;
  app.clear_call();
  // clear_call resets the first, second and last fields but keeps the fifth, which the line above
  // had just set, and it leaves the channel as it was.
  EXPECT_EQ(app.call_flags, (CallFlags{false, false, true, true, true, true, false}));
  EXPECT_EQ(app.call_channel, "c_x");
}

}  // namespace
}  // namespace chat
