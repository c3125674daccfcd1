// The host's end of the two side channels: what the host has for the app waits in an inbox until
// the next turn, and what the app queued is taken after every turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "vesk_ui/host/app_ports.hpp"

namespace vesk_ui::widget {
class Widget;
}

namespace vesk_ui::host {

class HostPorts {
 public:
  // Queue a message or a call hand-over for the app; thread-safe. Delivered in posting order at
  // the start of the next turn (the window is woken for it).
  void post_message(host_messages::HostMessage message);
  void post_continuation(realtime_continuity::ContinuityPayload payload);

  // Before the app's sync: hands it every posted message and hand-over. Apps without the
  // matching port drop them.
  void deliver(widget::Widget& widget, state::State& state);
  // After the turn: takes the app's queued messages.
  void collect(widget::Widget& widget);

  // What the host learnt: the envelopes taken so far (handed over once), the last call record
  // the app announced, and the answers of the hand-overs delivered.
  std::vector<host_messages::AppMessageEnvelope> take_received();
  std::optional<host_messages::CallRecord> last_call_record() const;
  std::vector<bool> take_adoption_answers();
  std::size_t pending() const;

 private:
  using Item = std::variant<host_messages::HostMessage, realtime_continuity::ContinuityPayload>;
  mutable std::mutex mutex_;
  std::deque<Item> inbox_;
  std::vector<host_messages::AppMessageEnvelope> received_;
  std::optional<host_messages::CallRecord> last_call_record_;
  std::vector<bool> adoption_answers_;
};

// The ports of the window the process runs; run_window drives them every turn.
HostPorts& window_host_ports();

}  // namespace vesk_ui::host
