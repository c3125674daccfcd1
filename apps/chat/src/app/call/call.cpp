/*
 * Keeps the local call (call_flags, call_channel) and its rows in the workspace document in step.
 * Commands and joining change the flags first, then write them through dispatch_own, which holds a
 * LocalCallActions::Own guard over app.dispatch. follow_local_call_actions takes call actions
 * about the local user that arrived by other roads and replays them through the same commands, so
 * the flags, the document and the media transport agree. connect_call_peers wires the transport to
 * the members' tickets.
 */
#include "app/call/call.hpp"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "actions/builders.hpp"
#include "app/call/media_pump.hpp"
#include "doc/readers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

// --- the call record ---------------------------------------------------------------------------

void ChatApp::enter_call(std::string_view channel) {
  // Entering resets deafened, sharing and expansion but keeps muted, so a muted user joins the new
  // call still muted.
  call_flags.in_call = true;
  call_channel = channel;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.deafened = false;
  call_flags.sharing = false;
  forget_device_failures(*this);
  published_talking.reset();
}

void ChatApp::clear_call() {
  // call_channel, muted, deafened and audio_only are left as they were. Only in_call false marks
  // the call as over, and the publish and connect functions check that flag first.
  call_flags.in_call = false;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.sharing = false;
}

// --- publishing --------------------------------------------------------------------------------

namespace {

// The call's own writes: what it publishes already is the local state, nothing to follow.
void dispatch_own(ChatApp& app, vesk_ui::state::State& state, const ChatAction& action) {
  // The Own guard lives for exactly this one dispatch.
  LocalCallActions::Own own(app.local_call_actions.get());
  app.dispatch(state, action);
}

}  // namespace

bool talking_now(const ChatApp& app) {
  return !app.call_flags.muted && !app.capture_failed;
}

void publish_call_state(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  const CallFlags& f = app.call_flags;
  const bool talking = talking_now(app);
  dispatch_own(app, state,
               ChatAction{chat_action::SetCallState{app.call_channel, app.local_identity.id,
                                                     talking, f.muted, f.deafened, f.audio_only}});
  // Recorded after the dispatch: the talking value last written. enter_call resets it to none.
  app.published_talking = talking;
}

void publish_screen_share(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  dispatch_own(app, state,
               ChatAction{chat_action::SetScreenShare{app.call_channel, app.local_identity.id,
                                                      app.call_flags.sharing}});
}

void connect_call_peers(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  auto participants = doc_read_call_participants(state.document(), app.call_channel);
  std::vector<std::string> tickets;
  const CallFlags& f = app.call_flags;
  for (const auto& p : participants) {
    // Another member may have written this user's row: the others must see the true state.
    if (p.user == app.local_identity.id && app.can_write() &&
        (p.muted != f.muted || p.deafened != f.deafened || p.audio_only != f.audio_only ||
         p.talking != talking_now(app)))
      publish_call_state(app, state);
    // The local row and members with no ticket yet are skipped. Since this runs on every pump
    // turn, a ticket written later is picked up on a later turn.
    if (p.user == app.local_identity.id || !p.ticket) continue;
    app.media_transport->connect(*p.ticket);
    app.media_transport->add_peer(CallPeer{p.user, false});
    tickets.push_back(*p.ticket);
  }
  // Only the members' endpoints may reach us; the transport closes anyone else's connection.
  app.media_transport->set_call_tickets(std::move(tickets));
  note_call_member_keys(app, participants);
}

// --- cues --------------------------------------------------------------------------------------

void play_join_cue(const ChatApp& app) {
  play_tone(app.cues_enabled, 0);
}

void play_leave_cue(const ChatApp& app) {
  play_tone(app.cues_enabled, 1);
}

// --- joining -----------------------------------------------------------------------------------

