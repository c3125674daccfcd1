#include "app/call/call.hpp"

#include <string>
#include <vector>

#include "actions/builders.hpp"
#include "app/call/media_pump.hpp"
#include "doc/readers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

// --- the call record ---------------------------------------------------------------------------

void ChatApp::enter_call(std::string_view channel) {
  call_flags.in_call = true;
  call_channel = channel;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.deafened = false;
  call_flags.sharing = false;
  forget_device_failures(*this);
}

void ChatApp::clear_call() {
  call_flags.in_call = false;
  call_flags.expanded = false;
  reset_floating_placement();
  call_flags.sharing = false;
}

// --- publishing --------------------------------------------------------------------------------

void publish_call_state(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  const CallFlags& f = app.call_flags;
  app.dispatch(state, set_call_state_action(app.call_channel, app.local_identity.id, f.muted,
                                            f.deafened, f.audio_only));
}

void publish_screen_share(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  app.dispatch(state, ChatAction{chat_action::SetScreenShare{
                          app.call_channel, app.local_identity.id, app.call_flags.sharing}});
}

void connect_call_peers(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.call_flags.in_call) return;
  auto participants = doc_read_call_participants(state.document(), app.call_channel);
  std::vector<std::string> tickets;
  for (const auto& p : participants) {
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
  if (app.call_flags.in_call && app.call_channel != target)
    app.dispatch(state, leave_call_action(app.call_channel, user));
  app.enter_call(target);
  app.dispatch(state, join_call_action(target, user));
  if (auto ticket = app.media_transport->ticket())
    app.dispatch(state, ChatAction{chat_action::SetCallTicket{target, user, std::move(*ticket)}});
  publish_call_state(app, state);
  app.media_transport->publish(MediaKind::Microphone);
  connect_call_peers(app, state);
  play_join_cue(app);
  app.refresh_requested = true;
}

// --- the call commands -------------------------------------------------------------------------

void run_call_command(ChatApp& app, vesk_ui::state::State&,
                      const ui_target::CallParticipantsToggle&) {
  app.call_flags.participants_open = !app.call_flags.participants_open;
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallMute&) {
  if (!app.can_write()) return;
  CallFlags& f = app.call_flags;
  f.muted = !f.muted;
  if (!f.muted) f.deafened = false;
  publish_call_state(app, state);
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallDeafen&) {
  if (!app.can_write()) return;
  CallFlags& f = app.call_flags;
  f.deafened = !f.deafened;
  if (f.deafened) f.muted = true;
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
  app.call_flags.expanded = !app.call_flags.expanded;
  app.refresh_requested = true;
}

void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallLeave&) {
  if (!app.call_flags.in_call) return;
  app.dispatch(state, leave_call_action(app.call_channel, app.local_identity.id));
  app.media_transport->unpublish(MediaKind::Microphone);
  app.clear_call();
  play_leave_cue(app);
  app.refresh_requested = true;
}

}  // namespace chat
