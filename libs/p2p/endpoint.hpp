#pragma once
// A QUIC endpoint named by an Ed25519 public key, over ngtcp2 + GnuTLS.
//
// Threads: every endpoint runs one event-loop thread that owns its UDP socket and all of its
// connections. `Endpoint::dial`, `Endpoint::post`, `Endpoint::addr` and the destructor may be
// called from any thread; everything else (`Connection` methods, handler callbacks) happens on the
// loop thread only. Other threads reach a connection by posting a function to the loop; the loop is
// woken through an eventfd.
//
// Ownership: the endpoint owns its connections and their handlers. A `Connection&` passed to a
// callback is valid for that call; to keep one, keep the `std::weak_ptr<Connection>` from
// `Connection::weak()` and lock it on the loop thread. Written bytes are moved into the library and
// kept until the peer acknowledges them.
//
// Security: TLS 1.3 only, both sides present a certificate made from their Ed25519 key, the dialer
// accepts the acceptor only when its key equals the key it dialled, the acceptor records the
// dialer's proven key (`remote_key`), and session tickets are off so no resumption skips the check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/addr.hpp"
#include "p2p/key.hpp"
#include "p2p/relay_setting.hpp"

namespace p2p {

using StreamId = int64_t;

// The detail of a dial the peer refused in the handshake (with Reason::HandshakeFailed): it does
// not accept this endpoint's key, or the protocol asked for.
inline constexpr const char* kRefusedByPeer = "refused by the peer";

struct CloseInfo {
  enum class Reason {
    Local,            // this side called close()
    Peer,             // the peer closed the connection
    Timeout,          // idle or handshake timeout
    HandshakeFailed,  // TLS refused (wrong key, unknown ALPN, ...) or no address answered
    Error,            // protocol or internal error
    Shutdown,         // the endpoint is being destroyed
  };
  Reason reason = Reason::Error;
  std::string detail;
};

class ConnectionImpl;

// One QUIC connection; loop thread only.
class Connection {
 public:
  // The peer's key, proven in the handshake (valid from on_ready on).
  const PublicKey& remote_key() const;
  const std::string& alpn() const;
  bool is_dialer() const;
  SocketAddr remote_addr() const;
  bool is_open() const;  // ready and neither closing nor closed
  std::weak_ptr<Connection> weak();

  // Opens a unidirectional stream towards the peer.
  std::expected<StreamId, std::string> open_uni();
  // Queues bytes on an own stream. False when the stream is unknown, finished or the connection
  // is not open. There is no limit here; pace writes with `buffered`.
  bool write(StreamId stream, std::vector<uint8_t> bytes);
  // Ends an own stream after the queued bytes.
  bool finish(StreamId stream);
  // Bytes written on an own stream and not yet acknowledged.
  size_t buffered(StreamId stream) const;

  // Takes up to out.size() received bytes of a peer stream and gives the flow-control credit back.
  size_t read(StreamId stream, std::span<uint8_t> out);
  size_t readable(StreamId stream) const;
  // True when the peer finished (or reset) the stream and every byte was read.
  bool at_end(StreamId stream) const;

  // Closes the connection with an application code; the peer is told at once.
  void close(uint64_t app_code = 0, std::string reason = {});

 private:
  friend class ConnectionImpl;
  Connection() = default;
  ConnectionImpl& impl();
  const ConnectionImpl& impl() const;
};

// Callbacks for one connection, on the loop thread. A callback may use the connection, including
// close(); the handler is destroyed after on_closed.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Handshake done and the peer's key verified (dialer: the acceptor has confirmed it too).
  virtual void on_ready(Connection&) {}
  // The peer opened a stream.
  virtual void on_stream_opened(Connection&, StreamId) {}
  // New bytes, or the end, on a peer stream.
  virtual void on_readable(Connection&, StreamId) {}
  // The peer acknowledged bytes of an own stream, so `buffered` went down.
  virtual void on_writable(Connection&, StreamId) {}
  // An own stream was fully acknowledged (clean) or reset by the peer.
  virtual void on_stream_closed(Connection&, StreamId, bool /*clean*/) {}
  // The connection is over; the last call.
  virtual void on_closed(Connection&, const CloseInfo&) {}
};

// Chooses the handler of an accepted connection by its ALPN. A connection offering no ALPN of the
// router is refused in the handshake. Of several the dialer offers, the one added first wins, so
// a newer protocol added before an older one is chosen whenever the dialer speaks it.
class Router {
 public:
  using AcceptFn = std::function<std::unique_ptr<ConnectionHandler>(Connection&)>;
  Router& accept(std::string alpn, AcceptFn fn) {
    if (!routes_.count(alpn)) order_.push_back(alpn);
    routes_[std::move(alpn)] = std::move(fn);
    return *this;
  }
  const std::map<std::string, AcceptFn>& routes() const { return routes_; }
  // The ALPNs in the order they were added.
  const std::vector<std::string>& preference() const { return order_; }

 private:
  std::map<std::string, AcceptFn> routes_;
  std::vector<std::string> order_;
};

struct EndpointConfig {
  uint16_t port = 0;  // 0: any free port
  // The endpoint's identity; a new key when unset, so the identity changes at every start.
  std::optional<SecretKey> secret_key;
  Router router;
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds idle_timeout{30000};
  // While a stream is open, a PING goes out after this much silence.
  std::chrono::milliseconds keep_alive{5000};
  // Flow-control windows given to the peer (per stream and per connection). They are fixed (no
  // auto-tuning), so they bound what a peer can have in flight towards us.
  uint64_t stream_window = 4u << 20;
  uint64_t connection_window = 16u << 20;
  // Streams a peer may have open towards us at once; one more is allowed as each one is read to
  // its end.
  uint64_t max_incoming_streams = 1;

