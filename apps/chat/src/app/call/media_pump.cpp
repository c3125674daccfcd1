#include "app/call/media_pump.hpp"

#include <chrono>
#include <limits>
#include <type_traits>

#include "app/call/call.hpp"
#include "app/paint_helpers.hpp"
#include "p2p/addr.hpp"

namespace chat {

namespace {

constexpr std::uint64_t kMicrophoneMillis = 20;
constexpr std::uint64_t kVideoMillis = 33;
constexpr std::uint32_t kVideoFps = 30;
// Pumps while in a call come at least this often, whatever happens on screen.
constexpr std::chrono::milliseconds kCallPumpInterval{20};

std::string media_limit_notice(MediaKind kind, std::size_t bytes) {
  return std::string(media_kind_display_name(kind)) + " stopped: encoded frame (" +
         std::to_string(bytes) + " bytes) exceeds Chat's " + std::to_string(kMaxMediaPayloadBytes) +
         " byte media limit";
}

bool send_stamped(ChatApp& app, const std::string& label, MediaKind kind, std::uint64_t millis,
                  std::vector<std::uint8_t> payload) {
  MediaTimestamp ts = media_timestamp(app.send_counter, millis);
  return send_media_frame(app, label, kind, ts.seconds, ts.nanoseconds, std::move(payload));
}

RgbaImage to_image(vesk_callstream::Picture&& picture) {
  RgbaImage img{std::move(picture.rgba), picture.width, picture.height, {}};
  img.paintable = paintable_picture(img);
  return img;
}

// A microphone that cannot start (none found, or the automatic source found only its test
// generator) or that reports an error counts as failed until the call is joined again: the panel
// says so instead of showing a microphone that sends nothing.
void pump_microphone(ChatApp& app, const std::string& me) {
  const CallFlags& f = app.call_flags;
  if (f.muted || f.deafened || !app.can_write()) {
    app.mic_capture.reset();
    return;
  }
  if (app.capture_failed) return;
  if (!app.mic_capture) {
    app.mic_capture = start_audio_capture();
    if (!app.mic_capture) {
      app.capture_failed = true;
      return;
    }
  }
  for (auto& packet : drain_capture_packets(*app.mic_capture))
    if (!send_stamped(app, me, MediaKind::Microphone, kMicrophoneMillis, std::move(packet)))
      break;
  if (app.mic_capture && capture_failed(*app.mic_capture)) {
    app.mic_capture.reset();
    app.capture_failed = true;
  }
}

// The self view lives as long as the camera runs: without it the own tile shows the camera off.
void stop_camera(ChatApp& app) {
  app.camera_capture.reset();
  app.camera_encoder.reset();
  app.call_video.reset();
}

// No camera (or only the automatic source's colour bars) leaves the camera off, as does one that
// reports an error, until the call is joined again.
void pump_camera(ChatApp& app, const std::string& me) {
  if (app.call_flags.audio_only || !app.can_write()) {
    stop_camera(app);
    return;
  }
  if (app.camera_unavailable) return;
  if (!app.camera_capture) {
    app.camera_capture = start_camera_capture(kCameraWidth, kCameraHeight);
    app.camera_encoder.reset();
    if (app.camera_capture)
      if (auto encoder = vesk_callstream::encoder::H264Encoder::create(kCameraWidth, kCameraHeight,
                                                                       kVideoFps))
        app.camera_encoder =
            std::make_unique<vesk_callstream::encoder::H264Encoder>(std::move(*encoder));
  }
  if (!app.camera_capture || capture_failed(*app.camera_capture)) {
    stop_camera(app);
    app.camera_unavailable = true;
    return;
  }
  if (!app.call_video) app.call_video.emplace();
  if (!app.camera_encoder) return;
  auto picture = pull_latest_frame(*app.camera_capture);
  if (!picture) return;
  auto encoded = app.camera_encoder->encode(*picture);
  if (!encoded || !*encoded || (*encoded)->empty()) return;
  if (app.call_video) app.call_video->feed_frame(**encoded);
  send_stamped(app, me, MediaKind::Camera, kVideoMillis, std::move(**encoded));
}

void end_screen_share(ChatApp& app, std::string reason) {
  app.call_status = "Screen sharing stopped: " + std::move(reason);
  app.call_flags.sharing = false;
  stop_screen_share(app);
  app.publish_share_pending = true;
}

void pump_screen(ChatApp& app, const std::string& me) {
  if (!app.screen_capture || !app.screen_sender) return;
  // The desktop ended the stream (or it broke): the share is over, as the panel then says.
  if (capture_failed(*app.screen_capture)) return end_screen_share(app, "the screen stream ended");
  auto picture = pull_latest_frame(*app.screen_capture);
  if (!picture) return;
  auto offered = app.screen_sender->offer_frame(*picture, std::chrono::steady_clock::now());
  std::visit(
      [&](auto& result) {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, vesk_callstream::session::SendData>) {
          if (result.bytes)
            send_stamped(app, me, MediaKind::ScreenSharing, kVideoMillis, std::move(*result.bytes));
        } else if constexpr (std::is_same_v<T, vesk_callstream::session::SendStopped>) {
          end_screen_share(app, result.error);
        }
      },
      offered);
}

// A frame's label is only a claim: over the network it counts only when the connection proved the
// key that the labelled member published with their ticket. Looped-back frames carry no key.
bool sender_matches_label(const ChatApp& app, const MediaFrame& frame) {
  if (frame.sender_key.empty()) return true;
  auto it = app.call_member_keys.find(frame.label);
  return it != app.call_member_keys.end() && it->second == frame.sender_key;
}

// Order check per (sender, kind): a fresh start (sequence 0, time 0) always counts.
bool accept_in_order(ChatApp& app, const MediaFrame& frame) {
  auto key = std::make_pair(frame.label, frame.kind);
  bool fresh_start = frame.sequence == 0 && frame.timestamp.is_zero();
  auto it = app.last_sequence.find(key);
  if (!fresh_start && it != app.last_sequence.end() && frame.sequence <= it->second) return false;
  if (it != app.last_sequence.end())
    it->second = frame.sequence;
  else
    app.last_sequence.emplace(std::move(key), frame.sequence);
  return true;
}

void receive_frame(ChatApp& app, MediaFrame& frame) {
  switch (frame.kind) {
    case MediaKind::Microphone:
      // Without a sound output (none found, or it failed) nothing plays until the call is joined
      // again.
      if (app.call_flags.deafened || app.playback_failed) return;
      if (!app.playback) {
        app.playback = start_audio_playback();
        if (!app.playback) {
          app.playback_failed = true;
          return;
        }
      }
      push_playback_packet(*app.playback, frame.payload);
      return;
    case MediaKind::Camera: {
      auto& decoder = app.camera_decoders[frame.label];
      if (!decoder) decoder = std::make_unique<vesk_callstream::decoder::H264Decoder>();
      if (auto picture = decoder->decode(frame.payload)) {
        app.camera_images[frame.label] = to_image(std::move(*picture));
        ++app.pictures_received;
      }
      return;
    }
    case MediaKind::ScreenSharing: {
      auto& receiver = app.screen_receivers[frame.label];
      if (!receiver) receiver = std::make_unique<vesk_callstream::session::VideoStreamReceiver>();
      auto pictures = receiver->push(frame.payload);
      if (!pictures.empty()) {
        app.screen_images[frame.label] = to_image(std::move(pictures.back()));
        ++app.pictures_received;
      }
      return;
    }
  }
}

void pump_receiving(ChatApp& app, const std::string& me) {
  // Deafened, what is already queued for the output is dropped too.
  if (app.call_flags.deafened) app.playback.reset();
  // A sound output that went away (or its server) shows within the turn, sound or not.
  if (app.playback && playback_failed(*app.playback)) {
    app.playback.reset();
    app.playback_failed = true;
  }
  for (auto& frame : app.media_transport->poll()) {
    if (frame.label == me) continue;
    if (!sender_matches_label(app, frame)) continue;
    if (!accept_in_order(app, frame)) continue;
    receive_frame(app, frame);
  }
}

}  // namespace

