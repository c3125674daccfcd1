#include "quic_transport/quic_transport.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "identity/identity.hpp"
#include "media/frame_format.hpp"
#include "quic_transport/record_reader.hpp"

namespace chat {
namespace {

// Bytes a sending task lets wait for acknowledgement before it stops taking frames from its queue;
// frames beyond that wait in the queue, where a slow peer's excess is dropped.
constexpr std::size_t kSendHighWater = 1u << 20;

// Reads the one stream of an accepted connection, record by record.
class MediaAccept : public p2p::ConnectionHandler {
 public:
  explicit MediaAccept(ChannelSender<ReceivedMediaFrame> incoming)
      : incoming_(std::move(incoming)), reader_(kMaxEncodedMediaFrameBytes) {}

  void on_ready(p2p::Connection& conn) override { key_ = conn.remote_key().to_string(); }

  void on_stream_opened(p2p::Connection&, p2p::StreamId stream) override {
    if (stream_ < 0) stream_ = stream;  // one stream per connection; others are ignored
  }

  void on_readable(p2p::Connection& conn, p2p::StreamId stream) override {
    if (stream != stream_ || done_) return;
    std::uint8_t buf[65536];
    while (!done_) {
      std::size_t n = conn.read(stream, buf);
      if (n == 0) break;
      auto status = reader_.feed({buf, n}, [&](std::span<const std::uint8_t> record) {
        auto frame = decode_media_frame(record);
        if (!frame) return true;  // not a frame: skip it, read the next
        // Full (nobody polls) or closed (transport gone): stop reading this peer.
        return incoming_.try_send({std::move(*frame), key_}) == SendResult::Accepted;
      });
      if (status != RecordReader::Status::Ok) done_ = true;
    }
    if (!done_ && conn.at_end(stream)) done_ = true;
    if (done_) conn.close();
  }

 private:
  ChannelSender<ReceivedMediaFrame> incoming_;
  RecordReader reader_;
  std::string key_;
  p2p::StreamId stream_ = -1;
  bool done_ = false;
};

}  // namespace

// Shared between a peer's entry (UI thread) and its sending task (loop thread).
struct QuicMediaTransport::PeerLink {
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> connected{false};  // the dial reached the peer
  std::function<void()> pump;  // loop thread only; set while the task runs
};

namespace {

// Sends one peer's queue over one stream: 4-byte little-endian length, then the frame.
class MediaSendTask : public p2p::ConnectionHandler {
 public:
  using Link = std::shared_ptr<void>;
  MediaSendTask(ChannelReceiver<EncodedFrame> queue,
                std::function<void(std::function<void()>)> set_pump)
      : queue_(std::move(queue)), set_pump_(std::move(set_pump)) {}

  void on_ready(p2p::Connection& conn) override {
    auto stream = conn.open_uni();
    if (!stream) {
      conn.close();
      return;
    }
    stream_ = *stream;
    auto weak = conn.weak();
    set_pump_([this, weak] {
      if (auto c = weak.lock()) pump(*c);
    });
    pump(conn);
  }
  void on_writable(p2p::Connection& conn, p2p::StreamId) override { pump(conn); }
  // The stream is done (every byte acknowledged, or reset by the peer): the task ends.
  void on_stream_closed(p2p::Connection& conn, p2p::StreamId, bool) override { conn.close(); }
  void on_closed(p2p::Connection&, const p2p::CloseInfo&) override {
    set_pump_(nullptr);
    // Dropping the receiving end shows the next send that this peer is gone.
    queue_ = ChannelReceiver<EncodedFrame>();
  }

 private:
  void pump(p2p::Connection& conn) {
    if (stream_ < 0 || finished_ || !conn.is_open()) return;
    while (conn.buffered(stream_) < kSendHighWater) {
      auto frame = queue_.try_recv();
      if (!frame) {
        if (queue_.is_finished()) {
          // The transport let go of this peer: end the stream after what was written.
          finished_ = true;
          conn.finish(stream_);
        }
        return;
      }
      auto size = static_cast<std::uint32_t>(frame->size());
      EncodedFrame header{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                          static_cast<std::uint8_t>(size >> 16),
                          static_cast<std::uint8_t>(size >> 24)};
      if (!conn.write(stream_, std::move(header)) ||
          (size && !conn.write(stream_, std::move(*frame)))) {
        finished_ = true;
        conn.finish(stream_);
        return;
      }
    }
  }

