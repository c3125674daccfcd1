/*
 * Carries the running call between the app and its host. Outgoing messages are queued in
 * host_link.outbound as numbered envelopes and collected by take_host_messages, which also sends
 * the call record and the Adopted confirmation. Incoming session events and continuation messages
 * only update HostLink fields that later calls read. A continuity payload is checked and stored as
 * `adopted` by adopt_call_continuation. Only an offer from the host that equals that continuation
 * is then entered by adopt_pending_continuation, which arms confirm_pending so that the next
 * take_host_messages answers Adopted.
 */
#include "app/call/host_link.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "app/call/media_pump.hpp"
#include "app/turn/startup.hpp"
#include "doc/readers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {

namespace hm = vesk_ui::host_messages;
namespace rc = vesk_ui::realtime_continuity;

namespace {

// Accepts 1 to 256 bytes, each an ASCII letter, a digit, '-', '.', ':' or '_'. For example,
// "voice:main" passes, while "a b" fails on the space.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == ':' || ch == '_';
  });
}

// Two empty optionals do not match, so no offer can match while nothing has been adopted.
bool same_continuation(const std::optional<ChatCallContinuation>& a,
                       const std::optional<ChatCallContinuation>& b) {
  return a && b && *a == *b;
}

void queue(ChatApp& app, hm::AppPayload payload) {
  app.host_link.outbound.push_back(host_message_envelope(app, std::move(payload)));
}

void receive_session_event(ChatApp& app, const hm::SessionEvent& event) {
  HostLink& link = app.host_link;
  // Only state 0 with a non-empty session records a host session; state 1 flags an adoption for
  // adopt_pending_continuation; -1 and 4 only re-arm the call record; every other state is
  // ignored.
  switch (event.state) {
    case 0:
      // The state names its session; one without an id is malformed, and an empty id would
      // count as a live session.
      if (!event.session || event.session->empty()) break;
      // With host_session now set, take_host_messages sends no record until the session is reset,
      // even though status_sent is cleared here.
      link.status_sent = false;
      link.host_session = *event.session;
      break;
    case 1:
      link.adopt_requested = true;
      break;
    case -1:
    case 4:
      link.status_sent = false;
      break;
    default:
      break;
  }
}

bool is_host_session(const ChatApp& app, const std::string& session) {
  return app.host_link.host_session && *app.host_link.host_session == session;
}

void receive_continuation(ChatApp& app, const hm::ContinuationMessage& message) {
  HostLink& link = app.host_link;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, hm::continuation::Offer>) {
          // Offers under another app key or without a workspace are ignored. A later valid offer
          // replaces the pending one.
          if (m.app_key != kHostAppKey || !m.workspace_id) return;
          ChatCallContinuation c{*m.workspace_id, m.channel_id, m.media, m.controls};
          if (!is_valid_call_continuation(c)) return;
          link.pending_offer = PendingOffer{m.session, std::move(c)};
        } else if constexpr (std::is_same_v<T, hm::continuation::Query>) {
          // A query is answered only for the pending offer's session, only when it has items, and
          // only once that offer equals the adopted continuation.
          if (!link.pending_offer || link.pending_offer->session != m.session || m.items.empty())
            return;
          if (!same_continuation(link.pending_offer->continuation, link.adopted)) return;
          queue(app, hm::Reply{link.pending_offer->session, m.items});
        } else if constexpr (std::is_same_v<T, hm::continuation::Leave>) {
          // Leave, Withdraw and the remaining kind act only on the current host session.
          if (is_host_session(app, m.session)) link.pending_host_leave = m.session;
        } else if constexpr (std::is_same_v<T, hm::continuation::Withdraw>) {
          if (is_host_session(app, m.session)) link.pending_offer.reset();
        } else {
          // Resetting the session lets take_host_messages send the call record again, as long as
          // status_sent is clear.
          if (is_host_session(app, m.session)) link.host_session.reset();
        }
      },
      message);
}

}  // namespace

HostEnvelope host_message_envelope(ChatApp& app, hm::AppPayload payload) {
  std::uint64_t& counter = app.host_link.envelope_counter;
  // The counter saturates at the maximum, so every later envelope repeats that number. Starting
  // from 0, the first envelope carries 1.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return HostEnvelope{std::string(kAppId), std::move(payload), counter};
}

hm::CallRecord continuation_host_record(const ChatCallContinuation& c) {
  return hm::CallRecord{std::string(kHostAppKey), c.channel_id, c.workspace_id, c.media,
                        c.controls};
}

bool is_valid_call_continuation(const ChatCallContinuation& c) {
  if (!valid_id(c.workspace_id) || !valid_id(c.channel_id)) return false;
  if (!c.media.microphone || c.media.share_audio) return false;
  return true;
}