MediaTimestamp media_timestamp(std::uint64_t counter, std::uint64_t millis_per_frame) {
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(counter, millis_per_frame, &millis))
    millis = std::numeric_limits<std::uint64_t>::max();
  return MediaTimestamp{millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000)};
}

std::string ticket_key(std::string_view ticket) {
  auto addr = p2p::EndpointAddr::from_json(ticket);
  return addr ? addr->id.to_string() : std::string();
}

void note_call_member_keys(ChatApp& app, std::span<const CallParticipant> participants) {
  std::map<std::string, std::string, std::less<>> keys;
  for (const auto& p : participants) {
    if (!p.ticket) continue;
    // Tickets change only when a member rejoins; parse each one once.
    auto cached = app.call_member_keys_by_ticket.find(*p.ticket);
    if (cached == app.call_member_keys_by_ticket.end())
      cached = app.call_member_keys_by_ticket.emplace(*p.ticket, ticket_key(*p.ticket)).first;
    if (!cached->second.empty()) keys.emplace(p.user, cached->second);
  }
  app.call_member_keys = std::move(keys);
}

bool send_media_frame(ChatApp& app, std::string_view label, MediaKind kind, std::uint64_t seconds,
                      std::uint32_t nanoseconds, std::vector<std::uint8_t> payload) {
  if (payload.size() > kMaxMediaPayloadBytes) {
    app.call_status = media_limit_notice(kind, payload.size());
    app.media_transport->unpublish(kind);
    switch (kind) {
      case MediaKind::ScreenSharing:
        app.call_flags.sharing = false;
        stop_screen_share(app);
        app.publish_share_pending = true;
        break;
      case MediaKind::Camera:
        stop_camera(app);
        break;
      case MediaKind::Microphone:
        app.mic_capture.reset();
        break;
    }
    return false;
  }
  if (app.send_counter == std::numeric_limits<std::uint64_t>::max()) {
    app.call_status = "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.";
    for (MediaKind k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenSharing})
      app.media_transport->unpublish(k);
    if (app.call_flags.sharing) {
      app.call_flags.sharing = false;
      stop_screen_share(app);
      app.publish_share_pending = true;
    }
    return false;
  }
  MediaFrame frame;
  frame.label = label;
  frame.payload = std::move(payload);
  frame.timestamp = MediaTimestamp{seconds, nanoseconds};
  frame.sequence = app.send_counter++;
  frame.kind = kind;
  app.media_transport->send(std::move(frame));
  return true;
}

