// The local side of a call and its mirror in the workspace document: joining a voice channel,
// publishing the call state, connecting to the other members, the call commands and the cues.
// Every document change goes through dispatch_chat_action.
#pragma once

#include <string_view>

#include "app/chat_app.hpp"
#include "app/input/ui_target.hpp"

namespace vesk_ui::state {
class State;
}

namespace chat {

// Leaves a previous call, joins `channel`, publishes ticket and state, starts the microphone's
// publication, connects to the members, plays the join cue. Nothing without write permission.
void join_voice_channel(ChatApp& app, vesk_ui::state::State& state, std::string_view channel);

// Whether sound can really leave: unmuted and the microphone not missing or failed. What the
// others are shown as talking.
bool talking_now(const ChatApp& app);

// The call actions about the local user that reached the document by another road than the
// call's own commands (the palette, the desktop search, an operation through the executor) run
// as the window's commands, so the running call is what the document shows. Changes merged in
// from other members are not among them: nobody else can unmute this user.
void follow_local_call_actions(ChatApp& app, vesk_ui::state::State& state);

// SetCallState / SetScreenShare for the current call; nothing out of a call.
void publish_call_state(ChatApp& app, vesk_ui::state::State& state);
void publish_screen_share(ChatApp& app, vesk_ui::state::State& state);

// Connects the media transport to every other member of the current call who published a ticket,
// and tells it which keys those tickets name. Runs on joining and on every turn of the pump.
void connect_call_peers(ChatApp& app, vesk_ui::state::State& state);

// This program's own rows, mended by itself alone: a call row of the local user that is not the
// running call's (left by a program that was killed) is removed, once, as the program starts.
void drop_stale_call_rows(ChatApp& app, vesk_ui::state::State& state);
// An orderly end leaves the running call as the Leave button does, without the cue.
void leave_call_on_exit(ChatApp& app, vesk_ui::state::State& state);

// The 523 Hz and 784 Hz cues; silent when cues are off.
void play_join_cue(const ChatApp& app);
void play_leave_cue(const ChatApp& app);

// The call commands of the call panel's controls, one per target.
void run_call_command(ChatApp& app, vesk_ui::state::State& state,
                      const ui_target::CallParticipantsToggle&);
void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallMute&);
void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallDeafen&);
void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallAudioOnly&);
void run_call_command(ChatApp& app, vesk_ui::state::State& state,
                      const ui_target::CallShareScreen&);
void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallExpand&);
void run_call_command(ChatApp& app, vesk_ui::state::State& state, const ui_target::CallLeave&);

}  // namespace chat