  // What peers can make the accepting side hold. Beyond `max_accepted` connections from peers
  // (in any state) a new connection's first packet is dropped without keeping anything; a key
  // that already holds `max_accepted_per_key` of them has its oldest closed for the new one.
  size_t max_accepted = 64;
  size_t max_accepted_per_key = 4;
  // An accepted connection whose peer has not opened a stream this long after its first packet
  // is closed, so handshake-only connections do not sit until the idle timeout.
  std::chrono::milliseconds first_stream_timeout{10000};
  // When set, the endpoint accepts only the keys given to `set_accepted_keys` (none until then);
  // others are refused in the handshake. Dialling is not affected.
  bool accept_listed_keys_only = false;
  // Test hook: this fraction of outgoing datagrams is dropped.
  double test_drop_rate = 0.0;

  // A TURN relay. With it the endpoint learns its server-reflexive address, keeps a relayed
  // address, lists both in `addr()`, and dials a peer's "Relay" entry when its direct addresses
  // have not answered within `relay_delay`. A connection that runs through the relay keeps trying
  // the peer's direct addresses (every `direct_probe_interval`, by QUIC path validation) and moves
  // to the first that answers. `bind` waits up to `relay_wait` for the allocation.
  std::optional<RelaySetting> relay{};
  std::chrono::milliseconds relay_delay{1500};
  std::chrono::milliseconds direct_probe_interval{1000};
  std::chrono::milliseconds relay_wait{2000};
};

class EndpointImpl;

class Endpoint {
 public:
  // Without `config.secret_key` a new key is made at every bind.
  static std::expected<std::unique_ptr<Endpoint>, std::string> bind(EndpointConfig config);
  // Closes every connection (peers are told) and stops the loop.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The address an endpoint with `key` bound to `port` gives, without binding one (it may be
  // running in another process).
  static EndpointAddr address_of(const PublicKey& key, uint16_t port);

  const PublicKey& key() const;
  uint16_t port() const;
  // This endpoint's key and every usable interface address with the bound port; with a relay,
  // also the server-reflexive address and a "Relay" entry (see relay_setting.hpp).
  EndpointAddr addr() const;

  // Dials the IP addresses of `peer` one after another, 250 ms apart (loopback addresses last),
  // without waiting for an attempt to fail, and its relayed addresses after `relay_delay` (at once
  // when every direct attempt has failed), each from our socket and then from our own relayed
  // address; the first to finish the handshake with the key
  // `peer.id` wins and the others are closed. The handler gets on_ready, or on_closed once every
  // address has failed. A relay entry whose attempt failed is left out of dials for a while
  // (doubling from 2 s up to a minute).
  void dial(EndpointAddr peer, std::string alpn, std::unique_ptr<ConnectionHandler> handler);
  // The same, offering several ALPNs, the preferred first; the acceptor's router picks one
  // (Connection::alpn tells which).
  void dial(EndpointAddr peer, std::vector<std::string> alpns,
            std::unique_ptr<ConnectionHandler> handler);
  // Runs `fn` on the loop thread.
  void post(std::function<void()> fn);
  // With `accept_listed_keys_only`: the keys that may connect from now on. Accepted connections
  // of other keys are closed. Any thread.
  void set_accepted_keys(std::vector<PublicKey> keys);
  // With a relay: the peers this endpoint expects (members, a call's tickets). Their listed
  // addresses may send to our relayed address straight away, so a peer on the same relay reaches
  // us through it once, not from its own relayed address through it twice. Replaces the previous
  // list. Any thread.
  void expect_peers(std::vector<EndpointAddr> peers);

  struct Stats {
    uint64_t datagrams_sent = 0;
    uint64_t bytes_sent = 0;  // UDP payload bytes of those datagrams
    uint64_t datagrams_received = 0;
    uint64_t datagrams_dropped_by_test = 0;
    uint64_t dials = 0;            // dial() calls taken up by the loop
    size_t connections = 0;
    size_t accepted = 0;           // of those, connections peers opened to us
    uint64_t refused_full = 0;     // first packets dropped at the connection limit
    uint64_t refused_keys = 0;     // handshakes refused: key not accepted
    uint64_t replaced_by_key = 0;  // connections closed for a newer one of the same key
    uint64_t closed_no_stream = 0; // accepted connections closed for opening no stream
    // The relay, when one is set.
    bool relay_ready = false;
    std::string relay_error;         // why the relay cannot be used; empty while it can
    uint64_t relayed_sent = 0;       // datagrams to peers through the relay
    uint64_t relayed_received = 0;   // datagrams from peers through the relay
    uint64_t migrations = 0;         // connections moved from the relay to a direct path
  };
  Stats stats() const;

  // Fuzzing and tests: handles one datagram as if it had arrived from `remote` on `local`, on the
  // loop thread, and returns once it is handled.
  void inject_datagram(const SocketAddr& local, const SocketAddr& remote,
                       std::span<const uint8_t> data);

 private:
  explicit Endpoint(std::unique_ptr<EndpointImpl> impl);
  std::unique_ptr<EndpointImpl> impl_;
};

}  // namespace p2p