  ChannelReceiver<EncodedFrame> queue_;
  std::function<void(std::function<void()>)> set_pump_;
  p2p::StreamId stream_ = -1;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<p2p::ConnectionHandler> media_accept(ChannelSender<ReceivedMediaFrame> incoming) {
  return std::make_unique<MediaAccept>(std::move(incoming));
}

std::unique_ptr<p2p::ConnectionHandler> MediaProtocol::operator()(p2p::Connection&) const {
  return media_accept(incoming_);
}

std::expected<BoundMediaEndpoint, std::string> bind_media_endpoint(
    ChannelSender<ReceivedMediaFrame> incoming, const QuicTransportOptions& options) {
  p2p::EndpointConfig config;
  config.port = options.port;
  config.test_drop_rate = options.test_drop_rate;
  // What peers can make us hold: connections only from the call's members, a bounded number of
  // them, one stream each, and windows of one record.
  config.accept_listed_keys_only = true;
  config.max_accepted = options.max_connections;
  config.first_stream_timeout = options.first_stream_timeout;
  config.max_incoming_streams = 1;
  config.stream_window = kMediaRecordWindow;
  config.connection_window = kMediaRecordWindow;
  config.relay = options.relay;
  config.handshake_timeout = options.handshake_timeout;
  config.router.accept(std::string(kMediaAlpn), MediaProtocol(std::move(incoming)));
  auto endpoint = p2p::Endpoint::bind(std::move(config));
  if (!endpoint) return std::unexpected(endpoint.error());
  BoundMediaEndpoint out;
  out.ticket.reserve(128);
  out.ticket = (*endpoint)->addr().to_json();
  out.endpoint = std::move(*endpoint);
  return out;
}

std::expected<std::unique_ptr<QuicMediaTransport>, std::string> QuicMediaTransport::start(
    const QuicTransportOptions& options) {
  auto channel = make_bounded_channel<ReceivedMediaFrame>(kIncomingFrameCapacity);
  auto bound = bind_media_endpoint(std::move(channel.sender), options);
  if (!bound) return std::unexpected(bound.error());
  std::unique_ptr<QuicMediaTransport> t(new QuicMediaTransport);
  t->ticket_ = std::move(bound->ticket);
  t->endpoint_ = std::move(bound->endpoint);
  t->incoming_ = std::move(channel.receiver);
  return t;
}

QuicMediaTransport::~QuicMediaTransport() {
  // Closing the queues first lets each task finish its stream; the endpoint then tells every peer.
  auto peers = std::move(peers_);
  std::vector<std::shared_ptr<PeerLink>> links;
  for (auto& [ticket, peer] : peers) links.push_back(peer.link);
  peers.clear();
  for (auto& link : links) wake(link);
  endpoint_.reset();
}

void QuicMediaTransport::wake(const std::shared_ptr<PeerLink>& link) {
  if (link->wake_pending.exchange(true)) return;
  endpoint_->post([link] {
    link->wake_pending = false;
    if (link->pump) link->pump();
  });
}

bool QuicMediaTransport::connect(const std::string& ticket) {
  if (ticket == ticket_) return false;
  if (peers_.contains(ticket)) return true;
  auto addr = p2p::EndpointAddr::from_json(ticket);
  if (!addr) return false;
  if (auto b = backoff_.find(ticket);
      b != backoff_.end() && std::chrono::steady_clock::now() < b->second.until)
    return true;  // tried lately and failed: not yet again
  auto channel = make_bounded_channel<EncodedFrame>(kPeerQueueCapacity);
  auto link = std::make_shared<PeerLink>();
  auto set_pump = [link](std::function<void()> fn) {
    if (fn) link->connected = true;
    link->pump = std::move(fn);
  };
  endpoint_->dial(
      *addr, std::string(kMediaAlpn),
      std::make_unique<MediaSendTask>(std::move(channel.receiver), std::move(set_pump)));
  peers_[ticket] = Peer{std::move(channel.sender), std::move(link)};
  return true;
}

void QuicMediaTransport::set_call_tickets(std::vector<std::string> tickets) {
  std::sort(tickets.begin(), tickets.end());
  if (tickets == call_tickets_) return;  // given every turn; the endpoint hears only of changes
  call_tickets_ = tickets;
  std::vector<p2p::PublicKey> keys;
  std::vector<p2p::EndpointAddr> peers;
  for (const auto& ticket : tickets) {
    auto addr = p2p::EndpointAddr::from_json(ticket);
    if (!addr || addr->id == endpoint_->key()) continue;
    keys.push_back(addr->id);
    peers.push_back(std::move(*addr));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  endpoint_->expect_peers(std::move(peers));
  if (keys == call_keys_) return;
  call_keys_ = keys;
  endpoint_->set_accepted_keys(std::move(keys));
}

bool QuicMediaTransport::send(MediaFrame frame) {
  auto encoded = encode_media_frame(frame);
  if (!encoded) return false;
  bool went = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    switch (it->second.queue.try_send(*encoded)) {
      case SendResult::Accepted:
        went = true;
        wake(it->second.link);
        ++it;
        break;
      case SendResult::Full:  // this peer misses this frame
        ++it;
        break;
      case SendResult::Closed: {  // its task ended; a later connect starts a new one
        if (it->second.link->connected) {
          backoff_.erase(it->first);
        } else {
          // The first retry is free (the peer may only now have our ticket); then 1 s, 2 s, ...
          // up to 16 s between dials.
          auto& b = backoff_[it->first];
          b.failures = std::min(b.failures + 1, 6);
          b.until = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(b.failures == 1 ? 0 : 500 << (b.failures - 1));
        }
        it = peers_.erase(it);
        break;
      }
    }
  }
  return went;
}

std::vector<ReceivedMediaFrame> QuicMediaTransport::poll_authenticated() {
  std::vector<ReceivedMediaFrame> out;
  while (out.size() < kPollFrameLimit) {
    auto item = incoming_.try_recv();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

std::vector<MediaFrame> QuicMediaTransport::poll() {
  std::vector<MediaFrame> out;
  for (auto& received : poll_authenticated()) {
    detail::attach_sender_key(received.frame, received.sender_key);
    out.push_back(std::move(received.frame));
  }
  return out;
}

std::size_t max_peer_connections_setting() {
  const char* raw = std::getenv(kMaxPeerConnectionsVar);
  QuicTransportOptions defaults;
  if (!raw) return defaults.max_connections;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(raw, raw + std::strlen(raw), value);
  if (ec != std::errc() || *end != '\0' || value < 1 || value > kMaxPeerConnectionsLimit) {
    std::cerr << "chat: warning: " << kMaxPeerConnectionsVar << " must be a whole number from 1 to "
              << kMaxPeerConnectionsLimit << "; using " << defaults.max_connections << "\n";
    return defaults.max_connections;
  }
  return value;
}

std::optional<p2p::RelaySetting> relay_setting_from_environment() {
  std::vector<std::filesystem::path> files;
  if (auto dir = data_dir()) files.push_back(*dir / p2p::kRelayCredentialsFile);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    files.push_back(std::filesystem::path(xdg) / "vesk-chat" / p2p::kRelayCredentialsFile);
  else if (const char* home = std::getenv("HOME"); home && *home == '/')
    files.push_back(std::filesystem::path(home) / ".config" / "vesk-chat" /
                    p2p::kRelayCredentialsFile);
  auto setting = p2p::relay_setting(std::getenv(kRelayVar), files);
  if (!setting) {
    std::cerr << "chat: warning: " << kRelayVar << ": " << setting.error()
              << "; members are reached only over direct paths\n";
    return std::nullopt;
  }
  return *setting;
}

std::unique_ptr<MediaTransport> start_quic_media_transport(BoundedChannel<MediaFrame>) {
  auto transport = QuicMediaTransport::start(
      {.max_connections = max_peer_connections_setting(), .relay = relay_setting_from_environment()});
  if (!transport) return nullptr;
  return std::move(*transport);
}

}  // namespace chat