std::optional<ChatCallContinuation> current_call_continuation(const ChatApp& app) {
  if (!app.call_flags.in_call) return std::nullopt;
  const Channel* channel = nullptr;
  // The first voice channel with the call's id is used. A channel with the same id but another
  // kind is skipped.
  for (const auto& c : app.channel_list)
    if (c.id == app.call_channel && c.kind == ChannelKind::Voice) {
      channel = &c;
      break;
    }
  if (!channel) return std::nullopt;
  const CallFlags& f = app.call_flags;
  ChatCallContinuation c{channel->workspace, app.call_channel,
                         RealtimeMediaFacets{true, !f.audio_only, f.sharing, false},
                         RealtimeControlIntent{f.muted, f.audio_only, false, true}};
  if (!is_valid_call_continuation(c)) return std::nullopt;
  return c;
}

std::vector<HostEnvelope> take_host_messages(ChatApp& app) {
  HostLink& link = app.host_link;
  // The record goes out once while there is no host session; session events clear status_sent to
  // allow another.
  if (!link.host_session && !link.status_sent) {
    if (auto c = current_call_continuation(app)) {
      link.status_sent = true;
      queue(app, continuation_host_record(*c));
    }
  }
  // The confirmation is consumed even when it cannot be sent; Adopted goes out only while the call
  // is still in the offered channel.
  if (std::exchange(link.confirm_pending, false)) {
    if (link.pending_offer && app.call_flags.in_call &&
        app.call_channel == link.pending_offer->continuation.channel_id)
      queue(app, hm::Adopted{link.pending_offer->session});
  }
  // The queue is emptied, so each message is returned only once.
  return std::exchange(link.outbound, {});
}

void receive_host_message(ChatApp& app, const hm::HostMessage& message) {
  if (const auto* event = std::get_if<hm::SessionEvent>(&message.body))
    receive_session_event(app, *event);
  else if (const auto* continuation = std::get_if<hm::ContinuationMessage>(&message.body))
    receive_continuation(app, *continuation);
}

std::optional<rc::ContinuityPayload> export_call_continuation(const ChatApp& app) {
  auto c = current_call_continuation(app);
  if (!c) return std::nullopt;
  std::string json;
  json.reserve(128);
  call_continuation_to_json(*c, json);
  return rc::ContinuityPayload{std::vector<std::uint8_t>(json.begin(), json.end()),
                               kContinuationJsonFormat};
}

bool adopt_call_continuation(ChatApp& app, const rc::ContinuityPayload& payload,
                             vesk_ui::state::State& state) {
  // The payload is stored as adopted only if its format, parse, validity check and a matching
  // voice channel in the document all succeed.
  if (payload.format != kContinuationJsonFormat) return false;
  auto c = call_continuation_from_json(std::span<const std::uint8_t>(payload.bytes));
  if (!c) return false;
  if (!is_valid_call_continuation(*c)) return false;
  for (const auto& channel : doc_read_channels(state.document())) {
    if (channel.id == c->channel_id && channel.workspace == c->workspace_id &&
        channel.kind == ChannelKind::Voice) {
      app.host_link.adopted = std::move(*c);
      return true;
    }
  }
  return false;
}

void adopt_pending_continuation(ChatApp& app, vesk_ui::state::State&) {
  HostLink& link = app.host_link;
  // The request flag is cleared first, so each request is handled once even when nothing is
  // adopted.
  link.adopt_requested = false;
  if (!link.pending_offer) return;
  PendingOffer offer = *link.pending_offer;
  if (!same_continuation(offer.continuation, link.adopted)) return;
  const ChatCallContinuation& c = offer.continuation;
  app.enter_call(c.channel_id);
  app.call_flags.muted = c.controls.microphone_muted;
  // The camera stays off when it is muted or was not carried.
  app.call_flags.audio_only = c.controls.camera_muted || !c.media.camera;
  const bool share = c.media.screen_share && !c.controls.screen_share_paused;
  // If the share cannot start, the call is left and AdoptionFailed is queued; host_session and
  // confirm_pending are left unchanged.
  if (share && !start_screen_share(app)) {
    app.clear_call();
    queue(app, hm::AdoptionFailed{offer.session});
    return;
  }
  app.call_flags.sharing = share;
  // The offer's session becomes the host session, and confirm_pending makes the next
  // take_host_messages send Adopted.
  link.host_session = offer.session;
  link.confirm_pending = true;
}

// --- the ports on the app ------------------------------------------------------------------------

std::vector<HostEnvelope> ChatApp::take_host_messages() {
  // The app's ports forward to the free functions above, passing the app itself.
  return chat::take_host_messages(*this);
}

void ChatApp::receive_host_message(const hm::HostMessage& message) {
  chat::receive_host_message(*this, message);
}

std::optional<rc::ContinuityPayload> ChatApp::export_call_continuation() {
  return chat::export_call_continuation(*this);
}

bool ChatApp::adopt_call_continuation(const rc::ContinuityPayload& payload,
                                      vesk_ui::state::State& state) {
  return chat::adopt_call_continuation(*this, payload, state);
}

}  // namespace chat