void join_voice_channel(ChatApp& app, vesk_ui::state::State& state, std::string_view channel) {
  if (!app.can_write()) return;
  const std::string user = app.local_identity.id;
  const std::string target(channel);
  // Switching channels writes the leave for the old channel first. Rejoining the same channel
  // writes no leave.
  if (app.call_flags.in_call && app.call_channel != target)
    dispatch_own(app, state, leave_call_action(app.call_channel, user));
  // enter_call must come before the publishes, because publish_call_state and connect_call_peers
  // return at once while in_call is false.
  app.enter_call(target);
  dispatch_own(app, state, join_call_action(target, user));
  // A transport with no ticket yet writes no SetCallTicket row.
  if (auto ticket = app.media_transport->ticket())
    dispatch_own(app, state,
                 ChatAction{chat_action::SetCallTicket{target, user, std::move(*ticket)}});
  publish_call_state(app, state);
  app.media_transport->publish(MediaKind::Microphone);
  connect_call_peers(app, state);
  play_join_cue(app);
  app.refresh_requested = true;
}

// --- the call commands -------------------------------------------------------------------------

void run_call_command(ChatApp& app, vesk_ui::state::State&,
                      const ui_target::CallParticipantsToggle&) {
  // This changes only a panel flag: it needs no write permission and no call, and writes nothing
  // to the document.
  app.call_flags.participants_open = !app.call_flags.participants_open;
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallMute&) {
  if (!app.can_write()) return;
  CallFlags& f = app.call_flags;
  // Unmuting also undeafens and clears both failure flags. For example, a deafened (so muted) user
  // runs this command and ends with muted false and deafened false. Muting leaves deafened alone.
  f.muted = !f.muted;
  if (!f.muted) {
    f.deafened = false;
    app.capture_failed = false;  // switched back on: try the microphone again
    app.playback_failed = false;
  }
  publish_call_state(app, state);
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallDeafen&) {
  if (!app.can_write()) return;
  CallFlags& f = app.call_flags;
  f.deafened = !f.deafened;
  // Deafening forces muted on. Undeafening leaves muted as it is, so deafen followed by undeafen
  // ends muted.
  if (f.deafened) f.muted = true;
  else app.playback_failed = false;  // switched back on: try the sound output again
  publish_call_state(app, state);
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state,
                      const ui_target::CallAudioOnly&) {
  if (!app.can_write()) return;
  app.call_flags.audio_only = !app.call_flags.audio_only;
  publish_call_state(app, state);
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state,
                      const ui_target::CallShareScreen&) {
  // Stopping a share needs only a running call, not write permission. Starting needs both, plus a
  // start_screen_share that succeeds; otherwise nothing changes.
  if (!app.call_flags.in_call) return;
  if (app.call_flags.sharing) {
    app.call_flags.sharing = false;
    stop_screen_share(app);
    publish_screen_share(app, state);
    app.refresh_requested = true;
    return;
  }
  if (!app.can_write()) return;
  if (!start_screen_share(app)) return;
  app.call_flags.sharing = true;
  publish_screen_share(app, state);
  app.refresh_requested = true;
}

void run_call_command(ChatApp& app, vesk_ui::state::State&, const ui_target::CallExpand&) {
  // Expansion is a view flag only; nothing is written to the document.
  app.call_flags.expanded = !app.call_flags.expanded;
  app.refresh_requested = true;
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallLeave&) {
  if (!app.call_flags.in_call) return;
  // The leave is written before clear_call. Only the microphone publication is stopped here,
  // whereas leave_call_on_exit stops all three kinds.
  dispatch_own(app, state, leave_call_action(app.call_channel, app.local_identity.id));
  app.media_transport->unpublish(MediaKind::Microphone);
  app.clear_call();
  play_leave_cue(app);
  app.refresh_requested = true;
}

// --- the program's own rows --------------------------------------------------------------------

void drop_stale_call_rows(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.can_write()) return;
  const Document& doc = state.document();
  // Leaves are gathered during the scan and dispatched after it, so the document is not changed
  // while its channel and participant lists are being walked.
  std::vector<ChatAction> leaves;
  for (const auto& channel : doc_read_channels(doc)) {
    if (channel.kind != ChannelKind::Voice) continue;
    // The running call's own row is kept; a local user's row in any other voice channel is
    // dropped.
    if (app.call_flags.in_call && app.call_channel == channel.id) continue;
    for (const auto& p : doc_read_call_participants(doc, channel.id))
      if (app.is_local_user(p.user)) leaves.push_back(leave_call_action(channel.id, p.user));
  }
  for (const auto& leave : leaves) dispatch_own(app, state, leave);
}