bool start_screen_share(ChatApp& app) {
  if (!app.can_write()) return false;
  if (!app.screen_source) return false;
  auto stream = app.screen_source->request_screen_stream();
  if (!stream) return false;
  auto capture = start_screen_capture(stream->node_id, stream->width, stream->height);
  // The desktop granted a stream: sharing has started even if the capture could not.
  if (!capture) return true;
  app.screen_capture = std::move(capture);
  app.screen_sender.reset();
  if (auto sender =
          vesk_callstream::session::VideoStreamSender::create(stream->width, stream->height,
                                                              kVideoFps))
    app.screen_sender =
        std::make_unique<vesk_callstream::session::VideoStreamSender>(std::move(*sender));
  app.media_transport->publish(MediaKind::ScreenSharing);
  return true;
}

void stop_screen_share(ChatApp& app) {
  app.screen_capture.reset();
  app.screen_sender.reset();
  app.media_transport->unpublish(MediaKind::ScreenSharing);
}

void forget_device_failures(ChatApp& app) {
  app.capture_failed = false;
  app.playback_failed = false;
  app.camera_unavailable = false;
}

void release_call_media(ChatApp& app) {
  app.mic_capture.reset();
  app.playback.reset();
  stop_camera(app);
  app.screen_capture.reset();
  app.screen_sender.reset();
  app.camera_decoders.clear();
  app.screen_receivers.clear();
  app.last_sequence.clear();
  app.camera_images.clear();
  app.screen_images.clear();
  app.send_counter = 0;
  app.call_status.reset();
  app.call_member_keys.clear();
  app.call_member_keys_by_ticket.clear();
  forget_device_failures(app);
  app.device_watch.reset();
  app.device_watch_tried = false;
}

// A device of a kind that came or went may be the one that was missing (or the replacement of
// one that failed): try that kind again on this turn. The watch starts with the call, so that
// its providers run only while there is a call to serve.
void follow_devices(ChatApp& app) {
  if (!app.device_watch_tried) {
    app.device_watch_tried = true;
    app.device_watch = DeviceWatch::start();
  }
  if (!app.device_watch) return;
  const DeviceChanges changed = app.device_watch->take_changes();
  if (changed.microphones) app.capture_failed = false;
  if (changed.outputs) app.playback_failed = false;
  if (changed.cameras) app.camera_unavailable = false;
}

void media_pump(ChatApp& app, vesk_ui::state::State& state) {
  follow_local_call_actions(app, state);
  if (!app.call_flags.in_call) {
    release_call_media(app);
    app.media_transport->set_call_tickets({});  // out of a call nobody may send us media
    return;
  }
  connect_call_peers(app, state);
  follow_devices(app);
  const std::string me = app.local_identity.id;
  pump_microphone(app, me);
  // The others see this user talking only while sound can really come. (A call taken over from
  // the host has published nothing yet: its row is kept true by connect_call_peers.)
  if (app.published_talking && *app.published_talking != talking_now(app))
    publish_call_state(app, state);
  pump_camera(app, me);
  pump_screen(app, me);
  pump_receiving(app, me);
}

namespace {

// What the call shows of the pump's work: a pump that changes none of it needs no frame.
struct ShownMedia {
  CallFlags flags;
  std::optional<std::string> status;
  bool capture_failed, playback_failed, camera_unavailable, share_pending, self_view;
  std::size_t self_view_units;
  std::uint64_t pictures;
  bool operator==(const ShownMedia&) const = default;
};

ShownMedia shown_media(const ChatApp& app) {
  return ShownMedia{app.call_flags,
                    app.call_status,
                    app.capture_failed,
                    app.playback_failed,
                    app.camera_unavailable,
                    app.publish_share_pending,
                    app.call_video.has_value(),
                    app.call_video ? app.call_video->frames_fed() : 0,
                    app.pictures_received};
}

}  // namespace

std::optional<std::chrono::milliseconds> ChatApp::pump_interval() const {
  if (!call_flags.in_call) return std::nullopt;
  return kCallPumpInterval;
}

bool ChatApp::pump(vesk_ui::state::State& state) {
  const ShownMedia before = shown_media(*this);
  media_pump(*this, state);
  return shown_media(*this) != before;
}

}  // namespace chat
