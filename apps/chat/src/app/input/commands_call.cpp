// The call commands of the conversation: starting or opening a call. The call panel's own
// controls and joining a voice channel belong to the call logic (app/call/call.hpp).
#include "actions/builders.hpp"
#include "app/call/call.hpp"
#include "app/input/commands_internal.hpp"

namespace chat {

void start_call(ChatApp& app, vesk_ui::state::State& state) {
  if (!app.can_write()) return;
  if (app.call_flags.in_call) {
    app.call_flags.expanded = !app.call_flags.expanded;
    app.refresh_requested = true;
    return;
  }
  for (const Channel& c : app.sorted_channels()) {
    if (c.kind == ChannelKind::Voice) {
      join_voice_channel(app, state, c.id);
      return;
    }
  }
  // No voice channel yet: make one and join it in the same command.
  std::string id = new_channel_id();
  app.dispatch(state, create_channel_action(app.selected_workspace, "", id, "Voice",
                                            ChannelKind::Voice));
  join_voice_channel(app, state, id);
}

}  // namespace chat