void leave_call_on_exit(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  // Sharing is stopped before the leave row is written. Unlike CallLeave, no cue plays.
  if (app.call_flags.sharing) stop_screen_share(app);
  dispatch_own(app, state, leave_call_action(app.call_channel, app.local_identity.id));
  for (MediaKind kind : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenSharing})
    app.media_transport->unpublish(kind);
  app.clear_call();
}

// --- following the document's road ------------------------------------------------------------

namespace {

// A change of the local user's flags made elsewhere, run as the window's own commands would run
// it: each flag that differs is switched by its command, so the commands' rules hold (deafening
// mutes, unmuting undeafens) and the result is published.
void follow_call_state(ChatApp& app, vesk_ui::state::State& state,
                       const ChatAction::SetCallState& wanted) {
  CallFlags& f = app.call_flags;
  // Only the flags the action changed count: "Unmute" on a deafened user writes deafened as it
  // was, and unmuting undeafens.
  const bool mute = wanted.muted != f.muted, deafen = wanted.deafened != f.deafened;
  bool ran = false;
  if (mute) {
    run_call_command(app, state, ui_target::CallMute{});
    ran = true;
  }
  // Checking deafen alone is not enough, because the mute command may already have changed
  // deafened. Example: a deafened user and an action with muted false and deafened false. mute and
  // deafen are both true, and unmuting clears deafened, so the recheck skips CallDeafen, which
  // would otherwise deafen and mute again.
  if (deafen && wanted.deafened != f.deafened) {
    run_call_command(app, state, ui_target::CallDeafen{});
    ran = true;
  }
  // audio_only is compared after the other commands ran; neither of them touches it.
  if (wanted.audio_only != f.audio_only) {
    run_call_command(app, state, ui_target::CallAudioOnly{});
    ran = true;
  }
  // The flags were already so; the talking flag written must still be the true one.
  if (!ran && wanted.talking != talking_now(app)) publish_call_state(app, state);
  app.refresh_requested = true;
}

}  // namespace

void follow_local_call_actions(ChatApp& app, vesk_ui::state::State& state) {
  // Actions are taken only after follow has read the current document. Each action about another
  // user is ignored.
  app.local_call_actions->follow(state.document());
  for (const ChatAction& action : app.local_call_actions->take()) {
    const std::string& me = app.local_identity.id;
    const CallFlags& f = app.call_flags;
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, ChatAction::JoinCall>) {
            // A join for the channel already in use is ignored. A join for another channel goes
            // through join_voice_channel, which leaves the current call first.
            if (a.user != me || (f.in_call && app.call_channel == a.channel)) return;
            join_voice_channel(app, state, a.channel);
          } else if constexpr (std::is_same_v<T, ChatAction::LeaveCall>) {
            // Leave and state actions count only for the running call's channel; for any other
            // channel they are ignored.
            if (a.user != me || !f.in_call || app.call_channel != a.channel) return;
            run_call_command(app, state, ui_target::CallLeave{});
          } else if constexpr (std::is_same_v<T, ChatAction::SetCallState>) {
            if (a.user != me || !f.in_call || app.call_channel != a.channel) return;
            follow_call_state(app, state, a);
          } else if constexpr (std::is_same_v<T, ChatAction::SetScreenShare>) {
            if (a.user != me || !f.in_call || app.call_channel != a.channel) return;
            if (a.sharing != f.sharing) run_call_command(app, state, ui_target::CallShareScreen{});
            // The portal may have said no: the document shows what really runs.
            if (a.sharing != f.sharing) publish_screen_share(app, state);
            app.refresh_requested = true;
          }
        },
        action.value);
  }
}

}  // namespace chat
