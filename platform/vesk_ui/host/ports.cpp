/*
 * Carries items between other threads and the UI thread under one mutex: posts append to the inbox
 * and wake the UI, deliver hands the inbox to the widget's ports at the start of a turn, collect
 * gathers the widget's outgoing envelopes after it, and the take calls hand what was gathered over
 * once and clear it.
 */
#include "vesk_ui/host/ports.hpp"

#include "vesk_ui/host/wake.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::host_messages {

std::uint16_t HostMessage::kind() const {
  // An OtherMessage names its own kind; any other body is a SessionEvent or, failing that, counted
  // as a continuation.
  if (const auto* other = std::get_if<OtherMessage>(&body)) return other->kind;
  return std::holds_alternative<SessionEvent>(body) ? kSessionEventKind : kContinuationKind;
}

}  // namespace vesk_ui::host_messages

namespace vesk_ui::host {

namespace {
constexpr std::ptrdiff_t kReceivedLimit = 256;
}

void HostPorts::post_message(host_messages::HostMessage message) {
  {
    std::lock_guard lock(mutex_);
    inbox_.emplace_back(std::move(message));
  }
  wake_ui();
}

void HostPorts::post_continuation(realtime_continuity::ContinuityPayload payload) {
  {
    std::lock_guard lock(mutex_);
    inbox_.emplace_back(std::move(payload));
  }
  wake_ui();
}

void HostPorts::deliver(widget::Widget& widget, state::State& state) {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock lets the widget's handlers run unlocked; anything posted meanwhile
    // waits for the next deliver.
    items.swap(inbox_);
  }
  if (items.empty()) return;
  auto* messages = widget.host_message_port();
  auto* continuity = widget.call_continuity_port();
  std::vector<bool> answers;
  for (auto& item : items) {
    if (auto* message = std::get_if<host_messages::HostMessage>(&item)) {
      if (messages) messages->receive_host_message(*message);
    } else if (continuity) {
      answers.push_back(continuity->adopt_call_continuation(
          std::get<realtime_continuity::ContinuityPayload>(item), state));
    } else {
      answers.push_back(false);
    }
  }
  std::lock_guard lock(mutex_);
  adoption_answers_.insert(adoption_answers_.end(), answers.begin(), answers.end());
}

void HostPorts::collect(widget::Widget& widget) {
  auto* messages = widget.host_message_port();
  if (!messages) return;
  auto taken = messages->take_host_messages();
  if (taken.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& envelope : taken) {
    if (const auto* record = std::get_if<host_messages::CallRecord>(&envelope.payload))
      last_call_record_ = *record;
    received_.push_back(std::move(envelope));
  }
  // Nobody may be reading them: keep only the newest.
  if (received_.size() > kReceivedLimit)
    received_.erase(received_.begin(), received_.end() - kReceivedLimit);
}

std::vector<host_messages::AppMessageEnvelope> HostPorts::take_received() {
  std::lock_guard lock(mutex_);
  return std::exchange(received_, {});
}

std::optional<host_messages::CallRecord> HostPorts::last_call_record() const {
  std::lock_guard lock(mutex_);
  return last_call_record_;
}

std::vector<bool> HostPorts::take_adoption_answers() {
  std::lock_guard lock(mutex_);
  return std::exchange(adoption_answers_, {});
}

std::size_t HostPorts::pending() const {
  std::lock_guard lock(mutex_);
  return inbox_.size();
}

HostPorts& window_host_ports() {
  // A function-local static, created on first call and shared by every caller in the process.
  static HostPorts ports;
  return ports;
}

}  // namespace vesk_ui::host
