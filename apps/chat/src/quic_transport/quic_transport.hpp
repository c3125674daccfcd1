// The peer-to-peer media transport: every call member sends its frames straight to every other
// member over QUIC (one unidirectional stream per connection, a full mesh, no server).
//
// Threads: the MediaTransport operations run on the UI thread and never wait; all network work
// runs on the endpoint's event-loop thread. They meet through bounded queues: one per peer for
// outgoing encoded frames (128), one for incoming frames (128).
//
// Every frame that arrives carries the public key its connection proved in the TLS handshake, so
// that the caller can refuse frames whose label names a member whose ticket has another key.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/channel.hpp"
#include "media/frame_format.hpp"
#include "media/transport.hpp"
#include "p2p/endpoint.hpp"

namespace chat {

inline constexpr std::string_view kMediaAlpn = "vesk-chat-media/0";
inline constexpr std::size_t kPeerQueueCapacity = 128;

// A received frame and the key of the connection it came on (64 hex digits).
struct ReceivedMediaFrame {
  MediaFrame frame;
  std::string sender_key;
};

using EncodedFrame = std::vector<std::uint8_t>;

namespace detail {
// Copies the connection's key into frame.sender_key where the frame type has that field, so that
// poll() hands the key on as soon as MediaFrame carries it.
template <class Frame>
void attach_sender_key(Frame& frame, const std::string& key) {
  if constexpr (requires { frame.sender_key = key; }) frame.sender_key = key;
}
}  // namespace detail

// The protocol handler of the router: builds the receiving handler for each accepted connection.
class MediaProtocol {
 public:
  explicit MediaProtocol(ChannelSender<ReceivedMediaFrame> incoming)
      : incoming_(std::move(incoming)) {}
  std::unique_ptr<p2p::ConnectionHandler> operator()(p2p::Connection& conn) const;
  std::string debug_string() const { return "MediaProtocol"; }

 private:
  ChannelSender<ReceivedMediaFrame> incoming_;
};

// The receiving handler for one accepted connection (loop thread).
std::unique_ptr<p2p::ConnectionHandler> media_accept(ChannelSender<ReceivedMediaFrame> incoming);

// One record at its largest (length prefix and frame): the flow-control window of a connection.
inline constexpr std::uint64_t kMediaRecordWindow = 4 + kMaxEncodedMediaFrameBytes;

struct QuicTransportOptions {
  std::uint16_t port = 0;
  // Connections other members may hold open to us at once.
  std::size_t max_connections = 64;
  // An incoming connection that has opened no stream this long after it arrived is closed.
  std::chrono::milliseconds first_stream_timeout{10000};
  double test_drop_rate = 0.0;  // tests only: fraction of outgoing datagrams dropped
  // A TURN relay for members no direct path reaches (see p2p::EndpointConfig::relay).
  std::optional<p2p::RelaySetting> relay{};
  std::chrono::milliseconds handshake_timeout{5000};
};

struct BoundMediaEndpoint {
  std::string ticket;
  std::unique_ptr<p2p::Endpoint> endpoint;  // serves MediaProtocol on kMediaAlpn
};

// Binds a new endpoint (a new key every time) that hands received frames to `incoming`, and takes
// its ticket once.
std::expected<BoundMediaEndpoint, std::string> bind_media_endpoint(
    ChannelSender<ReceivedMediaFrame> incoming, const QuicTransportOptions& options = {});

class QuicMediaTransport : public MediaTransport {
 public:
  static std::expected<std::unique_ptr<QuicMediaTransport>, std::string> start(
      const QuicTransportOptions& options = {});
  // Closes every peer queue (each sending task finishes its stream) and then the endpoint.
  ~QuicMediaTransport() override;

  bool is_networked() const override { return true; }
  std::optional<std::string> ticket() const override { return ticket_; }
  bool connect(const std::string& ticket) override;
  void publish(MediaKind kind) override { records_.publish(kind); }
  void unpublish(MediaKind kind) override { records_.unpublish(kind); }
  void add_peer(CallPeer peer) override { records_.add_peer(std::move(peer)); }
  bool send(MediaFrame frame) override;
  // Only the endpoints these tickets name may connect to us; until the first call, none may.
  void set_call_tickets(std::vector<std::string> tickets) override;
  // At most 64 frames, oldest first. Each frame's sender_key field, when MediaFrame has one, is set
  // to the connection's key.
  std::vector<MediaFrame> poll() override;
  // As poll, with the connection's key beside each frame.
  std::vector<ReceivedMediaFrame> poll_authenticated();

  const MediaRecords& records() const { return records_; }
  std::size_t peer_count() const { return peers_.size(); }
  const p2p::PublicKey& key() const { return endpoint_->key(); }
  p2p::Endpoint::Stats endpoint_stats() const { return endpoint_->stats(); }

 private:
  struct PeerLink;
  struct Peer {
    ChannelSender<EncodedFrame> queue;
    std::shared_ptr<PeerLink> link;
  };

  QuicMediaTransport() = default;
  void wake(const std::shared_ptr<PeerLink>& link);

  std::string ticket_;
  MediaRecords records_;
  std::unique_ptr<p2p::Endpoint> endpoint_;
  ChannelReceiver<ReceivedMediaFrame> incoming_;
  std::map<std::string, Peer> peers_;
  std::vector<p2p::PublicKey> call_keys_;  // sorted; what the endpoint accepts
  std::vector<std::string> call_tickets_;  // sorted; as last given
  // Tickets whose dial failed lately: connect() is given them every turn, but after the first
  // retry they are dialled again only after a pause that doubles with each failure.
  struct Backoff {
    int failures = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Backoff> backoff_;
};

// The relay setting: its value, and the credentials file in the data directory or in the user's
// configuration directory (vesk-chat/relay-credentials). Unset: none. Set but unusable: none,
// with a warning on stderr that names what to fix (never the credentials).
inline constexpr const char* kRelayVar = "VESK_CHAT_RELAY";
std::optional<p2p::RelaySetting> relay_setting_from_environment();

// The setting that overrides QuicTransportOptions::max_connections for the app's transport.
inline constexpr const char* kMaxPeerConnectionsVar = "VESK_CHAT_MAX_PEER_CONNECTIONS";
inline constexpr std::size_t kMaxPeerConnectionsLimit = 4096;
// Its value; the default, with a warning on stderr, when it is not a number in range.
std::size_t max_peer_connections_setting();

// The starter for create_media_transport. The incoming queue it is given carries no sender keys,
// so the transport makes its own queue of the same size and lets this one go.
std::unique_ptr<MediaTransport> start_quic_media_transport(BoundedChannel<MediaFrame> incoming);

}  // namespace chat
