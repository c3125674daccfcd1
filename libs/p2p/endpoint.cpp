/*
 * Runs a QUIC endpoint over one UDP socket, using ngtcp2 with GnuTLS, on a single loop thread that
 * owns every connection. Public calls from other threads post closures to a task queue and wake
 * the loop through an eventfd. Each pass of the loop runs those tasks, reads datagrams, fires
 * timers and services each connection. ngtcp2 callbacks only record events and stream state on a
 * ConnectionImpl; service() later passes those events to the ConnectionHandler, acts on close
 * requests and writes packets. A dial tries a peer's addresses in turn through a DialGroup, direct
 * before relayed, and the first attempt to become ready takes the handler while later ones close.
 */
#include "p2p/endpoint.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "p2p/tls.hpp"
#include "p2p/udp_socket.hpp"

namespace p2p {

namespace {

// Length of the ids handed out by random_cid; on_datagram decodes short-header packets with this
// same length.
constexpr size_t kCidLen = 16;
// Largest UDP payload sent, and also the size of the packet and close buffers.
constexpr size_t kMaxPacket = 1452;
// Caps the datagrams read per wake, so timers and connection service still run while input keeps
// arriving.
constexpr size_t kMaxDatagramsPerWake = 64;
// Connections end in bursts; the heap is trimmed once the burst is over, not after each one.
constexpr ngtcp2_duration kTrimDelay = NGTCP2_SECONDS;

// Monotonic time in nanoseconds, the clock behind every ngtcp2 timestamp here, so wall-clock
// changes do not move deadlines.
ngtcp2_tstamp now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS +
         static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// Connection ids, stateless reset tokens and ngtcp2's rand callback all draw their bytes from
// here.
void random_bytes(uint8_t* dest, size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Connection ids as raw byte strings, used as the keys of by_cid.
std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) {
  return cid_key(cid.data, cid.datalen);
}

// A fresh 16-byte id from the GnuTLS random source.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
  return cid;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection internals

struct SendStream {
  // Invariant: base <= sent <= total, and chunks hold exactly the bytes from base to total.
  // on_acked pops fully acknowledged chunks from the front.
  std::deque<std::vector<uint8_t>> chunks;  // deque: elements never move, ngtcp2 keeps pointers
  uint64_t base = 0;                        // stream offset of chunks.front()[0]
  uint64_t total = 0;                       // bytes written so far
  uint64_t sent = 0;                        // bytes handed to ngtcp2
  bool fin = false;                         // finish() called
  // Set once ngtcp2 has taken a packet carrying the FIN together with the last written byte.
  bool fin_sent = false;
  bool blocked = false;  // flow control; cleared when the peer gives credit
  // ngtcp2 closed the stream or refused further writes; write and finish then fail.
  bool closed = false;
};

// Unread bytes start at pos. fin means the peer finished sending; reset means the stream ended
// without its FIN.
struct RecvStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  bool fin = false;
  bool reset = false;
};

// Things the ngtcp2 callbacks record so that service() can pass them to the handler after ngtcp2
// has returned.
enum class EventKind { Ready, StreamOpened, Readable, Writable, StreamClosed, StreamReset };
struct Event {
  EventKind kind;
  StreamId stream = -1;
};

class DialGroup;

// Handshaking and Ready are live. Closing resends the close packet until close_deadline, and
// Draining stays silent until then. service_all reports and drops Dead connections.
enum class State { Handshaking, Ready, Closing, Draining, Dead };

// The one concrete Connection. Handlers get it by reference, while the endpoint's conns map holds
// the owning shared_ptr keyed by serial.
class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  EndpointImpl* ep = nullptr;
  // Grows with each connection, and conns is ordered by it, so iterating conns visits older
  // connections first.
  uint64_t serial = 0;
  bool dialer = false;
  ngtcp2_conn* conn = nullptr;
  // Lets the crypto callbacks reach the ngtcp2_conn through get_conn; its user_data points at this
  // object.
  ngtcp2_crypto_conn_ref ref{};
  detail::PeerCheck check;
  detail::Session tls;
  SocketAddr local, remote;
  std::string alpn_name;
  State state = State::Handshaking;
  bool handshake_completed = false;
  std::unique_ptr<ConnectionHandler> handler;
  std::shared_ptr<DialGroup> group;
  std::vector<std::string> cids;  // registered in the endpoint map
  std::map<StreamId, SendStream> send_streams;
  std::map<StreamId, RecvStream> recv_streams;
  std::vector<Event> events;
  bool close_requested = false;
  uint64_t close_code = 0;
  std::string close_reason;
  bool keep_alive_on = false;
  std::vector<uint8_t> close_packet;  // re-sent while closing
  ngtcp2_tstamp close_deadline = 0;
  bool closed_reported = false;
  std::optional<CloseInfo> fatal;  // set by the loop, reported by service()
  ngtcp2_tstamp accepted_at = 0;   // acceptor: first packet
  bool had_stream = false;         // the peer has opened a stream
  // Dialer through a relay: the peer's direct addresses, tried in turn until one validates.
  std::string relay_url;           // the relay entry this attempt dialled; empty when direct
  std::optional<SocketAddr> relayed_remote;  // the peer's relayed address it dialled
  std::vector<SocketAddr> direct_paths;
  // Round-robin position in direct_paths for probe_direct.
  size_t probe_index = 0;
  ngtcp2_tstamp next_probe_at = 0;
  // A path validation started by probe_direct is in flight. on_path_validation clears it whatever
  // the result.
  bool migrating = false;

  // ngtcp2_conn_del runs before the tls member is destroyed, because member destructors run after
  // this body.
  ~ConnectionImpl() {
    if (conn) ngtcp2_conn_del(conn);
  }

  static ConnectionImpl* of(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }
};

// Lets the TLS verification code reach a connection's PeerCheck from ngtcp2's user_data pointer.
detail::PeerCheck* detail::peer_check_of(void* user_data) {
  return &ConnectionImpl::of(user_data)->check;
}

ConnectionImpl& Connection::impl() {
  return static_cast<ConnectionImpl&>(*this);
}
const ConnectionImpl& Connection::impl() const {
  return static_cast<const ConnectionImpl&>(*this);
}

// Until the peer's key is verified, this returns a reference to a default-constructed PublicKey.
const PublicKey& Connection::remote_key() const {
  static const PublicKey kNone;
  return impl().check.verified ? *impl().check.verified : kNone;
}
const std::string& Connection::alpn() const {
  return impl().alpn_name;
}
bool Connection::is_dialer() const {
  return impl().dialer;
}
SocketAddr Connection::remote_addr() const {
  return impl().remote;
}
// A connection with a pending close no longer counts as open, so writes and new streams are
// refused at once.
bool Connection::is_open() const {
  return impl().state == State::Ready && !impl().close_requested;
}
std::weak_ptr<Connection> Connection::weak() {
  return std::static_pointer_cast<Connection>(impl().shared_from_this());
}

// Only unidirectional streams are opened here, and settings_and_params allows the peer no
// bidirectional ones.
std::expected<StreamId, std::string> Connection::open_uni() {
  auto& c = impl();
  if (!is_open()) return std::unexpected("connection is not open");
  StreamId id = -1;
  int rv = ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
  if (rv != 0) return std::unexpected(std::string("open stream: ") + ngtcp2_strerror(rv));
  // Creates the empty send state that write and finish look up.
  c.send_streams[id];
  return id;
}

// Bytes are only queued here; write_packets hands them to ngtcp2 on the next service(). Nothing
// limits the queue, so callers watch buffered().
bool Connection::write(StreamId stream, std::vector<uint8_t> bytes) {
  auto& c = impl();
  auto it = c.send_streams.find(stream);
  if (!is_open() || it == c.send_streams.end() || it->second.fin || it->second.closed) return false;
  // An empty write succeeds without adding a chunk, so no chunk is ever empty.
  if (bytes.empty()) return true;
  it->second.total += bytes.size();
  it->second.chunks.push_back(std::move(bytes));
  return true;
}

bool Connection::finish(StreamId stream) {
  auto& c = impl();
  auto it = c.send_streams.find(stream);
  if (!is_open() || it == c.send_streams.end() || it->second.closed) return false;
  it->second.fin = true;
  return true;
}

// Bytes written but not yet acknowledged, total minus base. Example: chunks of 1200 and 1800 bytes
// with the first acknowledged give base 1200 and 1800 buffered.
size_t Connection::buffered(StreamId stream) const {
  auto& c = impl();
  auto it = c.send_streams.find(stream);
  if (it == c.send_streams.end()) return 0;
  return static_cast<size_t>(it->second.total - it->second.base);
}

size_t Connection::read(StreamId stream, std::span<uint8_t> out) {
  auto& c = impl();
  auto it = c.recv_streams.find(stream);
  if (it == c.recv_streams.end()) return 0;
  auto& rs = it->second;
  // Copies from pos up to the size of out. n is 0 when nothing is buffered.
  size_t n = std::min(out.size(), rs.data.size() - rs.pos);
  if (n) std::memcpy(out.data(), rs.data.data() + rs.pos, n);
  rs.pos += n;
  bool open = !rs.fin && !rs.reset;
  if (rs.pos == rs.data.size()) {
    rs.data.clear();
    rs.pos = 0;
    if (!open) {
      // Read to its end: nothing of the stream stays behind (at_end answers true for unknown
      // streams), and the peer may open the next one.
      c.recv_streams.erase(it);
      // Each finished stream read to its end gives the peer room for one more. So
      // max_incoming_streams bounds the streams open at once, not the total.
      if (c.conn && (c.state == State::Ready || c.state == State::Handshaking))
        ngtcp2_conn_extend_max_streams_uni(c.conn, 1);
    }
  } else if (rs.pos > (1u << 20) && rs.pos * 2 > rs.data.size()) {
    // Compaction happens only after 1 MiB has been consumed and that part is more than half the
    // buffer, so the copy stays small next to the data already read.
    rs.data.erase(rs.data.begin(), rs.data.begin() + static_cast<std::ptrdiff_t>(rs.pos));
    rs.pos = 0;
  }
  // Credit goes back only as the application consumes, so a slow reader slows the sender.
  bool live = c.conn && (c.state == State::Ready || c.state == State::Handshaking);
  if (n && live && open) ngtcp2_conn_extend_max_stream_offset(c.conn, stream, n);
  // Connection credit comes back even for a finished or reset stream, because its bytes counted
  // against the connection window.
  if (n && live) ngtcp2_conn_extend_max_offset(c.conn, n);
  return n;
}

size_t Connection::readable(StreamId stream) const {
  auto& c = impl();
  auto it = c.recv_streams.find(stream);
  return it == c.recv_streams.end() ? 0 : it->second.data.size() - it->second.pos;
}

bool Connection::at_end(StreamId stream) const {
  auto& c = impl();
  auto it = c.recv_streams.find(stream);
  if (it == c.recv_streams.end()) return true;
  // A reset stream counts as ended at once, even if unread data remains.
  if (it->second.reset) return true;
  return it->second.fin && it->second.pos == it->second.data.size();
}

// Only a request: service() sends the close with this code and reason on its next pass. Later
// calls before then are ignored.
void Connection::close(uint64_t app_code, std::string reason) {
  auto& c = impl();
  if (c.close_requested || c.state == State::Closing || c.state == State::Draining ||
      c.state == State::Dead)
    return;
  c.close_requested = true;
  c.close_code = app_code;
  c.close_reason = std::move(reason);
}

// ---------------------------------------------------------------------------------------------
// Dialling several addresses at once

struct DialCandidate {
  SocketAddr remote;
  std::string relay_url;  // set: the peer's relayed address
  // From our own relayed address, which the peer's relay lets in as one of its own; else from our
  // socket, which it lets in when the peer expects us (one pass through the relay, not two).
  bool from_own_relay = false;
};

// One dial to one peer, shared by its attempts through ConnectionImpl::group. It holds the handler
// until one attempt becomes ready or every attempt has failed.
class DialGroup {
 public:
  PublicKey key;
  std::vector<std::string> alpns;
  std::unique_ptr<ConnectionHandler> handler;
  std::deque<DialCandidate> remaining;  // addresses not tried yet, direct ones first
  std::vector<SocketAddr> direct;       // the peer's direct addresses
  size_t pending = 0;                   // attempts still alive
  // Set by the first attempt to become ready; attempts that become ready later close themselves.
  bool won = false;
  // An attempt the peer itself refused in the handshake: that says more than another address's
  // silence, so it is what the group reports when every attempt failed.
  std::optional<CloseInfo> refused;
  ngtcp2_tstamp next_at = 0;   // when the next address is tried if nothing has answered
  ngtcp2_tstamp relay_at = 0;  // relayed candidates wait until then
  bool relay_only = false;     // the peer has relay entries that this endpoint cannot use
};

// Happy-eyeballs spacing: the next address is tried when the previous one has not answered by then.
constexpr ngtcp2_duration kDialStagger = 250 * NGTCP2_MILLISECONDS;
// Said when a dial fails and the peer listed a relay this endpoint cannot use.
constexpr const char* kNeedsRelay =
    "; the peer can also be reached through a relay, but no relay is set here";

// ---------------------------------------------------------------------------------------------
// The endpoint

class EndpointImpl {
 public:
  EndpointConfig cfg;
  std::unique_ptr<detail::TlsIdentity> identity;
  std::optional<detail::UdpSocket> socket;
  // The eventfd that post and the destructor write to, so that ppoll returns.
  int wake_fd = -1;
  // The ALPN names accepting connections offer, in the router's order of preference.
  std::vector<std::string> router_alpns;
  mutable std::mutex addr_mutex;  // guards own_addr, which the loop renews with the relay's
  EndpointAddr own_addr;
  std::vector<SocketAddr> interface_addrs;

  // The relay (loop thread), and the relay entries whose dials failed lately.
  std::unique_ptr<TurnClient> turn;
  // The local address our socket uses to reach the relay server; send_datagram and flush_turn send
  // every datagram to the server from it.
  std::optional<SocketAddr> turn_local;
  // The relay client's generation and reflexive address as last seen; a change in either rebuilds
  // own_addr.
  uint64_t turn_generation = 0;
  std::optional<SocketAddr> turn_reflexive;
  // Set once the relay has answered or failed; bind waits on it.
  std::atomic<bool> relay_settled{false};
  struct Backoff {
    int failures = 0;
    ngtcp2_tstamp until = 0;
  };
  // Keyed by relay URL; report_closed lengthens the wait with each failure.
  std::map<std::string, Backoff> relay_backoff;
  // Kept so that a new relay allocation is given the same permissions again.
  std::vector<EndpointAddr> expected_peers;

  std::mutex mutex;  // guards tasks and stats
  std::vector<std::function<void()>> tasks;
  // Set by the destructor. The loop exits after its current pass, and accept_new refuses new peers
  // from then on.
  std::atomic<bool> stopping{false};
  Endpoint::Stats stats;
  std::thread thread;

  // Loop-thread state.
  std::map<uint64_t, std::shared_ptr<ConnectionImpl>> conns;
  // Maps every registered connection id to its connection. unregister_cid and drop remove entries.
  std::unordered_map<std::string, ConnectionImpl*> by_cid;
  std::vector<std::shared_ptr<DialGroup>> groups;  // dials still trying addresses
  std::set<PublicKey> accepted_keys;               // with accept_listed_keys_only
  ngtcp2_tstamp trim_at = 0;                       // when freed memory goes back; 0: not due
  uint64_t next_serial = 1;
  // Used only for the test drop rate.
  std::mt19937_64 drop_rng{std::random_device{}()};
  // A single 64 KiB buffer reused for every datagram; each payload is handled before the next
  // receive.
  std::vector<uint8_t> rx_buffer = std::vector<uint8_t>(65536);

  ~EndpointImpl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Adds one to the eventfd counter, which makes ppoll see it readable; loop() reads the counter
  // back to zero.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
  }

  // Callable from any thread. Tasks run on the loop thread in posting order when run_tasks takes
  // them.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(fn));
    }
    wake();
  }

  // -------------------------------------------------------------------------------------------
  // Sending datagrams

  void send_datagram(const SocketAddr& from, const SocketAddr& to, std::span<const uint8_t> data) {
    // Test hook: a dropped datagram is counted but never reaches the socket.
    if (cfg.test_drop_rate > 0 &&
        std::uniform_real_distribution<double>(0, 1)(drop_rng) < cfg.test_drop_rate) {
      std::lock_guard lock(mutex);
      ++stats.datagrams_dropped_by_test;
      return;
    }
    // The source address decides: a datagram from our relayed address goes wrapped through the
    // relay server.
    if (turn && turn->relayed() && from == *turn->relayed()) {
      // A path through the relay: the datagram goes to the server, wrapped.
      auto wrapped = turn->wrap(to, data, TurnClient::Clock::now());
      // Relay messages queued so far are sent before the wrapped datagram.
      flush_turn();
      if (turn_local) socket->send(*turn_local, turn->server(), wrapped);
      std::lock_guard lock(mutex);
      ++stats.datagrams_sent;
      // Relayed datagrams are not added to bytes_sent.
      ++stats.relayed_sent;
      return;
    }
    socket->send(from, to, data);
    std::lock_guard lock(mutex);
    ++stats.datagrams_sent;
    stats.bytes_sent += data.size();
  }

  // -------------------------------------------------------------------------------------------
  // The relay

  void start_relay() {
    // Without a relay in the configuration the endpoint uses direct paths only. start_relay runs
    // as a task on the loop thread.
    if (!cfg.relay) return;
    turn = std::make_unique<TurnClient>(cfg.relay->server, cfg.relay->credentials);
    turn_local = socket->route_source(cfg.relay->server);
    // With no route to the relay server, the error goes into the stats, relay_settled becomes true
    // and the client is discarded.
    if (!turn_local) {
      relay_update("the relay " + cfg.relay->url + " cannot be reached from this machine");
      turn.reset();
      return;
    }
    turn->start(TurnClient::Clock::now());
    relay_update();
  }

  // Sends every message the relay client has queued, from the address that reaches the server.
  void flush_turn() {
    if (!turn || !turn_local) return;
    for (auto& d : turn->take_outgoing()) socket->send(*turn_local, turn->server(), d);
  }

  // After the relay client ran: new addresses go into the record, the state into the stats.
  void relay_update(std::string error = {}) {
    if (turn) {
      flush_turn();
      if (turn->state() == TurnClient::State::Failed) error = turn->error();
      // Only a change rebuilds the record, so repeated relay events cost nothing.
      if (turn->generation() != turn_generation || turn->reflexive() != turn_reflexive) {
        turn_generation = turn->generation();
        turn_reflexive = turn->reflexive();
        rebuild_own_addr();
        // expect_peers takes the stored list and stores it again, applying the permissions to the
        // new allocation.
        if (!expected_peers.empty()) expect_peers(std::move(expected_peers));
      }
    }
    // Settled when there is no relay, when the client has left the allocating state, or when an
    // error came; bind stops waiting then.
    bool settled = !turn || turn->state() != TurnClient::State::Allocating || !error.empty();
    {
      std::lock_guard lock(mutex);
      stats.relay_ready = turn && turn->state() == TurnClient::State::Ready;
      // When a relay is configured, errors are prefixed with its URL.
      stats.relay_error = error.empty() || !cfg.relay ? error : cfg.relay->url + ": " + error;
    }
    if (settled) relay_settled = true;
  }

  // Rebuilds the published record in order: interface addresses, then the relay's reflexive
  // address if not already listed, then the relayed address as a relay entry.
  void rebuild_own_addr() {
    EndpointAddr out;
    out.id = identity->public_key();
    // Built in place: a temporary variant here trips g++ 12's maybe-uninitialized at -O2.
    for (const auto& a : interface_addrs) out.addrs.emplace_back(std::in_place_type<IpAddr>, a);
    if (turn) {
      if (auto r = turn->reflexive();
          r && std::find(interface_addrs.begin(), interface_addrs.end(), *r) ==
                   interface_addrs.end())
        out.addrs.emplace_back(std::in_place_type<IpAddr>, *r);
      if (auto relayed = turn->relayed())
        out.addrs.emplace_back(std::in_place_type<RelayAddr>,
                               relay_entry(cfg.relay->url, *relayed));
    }
    // Endpoint::addr reads own_addr from other threads, so the swap happens under addr_mutex.
    std::lock_guard lock(addr_mutex);
    own_addr = std::move(out);
  }

  // A path is relayed when our side is our relayed address, or when the peer's side is the relayed
  // address it was dialled at.
  bool relayed_path(const ConnectionImpl& c) const {
    return (turn && turn->relayed() && c.local == *turn->relayed()) ||
           (c.relayed_remote && c.remote == *c.relayed_remote);
  }

  // A dialer on the relay asks QUIC to validate the next direct path; it moves there on success.
  void probe_direct(ConnectionImpl& c, ngtcp2_tstamp now) {
    // The next probe is scheduled even when none starts now, so the timer does not fire again at
    // once.
    c.next_probe_at = now + to_ns(cfg.direct_probe_interval);
    if (c.migrating || c.direct_paths.empty()) return;
    // Round robin: with paths A and B, probes go A, B, A and so on.
    const SocketAddr remote = c.direct_paths[c.probe_index++ % c.direct_paths.size()];
    auto local = socket->route_source(remote);
    // With no local route to this address, the probe is skipped until the next interval.
    if (!local) return;
    ngtcp2_path path{{const_cast<sockaddr*>(local->sockaddr_ptr()), local->length()},
                     {const_cast<sockaddr*>(remote.sockaddr_ptr()), remote.length()},
                     nullptr};
    // migrating stays set until on_path_validation reports, which holds back further probes.
    if (ngtcp2_conn_initiate_migration(c.conn, &path, now) == 0) c.migrating = true;
  }

  // -------------------------------------------------------------------------------------------
  // ngtcp2 callbacks: they only record; the loop acts after ngtcp2 returns.

  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                                 const uint8_t* data, size_t len, void* user_data, void*) {
    auto* c = ConnectionImpl::of(user_data);
    // A stream id seen for the first time counts as opened by the peer. It also sets had_stream,
    // which ends the first-stream timeout.
    auto [it, fresh] = c->recv_streams.try_emplace(stream_id);
    if (fresh) {
      c->had_stream = true;
      c->events.push_back({EventKind::StreamOpened, stream_id});
    }
    // Data is appended in arrival order and the offset is ignored, relying on ngtcp2 to deliver
    // stream data in order.
    it->second.data.insert(it->second.data.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second.fin = true;
    c->events.push_back({EventKind::Readable, stream_id});
    return 0;
  }

  static int on_acked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len,
                      void* user_data, void*) {
    auto* c = ConnectionImpl::of(user_data);
    auto it = c->send_streams.find(stream_id);
    if (it == c->send_streams.end()) return 0;
    auto& s = it->second;
    // Chunks go only when fully acknowledged. With chunks of 1000 and 500 bytes at base 0, an ack
    // up to 1200 pops the first and sets base to 1000.
    uint64_t acked = offset + len;
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= acked) {
      s.base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    // Acknowledged data frees buffer space, which the handler sees as Writable.
    c->events.push_back({EventKind::Writable, stream_id});
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id,
                             uint64_t app_error_code, void* user_data, void*) {
    auto* c = ConnectionImpl::of(user_data);
    if (auto it = c->send_streams.find(stream_id); it != c->send_streams.end()) {
      it->second.closed = true;
      // Clean only if there is no error code, or code 0, and every byte plus the FIN was sent and
      // acknowledged. Otherwise the handler hears a reset.
      bool clean = !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) || app_error_code == 0;
      clean = clean && it->second.fin_sent && it->second.base == it->second.total;
      c->events.push_back({clean ? EventKind::StreamClosed : EventKind::StreamReset, stream_id});
    }
    if (auto it = c->recv_streams.find(stream_id); it != c->recv_streams.end()) {
      // A receive side that closes before its FIN counts as reset. One with its FIN keeps its data
      // for read.
      if (!it->second.fin) {
        it->second.reset = true;
        c->events.push_back({EventKind::Readable, stream_id});
      }
    }
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data,
                             void*) {
    auto* c = ConnectionImpl::of(user_data);
    if (auto it = c->recv_streams.find(stream_id); it != c->recv_streams.end()) {
      it->second.reset = true;
      c->events.push_back({EventKind::Readable, stream_id});
    }
    return 0;
  }

  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                                       void*) {
    auto* c = ConnectionImpl::of(user_data);
    // An unblocked stream is picked again by next_stream in write_packets.
    if (auto it = c->send_streams.find(stream_id); it != c->send_streams.end())
      it->second.blocked = false;
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = ConnectionImpl::of(user_data);
    c->handshake_completed = true;
    // On the acceptor, dispatch_ready chooses the route by this ALPN.
    c->alpn_name = detail::selected_alpn(c->tls.get());
    // The acceptor is done here; the dialer waits for HANDSHAKE_DONE, which shows that the acceptor
    // verified our certificate too.
    if (!c->dialer) c->events.push_back({EventKind::Ready});
    return 0;
  }

  static int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto* c = ConnectionImpl::of(user_data);
    if (c->dialer) c->events.push_back({EventKind::Ready});
    return 0;
  }

  static int on_path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path*,
                                ngtcp2_path_validation_result res, void* user_data) {
    auto* c = ConnectionImpl::of(user_data);
    // Only a validation that probe_direct started counts as a migration. stats are shared with
    // other threads, hence the lock.
    if (c->migrating && res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
      std::lock_guard lock(c->ep->mutex);
      ++c->ep->stats.migrations;
    }
    c->migrating = false;
    return 0;
  }

  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                        void* user_data) {
    auto* c = ConnectionImpl::of(user_data);
    // Uses the length ngtcp2 asks for. The id and its stateless reset token are random, and the id
    // is registered so that packets to it find this connection.
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c->ep->register_cid(c, cid_key(*cid));
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = ConnectionImpl::of(user_data);
    c->ep->unregister_cid(c, cid_key(*cid));
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return ConnectionImpl::of(ref->user_data)->conn;
  }

  // Both sides share the same handlers; only the initial-packet and retry hooks differ.
  ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.path_validation = on_path_validation;
    return cb;
  }

  void settings_and_params(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    s.handshake_timeout = to_ns(cfg.handshake_timeout);
    s.max_tx_udp_payload_size = kMaxPacket;
    ngtcp2_transport_params_default(&p);
    // Fixed windows: no auto-tuning beyond what the configuration allows.
    s.max_window = 0;
    s.max_stream_window = 0;
    // The peer may have max_incoming_streams unidirectional streams open; read() raises the limit
    // by one as each is consumed.
    p.initial_max_streams_uni = cfg.max_incoming_streams;
    // The peer may open no bidirectional streams.
    p.initial_max_streams_bidi = 0;
    p.initial_max_stream_data_uni = cfg.stream_window;
    p.initial_max_data = cfg.connection_window;
    p.max_idle_timeout = to_ns(cfg.idle_timeout);
    p.active_connection_id_limit = 4;
  }

  // If the key is already present, this connection takes it over.
  void register_cid(ConnectionImpl* c, std::string key) {
    by_cid[key] = c;
    c->cids.push_back(std::move(key));
  }

  void unregister_cid(ConnectionImpl* c, const std::string& key) {
    // Another connection may have taken the key since, so the map entry is removed only if it
    // still points here.
    if (auto it = by_cid.find(key); it != by_cid.end() && it->second == c) by_cid.erase(it);
    std::erase(c->cids, key);
  }

  std::shared_ptr<ConnectionImpl> new_conn(bool dialer) {
    // Created as a shared_ptr so that shared_from_this works in service() and later callers. The
    // callbacks' user_data is the raw pointer.
    std::shared_ptr<ConnectionImpl> c(new ConnectionImpl);
    c->ep = this;
    c->serial = next_serial++;
    c->dialer = dialer;
    c->ref.get_conn = get_conn;
    c->ref.user_data = c.get();
    return c;
  }

  // -------------------------------------------------------------------------------------------
  // Dialling

  void start_dial(EndpointAddr peer, std::vector<std::string> alpns,
                  std::unique_ptr<ConnectionHandler> handler) {
    {
      std::lock_guard lock(mutex);
      ++stats.dials;
    }
    auto group = std::make_shared<DialGroup>();
    group->key = peer.id;
    group->alpns = std::move(alpns);
    group->handler = std::move(handler);
    std::vector<SocketAddr> later;
    for (const auto& remote : peer.ip_addrs()) {
      // IPv6 addresses are skipped when the socket is not dual-stack, and are then not probed
      // later either.
      if (remote.is_v6() && !socket->dual_stack()) continue;
      // Loopback addresses of a ticket only help on the same machine, which the others reach too.
      auto text = remote.to_string();
      // A textual test: 127.x.y.z and [::1] go to the back of the queue but still count as direct
      // paths for probing.
      bool loop = text.starts_with("127.") || text.starts_with("[::1]");
      if (loop)
        later.push_back(remote);
      else
        group->remaining.push_back({remote, {}});
      group->direct.push_back(remote);
    }
    for (auto& a : later) group->remaining.push_back({a, {}});
    ngtcp2_tstamp now = now_ns();
    // Relayed candidates wait until relay_delay has passed, unless no other attempt is pending.
    group->relay_at = now + to_ns(cfg.relay_delay);
    for (const auto& entry : peer.addrs) {
      auto* relay = std::get_if<RelayAddr>(&entry);
      if (!relay) continue;
      auto relayed = relayed_address(*relay);
      // A relay entry is usable only when we have our own relayed address of the same family.
      // Otherwise the group notes that the peer needs a relay.
      bool usable = relayed && turn && turn->relayed() &&
                    (relayed->is_v4() == turn->relayed()->is_v4());
      if (!usable) {
        group->relay_only = true;
        continue;
      }
      // A relay URL in backoff is skipped for this dial but does not make the group relay-only.
      if (auto b = relay_backoff.find(relay->url); b != relay_backoff.end() && now < b->second.until)
        continue;
      // Each usable relay entry gives two attempts: first from our socket, then from our own
      // relayed address.
      group->remaining.push_back({*relayed, relay->url, false});
      group->remaining.push_back({*relayed, relay->url, true});
    }
    groups.push_back(group);
    advance_dial(*group);
  }

  // Starts the next address of a dial, or reports failure when none is left and none is pending.
  void advance_dial(DialGroup& g) {
    // Starts at most one attempt per call; candidates that fail to set up are skipped within the
    // same loop.
    while (!g.won && !g.remaining.empty()) {
      DialCandidate next = g.remaining.front();
      ngtcp2_tstamp now = now_ns();
      // Direct paths first: the relay only when they have had their chance.
      if (!next.relay_url.empty() && g.pending > 0 && now < g.relay_at) {
        g.next_at = g.relay_at;
        return;
      }
      g.remaining.pop_front();
      if (auto c = dial_one(g.key, next, g.alpns)) {
        // The group is looked up again as a shared_ptr from groups, so the attempt keeps it alive.
        c->group = groups_find(&g);
        c->direct_paths = g.direct;
        c->next_probe_at = now + to_ns(cfg.direct_probe_interval);
        ++g.pending;
        // If this attempt has not answered within 250 ms, handle_timers starts the next candidate.
        g.next_at = now + kDialStagger;
        // service() runs at once so the first Initial packet goes out now.
        service(*c);
        return;
      }
    }
    // Reached when every candidate failed to set up and no attempt is alive, for example when the
    // peer has no usable address.
    if (!g.won && g.pending == 0 && g.handler) {
      // Nothing to dial: report on a throw-away connection object so the handler still hears.
      auto c = new_conn(true);
      c->state = State::Dead;
      // Marked as reported so nothing reports it again. It is not in conns and ends with this
      // scope.
      c->closed_reported = true;
      auto handler = std::move(g.handler);
      handler->on_closed(*c, {CloseInfo::Reason::HandshakeFailed,
                              std::string("no address of the peer answered") +
                                  (g.relay_only && !turn ? kNeedsRelay : "")});
    }
  }

  // A linear search, since groups holds only the dials still in progress.
  std::shared_ptr<DialGroup> groups_find(DialGroup* g) {
    for (auto& p : groups)
      if (p.get() == g) return p;
    return nullptr;
  }

  std::shared_ptr<ConnectionImpl> dial_one(const PublicKey& key, const DialCandidate& candidate,
                                           const std::vector<std::string>& alpns) {
    auto c = new_conn(true);
    c->remote = candidate.remote;
    c->relay_url = candidate.relay_url;
    if (!candidate.relay_url.empty()) c->relayed_remote = candidate.remote;
    if (candidate.from_own_relay) {
      // Through our own relayed address; the peer's relay must let our relay's address in.
      if (!turn || !turn->relayed()) return nullptr;
      c->local = *turn->relayed();
      // Our relay must let the peer's relayed address answer, so it is permitted before the first
      // packet.
      turn->permit(candidate.remote, TurnClient::Clock::now(), /*pinned=*/false);
      flush_turn();
    } else {
      // ngtcp2 checks every packet's path, so the local side must be the address the answers
      // come to.
      auto local = socket->route_source(candidate.remote);
      if (!local) return nullptr;
      c->local = *local;
    }
    c->check.expected = key;
    // The client picks both ids: dcid is random for the Initial, and scid is the id the peer uses
    // to reach us.
    ngtcp2_cid dcid = random_cid();
    ngtcp2_cid scid = random_cid();
    ngtcp2_path path{{const_cast<sockaddr*>(c->local.sockaddr_ptr()), c->local.length()},
                     {const_cast<sockaddr*>(c->remote.sockaddr_ptr()), c->remote.length()},
                     nullptr};
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings_and_params(s, p);
    auto cb = callbacks(false);
    // If any setup step fails, the partly built connection is discarded. Nothing is registered
    // yet, so the maps are untouched.
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                               nullptr, c.get()) != 0)
      return nullptr;
    auto tls = detail::make_session(false, *identity, &c->ref, alpns);
    if (!tls) return nullptr;
    c->tls = std::move(*tls);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls.get());
    // Registered only after setup succeeded; conns then takes ownership.
    register_cid(c.get(), cid_key(scid));
    conns[c->serial] = c;
    return c;
  }

  // -------------------------------------------------------------------------------------------
  // Receiving

  void on_datagram(const SocketAddr& local, const SocketAddr& remote,
                   std::span<const uint8_t> pkt) {
    if (pkt.empty()) return;
    ngtcp2_version_cid vc;
    // Short-header packets do not carry their id length, so kCidLen is given for them.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
    if (rv != 0) return;  // includes version negotiation requests: we speak v1 only
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    // A known id means the packet belongs to an existing connection, whatever address it came
    // from.
    if (it != by_cid.end()) {
      auto c = it->second->shared_from_this();
      read_into(*c, local, remote, pkt);
      return;
    }
    // An unknown id may be a new client's Initial.
    accept_new(local, remote, pkt);
  }

  void accept_new(const SocketAddr& local, const SocketAddr& remote, std::span<const uint8_t> pkt) {
    if (stopping) return;
    ngtcp2_pkt_hd hd;
    // Only a valid Initial whose id is at least the minimum length may create state.
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL || hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return;
    // accepted_count counts every acceptor connection in conns, including those closing.
    if (accepted_count() >= cfg.max_accepted) {
      std::lock_guard lock(mutex);
      ++stats.refused_full;
      return;
    }
    auto c = new_conn(false);
    c->local = local;
    c->remote = remote;
    c->accepted_at = now_ns();
    // The raw pointer is captured because the check runs inside the handshake, while conns holds
    // the connection.
    c->check.admit = [this, raw = c.get()](const PublicKey& key) { return admit(*raw, key); };
    ngtcp2_cid scid = random_cid();
    ngtcp2_path path{{const_cast<sockaddr*>(c->local.sockaddr_ptr()), c->local.length()},
                     {const_cast<sockaddr*>(c->remote.sockaddr_ptr()), c->remote.length()},
                     nullptr};
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings_and_params(s, p);
    // The client's chosen destination id must be echoed in the transport parameters.
    p.original_dcid = hd.dcid;
    p.stateless_reset_token_present = 1;
    random_bytes(p.stateless_reset_token, sizeof(p.stateless_reset_token));
    auto cb = callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                               c.get()) != 0)
      return;
    auto tls = detail::make_session(true, *identity, &c->ref, router_alpns);
    if (!tls) return;
    c->tls = std::move(*tls);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls.get());
    register_cid(c.get(), cid_key(scid));
    // Both our new id and the client's initial destination id map here, since the client's early
    // packets still use the latter.
    register_cid(c.get(), cid_key(hd.dcid));
    conns[c->serial] = c;
    // The first packet is processed now; errors mark the connection Dead or set fatal.
    read_into(*c, local, remote, pkt);
    // A first packet that does not open a handshake leaves no state behind.
    if (c->state == State::Dead || (c->state == State::Handshaking && c->fatal)) drop(*c);
  }

  size_t accepted_count() const {
    size_t n = 0;
    for (const auto& [id, c] : conns) n += !c->dialer;
    return n;
  }

  static bool live(const ConnectionImpl& c) {
    return c.state == State::Handshaking || c.state == State::Ready;
  }

  // Called in the handshake once the peer proved `key` (loop thread, inside ngtcp2).
  bool admit(const ConnectionImpl& c, const PublicKey& key) {
    // Refused keys are counted, and returning false fails the handshake.
    if (cfg.accept_listed_keys_only && !accepted_keys.contains(key)) {
      std::lock_guard lock(mutex);
      ++stats.refused_keys;
      return false;
    }
    // A key that holds its share already gives up its oldest connections for the new one: a
    // peer that was killed or lost its path leaves connections behind that only time out, and
    // the program it runs again must not be kept out until they do.
    std::vector<ConnectionImpl*> same;
    // conns is ordered by serial, so same lists the oldest first.
    for (const auto& [serial, other] : conns)
      if (other.get() != &c && !other->dialer && live(*other) && !other->close_requested &&
          other->check.verified == key)
        same.push_back(other.get());  // by serial: oldest first
    // A limit of zero admits no acceptor connection for any key.
    if (cfg.max_accepted_per_key == 0) return false;
    // Example: with a limit of 2 and 3 live connections for this key, replaced is 3+1-2 = 2. The
    // two oldest close, leaving the newest existing one and the new one.
    const std::size_t replaced =
        same.size() >= cfg.max_accepted_per_key ? same.size() + 1 - cfg.max_accepted_per_key : 0;
    for (std::size_t i = 0; i < replaced; ++i) {
      // Only marked here; service() closes them on its next pass.
      same[i]->close_requested = true;
      same[i]->close_reason = "replaced by a newer connection";
    }
    std::lock_guard lock(mutex);
    stats.replaced_by_key += replaced;
    return true;
  }

  std::optional<SocketAddr> turn_relayed() const {
    return turn ? turn->relayed() : std::nullopt;
  }

  // The peers' own addresses may send to our relayed address (applied again to a new allocation).
  void expect_peers(std::vector<EndpointAddr> peers) {
    expected_peers = std::move(peers);
    // Without a relayed address the list is only stored; relay_update applies it once an
    // allocation appears.
    if (!turn || !turn->relayed()) return;
    std::vector<SocketAddr> ips;
    for (const auto& peer : expected_peers)
      for (const auto& a : peer.ip_addrs()) {
        auto text = a.to_string();
        // Only addresses of the relayed address's family are permitted, and no loopback addresses.
        if (a.is_v4() == turn->relayed()->is_v4() && !text.starts_with("127.") &&
            !text.starts_with("[::1]"))
          ips.push_back(a);
      }
    turn->expect(ips, TurnClient::Clock::now());
    flush_turn();
  }

  void set_accepted_keys(std::vector<PublicKey> keys) {
    // The key set is replaced whole. When listing is enforced, live acceptor connections whose
    // verified key is no longer listed are asked to close.
    accepted_keys = std::set<PublicKey>(keys.begin(), keys.end());
    if (!cfg.accept_listed_keys_only) return;
    for (auto& [id, c] : conns) {
      if (c->dialer || !live(*c) || !c->check.verified) continue;
      if (!accepted_keys.contains(*c->check.verified)) c->close_requested = true;
    }
  }

  void read_into(ConnectionImpl& c, const SocketAddr& local, const SocketAddr& remote,
                 std::span<const uint8_t> pkt) {
    // Dead and draining connections ignore packets; a draining one must stay silent.
    if (c.state == State::Dead) return;
    if (c.state == State::Draining) return;
    if (c.state == State::Closing) {
      // The peer has not seen our close yet: say it again.
      if (!c.close_packet.empty()) send_datagram(c.local, c.remote, c.close_packet);
      return;
    }
    ngtcp2_path path{{const_cast<sockaddr*>(local.sockaddr_ptr()), local.length()},
                     {const_cast<sockaddr*>(remote.sockaddr_ptr()), remote.length()},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, pkt.data(), pkt.size(), now_ns());
    // On success, the events the callbacks recorded wait for service().
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
      // A dialer whose handshake the peer closed was refused by it (its key, or the protocol).
      if (c.dialer && c.state == State::Handshaking)
        enter_draining(c, {CloseInfo::Reason::HandshakeFailed, kRefusedByPeer});
      else
        enter_draining(c, {CloseInfo::Reason::Peer, "peer closed the connection"});
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      // ngtcp2 asks for the connection to be dropped without a word, so no close packet is sent.
      c.fatal = CloseInfo{CloseInfo::Reason::Error, "connection dropped"};
      c.state = State::Dead;
      return;
    }
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_default(&err);
    CloseInfo info{CloseInfo::Reason::Error, ngtcp2_strerror(rv)};
    // A TLS failure is answered with its alert as the transport error and reported as a failed
    // handshake.
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, alert, nullptr, 0);
      info = {CloseInfo::Reason::HandshakeFailed, "TLS alert " + std::to_string(alert)};
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
    }
    // Dialers and TLS failures still send a close; only an acceptor with no handshake progress
    // stays silent.
    if (!c.handshake_completed && rv != NGTCP2_ERR_CRYPTO && !c.dialer) {
      // Garbage before any handshake progress: drop without answering.
      c.fatal = info;
      c.state = State::Dead;
      return;
    }
    enter_closing(c, err, info);
  }

  // -------------------------------------------------------------------------------------------
  // Closing

  void report_closed(ConnectionImpl& c, const CloseInfo& info) {
    // Reports once per connection; later closes of the same connection report nothing.
    if (c.closed_reported) return;
    c.closed_reported = true;
    if (c.group && !c.group->won) {
      // A failed dial attempt: the next address is tried at once; the last failure speaks for all.
      auto group = c.group;
      // The relay entry's attempt from our own relayed address is the one whose local side matches
      // turn_relayed().
      if (!c.relay_url.empty() && c.local == turn_relayed()) {
        // An unusable relay entry waits before it is dialled again (once its last way failed).
        auto& b = relay_backoff[c.relay_url];
        b.failures = std::min(b.failures + 1, 6);
        // Failures are capped at 6, so the wait grows 2, 4, 8, 16, 32 and then 64 seconds.
        b.until = now_ns() + (NGTCP2_SECONDS << b.failures);
      }
      if (info.reason == CloseInfo::Reason::HandshakeFailed && info.detail == kRefusedByPeer)
        group->refused = info;
      --group->pending;
      // Other attempts are still running and may succeed, so nothing is reported yet.
      if (group->pending > 0) return;
      if (!group->remaining.empty()) {
        // Candidates remain: next_at 0 makes handle_timers start the next one at once.
        group->next_at = 0;
        return;
      }
      // This is the group's last failure, so this connection takes the handler to deliver the
      // group's result.
      c.handler = std::move(group->handler);
      // A refusal by the peer outranks the last attempt's own reason.
      if (group->refused) {
        auto handler = std::move(c.handler);
        handler->on_closed(c, *group->refused);
        return;
      }
      if (group->relay_only && !turn) {
        CloseInfo told = info;
        told.detail += kNeedsRelay;
        auto handler = std::move(c.handler);
        handler->on_closed(c, told);
        return;
      }
    }
    // The handler is moved out before the call, so the connection holds none while on_closed runs.
    if (c.handler) {
      auto handler = std::move(c.handler);
      handler->on_closed(c, info);
    }
  }

  void enter_closing(ConnectionImpl& c, ngtcp2_connection_close_error& err, const CloseInfo& info) {
    // A connection that is already closing, draining or dead is left as it is.
    if (c.state == State::Closing || c.state == State::Draining || c.state == State::Dead) return;
    // If ngtcp2 is already closing or draining, no close packet is written and the connection goes
    // straight to Dead.
    if (c.conn && !ngtcp2_conn_is_in_closing_period(c.conn) &&
        !ngtcp2_conn_is_in_draining_period(c.conn)) {
      std::vector<uint8_t> buf(kMaxPacket);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi;
      auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(),
                                                  &err, now_ns());
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        c.close_packet = std::move(buf);
        send_datagram(c.local, c.remote, c.close_packet);
      }
    }
    // Without a close packet there is nothing to repeat, so the Closing state is skipped.
    c.state = c.close_packet.empty() ? State::Dead : State::Closing;
    // The closing period lasts three probe timeouts, as QUIC specifies for closing and draining.
    c.close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c.conn);
    report_closed(c, info);
  }

  void enter_draining(ConnectionImpl& c, const CloseInfo& info) {
    c.state = State::Draining;
    c.close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c.conn);
    report_closed(c, info);
  }

  // Removes only the by_cid entries that still point at c, then the owning reference. Callers that
  // keep using c hold their own shared_ptr.
  void drop(ConnectionImpl& c) {
    for (const auto& key : c.cids)
      if (auto it = by_cid.find(key); it != by_cid.end() && it->second == &c) by_cid.erase(it);
    c.cids.clear();
    conns.erase(c.serial);  // may free c
  }

  // -------------------------------------------------------------------------------------------
  // Per-connection service: events to the handler, close requests, then writing.

  void dispatch_ready(ConnectionImpl& c) {
    // Ready is set first, so a losing attempt closes through the usual close request in service().
    c.state = State::Ready;
    if (c.group) {
      if (c.group->won) {
        c.close_requested = true;  // another address of the same peer answered first
        return;
      }
      c.group->won = true;
      // The winner takes the group's handler and leaves the group. Other attempts keep their
      // pointer, close when they become ready, and their failures no longer reach the handler.
      c.handler = std::move(c.group->handler);
      c.group.reset();
      // Success clears the backoff of the relay entry used.
      if (!c.relay_url.empty()) relay_backoff.erase(c.relay_url);
    } else {
      // Acceptor: the router picks the handler by ALPN.
      auto route = cfg.router.routes().find(c.alpn_name);
      if (route == cfg.router.routes().end()) {
        c.close_requested = true;
        return;
      }
      // A route may refuse by returning no handler; the connection then closes.
      c.handler = route->second(c);
      if (!c.handler) {
        c.close_requested = true;
        return;
      }
    }
    if (c.handler) c.handler->on_ready(c);
  }

  // Keep-alive pings run only while some stream is open; with UINT64_MAX an idle connection can
  // reach its idle timeout.
  void update_keep_alive(ConnectionImpl& c) {
    bool any = false;
    for (auto& [id, s] : c.send_streams) any |= !s.closed;
    for (auto& [id, r] : c.recv_streams) any |= !r.fin && !r.reset;
    if (any != c.keep_alive_on) {
      c.keep_alive_on = any;
      ngtcp2_conn_set_keep_alive_timeout(c.conn, any ? to_ns(cfg.keep_alive) : UINT64_MAX);
    }
  }

  void service(ConnectionImpl& c) {
    // Handlers may drop the other references, so keep holds the connection alive until service()
    // ends.
    auto keep = c.shared_from_this();
    if (c.fatal && c.state == State::Dead) {
      report_closed(c, *c.fatal);
      return;
    }
    // Closing, draining and dead connections get no events; handle_timers runs their timers.
    if (c.state != State::Handshaking && c.state != State::Ready) return;
    // Handlers may add events while we dispatch; take them in rounds.
    for (int round = 0; round < 8 && !c.events.empty(); ++round) {
      auto events = std::move(c.events);
      c.events.clear();
      for (const auto& e : events) {
        if (c.state != State::Handshaking && c.state != State::Ready) break;
        if (e.kind == EventKind::Ready) {
          dispatch_ready(c);
          continue;
        }
        // Stream events that arrive before Ready, or on a connection without a handler, are
        // dropped.
        if (!c.handler || c.state != State::Ready) continue;
        switch (e.kind) {
          case EventKind::StreamOpened:
            c.handler->on_stream_opened(c, e.stream);
            break;
          case EventKind::Readable:
            c.handler->on_readable(c, e.stream);
            break;
          case EventKind::Writable:
            c.handler->on_writable(c, e.stream);
            break;
          case EventKind::StreamClosed:
            c.handler->on_stream_closed(c, e.stream, true);
            break;
          case EventKind::StreamReset:
            c.handler->on_stream_closed(c, e.stream, false);
            break;
          case EventKind::Ready:
            break;
        }
      }
    }
    // The close is sent after dispatch, so events already recorded still reach the handler.
    if (c.close_requested) {
      ngtcp2_connection_close_error err;
      ngtcp2_connection_close_error_default(&err);
      ngtcp2_connection_close_error_set_application_error(
          &err, c.close_code, reinterpret_cast<const uint8_t*>(c.close_reason.data()),
          c.close_reason.size());
      enter_closing(c, err, {CloseInfo::Reason::Local, c.close_reason});
      return;
    }
    update_keep_alive(c);
    // The path may have moved (migration): closes and relay checks use the current one.
    if (const ngtcp2_path* path = ngtcp2_conn_get_path(c.conn)) {
      // After a migration, ngtcp2's current path differs from the dialled one, and c.local and
      // c.remote follow it.
      if (auto l = SocketAddr::from_sockaddr(path->local.addr, path->local.addrlen)) c.local = *l;
      if (auto r = SocketAddr::from_sockaddr(path->remote.addr, path->remote.addrlen))
        c.remote = *r;
    }
    write_packets(c);
  }

  void write_packets(ConnectionImpl& c) {
    std::array<uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_tstamp ts = now_ns();
    // Packets per pass follow ngtcp2's send quantum. A quantum of 14520 bytes with 1452-byte
    // packets allows 10, and never fewer than 1.
    size_t max_pkts = std::max<size_t>(
        1, ngtcp2_conn_get_send_quantum(c.conn) /
               std::max<size_t>(1, ngtcp2_conn_get_max_tx_udp_payload_size(c.conn)));
    size_t pkts = 0;
    std::vector<ngtcp2_vec> vec;
    // Streams are offered in id order; the first with unsent data or an unsent FIN goes next, and
    // none before Ready.
    auto next_stream = [&]() -> std::pair<StreamId, SendStream*> {
      if (c.state != State::Ready) return {-1, nullptr};
      for (auto& [id, s] : c.send_streams) {
        if (s.closed || s.blocked) continue;
        if (s.sent < s.total || (s.fin && !s.fin_sent)) return {id, &s};
      }
      return {-1, nullptr};
    };
    for (;;) {
      auto [sid, stream] = next_stream();
      vec.clear();
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream) {
        uint64_t off = stream->base;
        // Builds up to 16 vectors from the unsent part. Chunks of 1000 and 500 bytes at base 0
        // with sent 1200 give one vector of the last 300 bytes.
        for (auto& chunk : stream->chunks) {
          uint64_t end = off + chunk.size();
          if (end > stream->sent) {
            size_t skip = stream->sent > off ? static_cast<size_t>(stream->sent - off) : 0;
            vec.push_back({chunk.data() + skip, chunk.size() - skip});
            if (vec.size() == 16) break;
          }
          off = end;
        }
        // The FIN goes with the data only when the vectors reach the end of what was written.
        if (stream->fin && (vec.size() < 16 || off == stream->total))
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      // The MORE flag lets ngtcp2 pack several streams into one packet; it answers WRITE_MORE
      // while room is left.
      auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ndatalen,
                                         flags, sid, vec.data(), vec.size(), ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          // ndatalen counts the stream bytes taken even when the packet is not finished yet.
          if (stream && ndatalen >= 0) {
            stream->sent += static_cast<uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->total)
              stream->fin_sent = true;
          }
          continue;
        }
        // Flow-controlled: the stream is skipped until on_extend_max_stream_data unblocks it.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
          stream->blocked = true;
          continue;
        }
        if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && stream) {
          stream->closed = true;
          continue;
        }
        // Any other error closes the connection with the library's error code.
        ngtcp2_connection_close_error err;
        ngtcp2_connection_close_error_default(&err);
        ngtcp2_connection_close_error_set_transport_error_liberr(&err, static_cast<int>(n), nullptr,
                                                                 0);
        enter_closing(c, err, {CloseInfo::Reason::Error, ngtcp2_strerror(static_cast<int>(n))});
        return;
      }
      if (stream && ndatalen >= 0) {
        stream->sent += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->total)
          stream->fin_sent = true;
      }
      // 0 means there is nothing more to send now.
      if (n == 0) break;
      // The packet's own path is used, which differs from the connection's path during a path
      // probe.
      send_datagram(
          SocketAddr::from_sockaddr(ps.path.local.addr, ps.path.local.addrlen).value_or(c.local),
          SocketAddr::from_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen).value_or(c.remote),
          {buf.data(), static_cast<size_t>(n)});
      if (++pkts >= max_pkts) break;
    }
    // Tells ngtcp2 when this burst went out, which it uses for pacing.
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  }

  // -------------------------------------------------------------------------------------------
  // Timers

  ngtcp2_tstamp next_deadline() {
    // UINT64_MAX means nothing is scheduled, so the loop waits only for input.
    ngtcp2_tstamp next = trim_at ? trim_at : UINT64_MAX;
    for (auto& g : groups)
      if (!g->won && !g->remaining.empty()) next = std::min(next, g->next_at);
    if (turn) {
      if (auto t = turn->next_timer()) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        *t - TurnClient::Clock::now())
                        .count();
        // The relay client's time is converted to this clock, and a timer already past becomes
        // now.
        next = std::min(next, now_ns() + static_cast<ngtcp2_tstamp>(std::max<int64_t>(0, left)));
      }
    }
    for (auto& [id, c] : conns) {
      if (c->dialer && c->state == State::Ready && relayed_path(*c) && !c->direct_paths.empty())
        next = std::min(next, c->next_probe_at);
      if (c->state == State::Closing || c->state == State::Draining)
        next = std::min(next, c->close_deadline);
      else if (c->state != State::Dead)
        next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
      if (waits_for_stream(*c)) next = std::min(next, stream_deadline(*c));
      // Work is waiting for service(), so the loop does not sleep at all.
      if (!c->events.empty() || c->close_requested || c->state == State::Dead) next = 0;
    }
    return next;
  }

  bool waits_for_stream(const ConnectionImpl& c) const {
    // Applies to acceptor connections that have not seen a stream, during the handshake too.
    return !c.dialer && !c.had_stream && !c.close_requested && live(c);
  }
  ngtcp2_tstamp stream_deadline(const ConnectionImpl& c) const {
    // Measured from the first packet, so a slow handshake counts against it.
    return c.accepted_at + to_ns(cfg.first_stream_timeout);
  }

  void handle_timers() {
    ngtcp2_tstamp now = now_ns();
    if (turn) {
      auto t = turn->next_timer();
      if (t && *t <= TurnClient::Clock::now()) {
        turn->on_timer(TurnClient::Clock::now());
        relay_update();
      }
    }
    // A copy is iterated because advance_dial runs service() and handlers.
    auto dials = groups;
    for (auto& g : dials)
      if (!g->won && !g->remaining.empty() && now >= g->next_at) advance_dial(*g);
    // Groups are dropped once decided or out of candidates. Attempts still running keep theirs
    // through ConnectionImpl::group.
    std::erase_if(groups, [](const auto& g) {
      return g->won || (g->remaining.empty() && g->pending == 0) ||
             (g->remaining.empty() && !g->handler);
    });
    std::vector<std::shared_ptr<ConnectionImpl>> snapshot;
    for (auto& [id, c] : conns) snapshot.push_back(c);
    for (auto& c : snapshot) {
      if (c->state == State::Closing || c->state == State::Draining) {
        // The closing or draining period is over, and service_all drops the connection.
        if (now >= c->close_deadline) c->state = State::Dead;
        continue;
      }
      if (c->state == State::Dead) continue;
      if (c->dialer && c->state == State::Ready && relayed_path(*c) && now >= c->next_probe_at)
        probe_direct(*c, now);
      if (waits_for_stream(*c) && now >= stream_deadline(*c)) {
        {
          std::lock_guard lock(mutex);
          ++stats.closed_no_stream;
        }
        // A ready connection is closed with a close packet; one still in its handshake becomes
        // Dead without one.
        if (c->state == State::Ready) {
          c->close_requested = true;
          c->close_reason = "no stream opened";
        } else {
          c->state = State::Dead;
          c->fatal = CloseInfo{CloseInfo::Reason::Timeout, "handshake not finished"};
        }
        continue;
      }
      // Not expired yet, so ngtcp2 has nothing to do.
      if (ngtcp2_conn_get_expiry(c->conn) > now) continue;
      int rv = ngtcp2_conn_handle_expiry(c->conn, now);
      if (rv != 0) {
        // Idle or handshake timeout: the connection is gone, silently.
        c->state = State::Dead;
        // Idle timeouts, and expiry errors before the handshake completed, count as timeouts;
        // other expiry errors after it count as errors.
        c->fatal = CloseInfo{
            rv == NGTCP2_ERR_IDLE_CLOSE
                ? CloseInfo::Reason::Timeout
                : (c->handshake_completed ? CloseInfo::Reason::Error : CloseInfo::Reason::Timeout),
            ngtcp2_strerror(rv)};
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  // The loop

  void run_tasks() {
    // Tasks are taken under the lock and run without it, so a task may post more, which run on the
    // next pass.
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(tasks);
    }
    for (auto& fn : batch) fn();
  }

  void service_all() {
    // Iterates a snapshot, which holds references while handlers run and connections leave conns.
    std::vector<std::shared_ptr<ConnectionImpl>> snapshot;
    for (auto& [id, c] : conns) snapshot.push_back(c);
    for (auto& c : snapshot) service(*c);
    // Dead connections are reported if not already, then leave conns. The first such drop
    // schedules a trim one second later.
    for (auto& c : snapshot) {
      if (c->state == State::Dead) {
        if (!c->closed_reported)
          report_closed(*c, c->fatal.value_or(CloseInfo{CloseInfo::Reason::Error, "closed"}));
        drop(*c);
        if (!trim_at) trim_at = now_ns() + kTrimDelay;
      }
    }
    size_t accepted = accepted_count();
    std::lock_guard lock(mutex);
    // The counts go out under the mutex for Endpoint::stats.
    stats.connections = conns.size();
    stats.accepted = accepted;
  }

  void receive_all() {
    // Up to 64 datagrams per wake; any more wait for the next ppoll, which still sees the socket
    // readable.
    for (size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
      auto d = socket->receive(rx_buffer);
      if (!d) return;
      // Empty datagrams are skipped without being counted.
      if (d->size == 0) continue;
      {
        std::lock_guard lock(mutex);
        ++stats.datagrams_received;
      }
      // Everything from the relay server's address goes to the relay client first.
      if (turn && d->remote == turn->server()) {
        // Relay traffic: answers for the relay client, or a peer's datagram to unwrap.
        auto peer = turn->receive({rx_buffer.data(), d->size}, TurnClient::Clock::now());
        // No peer datagram was inside, only a relay answer, which may change the relay's state.
        if (!peer) {
          relay_update();
        } else if (turn->relayed()) {
          {
            std::lock_guard lock(mutex);
            ++stats.relayed_received;
          }
          // An unwrapped datagram enters as if it came in on our relayed address from the peer.
          on_datagram(*turn->relayed(), peer->peer, peer->data);
        }
        continue;
      }
      on_datagram(d->local, d->remote, {rx_buffer.data(), d->size});
    }
  }

  // Addresses that answered "port unreachable". When it is the relay's, nothing listens there
  // and its client is told; a peer's is only taken off the socket (QUIC's timeouts decide).
  void take_refused() {
    // Refusals from peers' addresses are taken and ignored.
    for (const auto& addr : socket->take_refused()) {
      if (turn && addr == turn->server()) {
        turn->port_unreachable();
        relay_update();
      }
    }
  }

  void loop() {
    while (!stopping) {
      ngtcp2_tstamp deadline = next_deadline();
      ngtcp2_tstamp now = now_ns();
      // Nanosecond timeouts: pacing and ACK timers are far below a millisecond on fast links.
      timespec wait{};
      timespec* wait_ptr = nullptr;
      if (deadline != UINT64_MAX) {
        // The wait is capped at 60 s, and a deadline already past polls without waiting.
        ngtcp2_tstamp left =
            deadline <= now ? 0 : std::min<ngtcp2_tstamp>(deadline - now, 60 * NGTCP2_SECONDS);
        wait.tv_sec = static_cast<time_t>(left / NGTCP2_SECONDS);
        wait.tv_nsec = static_cast<long>(left % NGTCP2_SECONDS);
        wait_ptr = &wait;
      }
      pollfd fds[2] = {{socket->fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::ppoll(fds, 2, wait_ptr, nullptr);
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof(count));
      }
      // Order per pass: tasks, refused ports, received datagrams, timers, then service of every
      // connection, which writes what the earlier steps queued.
      run_tasks();
      if (fds[0].revents & POLLERR) take_refused();
      if (fds[0].revents & POLLIN) receive_all();
      handle_timers();
      service_all();
      if (trim_at && now_ns() >= trim_at) {
        // Hand the buffers of connections that ended back to the system, not only to the heap.
        trim_at = 0;
        ::malloc_trim(0);
      }
    }
    // Runs once stopping is set, still on the loop thread.
    shutdown();
  }

  // Tell every peer, once, then let go.
  void shutdown() {
    // Tasks still pending run first.
    run_tasks();
    std::vector<std::shared_ptr<ConnectionImpl>> snapshot;
    for (auto& [id, c] : conns) snapshot.push_back(c);
    for (auto& c : snapshot) {
      // Live connections send one close packet and report Shutdown. No closing period follows,
      // because conns is cleared right after.
      if (c->state == State::Handshaking || c->state == State::Ready) {
        ngtcp2_connection_close_error err;
        ngtcp2_connection_close_error_default(&err);
        ngtcp2_connection_close_error_set_application_error(&err, 0, nullptr, 0);
        enter_closing(*c, err, {CloseInfo::Reason::Shutdown, "endpoint closed"});
      } else if (!c->closed_reported) {
        report_closed(*c, {CloseInfo::Reason::Shutdown, "endpoint closed"});
      }
    }
    conns.clear();
    by_cid.clear();
    // Messages the relay client queues on stop are sent before the endpoint goes away.
    if (turn) {
      turn->stop();
      flush_turn();
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::unique_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

// The identity, socket and eventfd are set up before the loop thread starts, and the loop reads
// them without locks.
std::expected<std::unique_ptr<Endpoint>, std::string> Endpoint::bind(EndpointConfig config) {
  auto impl = std::make_unique<EndpointImpl>();
  impl->cfg = std::move(config);
  auto identity = detail::TlsIdentity::generate(impl->cfg.secret_key);
  if (!identity) return std::unexpected(identity.error());
  impl->identity = std::move(*identity);
  auto socket = detail::UdpSocket::bind_any(impl->cfg.port);
  if (!socket) return std::unexpected(socket.error());
  impl->socket.emplace(std::move(*socket));
  // Non-blocking, so the loop's read of the counter never blocks.
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  impl->router_alpns = impl->cfg.router.preference();
  impl->interface_addrs = impl->socket->local_addrs();
  // own_addr lists the interface addresses before any relay exists.
  impl->rebuild_own_addr();
  EndpointImpl* raw = impl.get();
  // The loop gets a raw pointer; Endpoint's destructor joins the thread before impl_ is freed.
  impl->thread = std::thread([raw] { raw->loop(); });
  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(impl)));
  if (raw->cfg.relay) {
    // The first address record should carry the relayed address; a relay that does not answer
    // costs this wait once, and the endpoint works without it.
    raw->post([raw] { raw->start_relay(); });
    auto until = std::chrono::steady_clock::now() + raw->cfg.relay_wait;
    // Polls every 2 ms until relay_settled or relay_wait has passed, and returns either way.
    while (!raw->relay_settled && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ep;
}

Endpoint::~Endpoint() {
  // The flag comes before the wake, so the loop sees it on its next pass and shuts connections
  // down before join returns.
  impl_->stopping = true;
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Builds a record without binding the given port. A probe socket on port 0 lists the local
// addresses, and each is given the port.
EndpointAddr Endpoint::address_of(const PublicKey& key, uint16_t port) {
  EndpointAddr out{key, {}};
  // A socket on any free port tells which families and interfaces this machine has.
  auto probe = detail::UdpSocket::bind_any(0);
  // If the probe cannot bind, the record has no addresses.
  if (!probe) return out;
  for (auto a : probe->local_addrs()) {
    a.set_port(port);
    out.addrs.push_back(IpAddr{a});
  }
  return out;
}

const PublicKey& Endpoint::key() const {
  return impl_->identity->public_key();
}
uint16_t Endpoint::port() const {
  return impl_->socket->port();
}
EndpointAddr Endpoint::addr() const {
  std::lock_guard lock(impl_->addr_mutex);
  return impl_->own_addr;
}

void Endpoint::dial(EndpointAddr peer, std::string alpn,
                    std::unique_ptr<ConnectionHandler> handler) {
  dial(std::move(peer), std::vector<std::string>{std::move(alpn)}, std::move(handler));
}

void Endpoint::dial(EndpointAddr peer, std::vector<std::string> alpns,
                    std::unique_ptr<ConnectionHandler> handler) {
  auto* impl = impl_.get();
  // The handler travels in a shared_ptr because std::function needs a copyable closure.
  auto shared = std::make_shared<std::unique_ptr<ConnectionHandler>>(std::move(handler));
  impl->post([impl, peer = std::move(peer), alpns = std::move(alpns), shared]() mutable {
    impl->start_dial(std::move(peer), std::move(alpns), std::move(*shared));
  });
}

void Endpoint::post(std::function<void()> fn) {
  impl_->post(std::move(fn));
}

void Endpoint::expect_peers(std::vector<EndpointAddr> peers) {
  auto* impl = impl_.get();
  impl->post([impl, peers = std::move(peers)]() mutable { impl->expect_peers(std::move(peers)); });
}

void Endpoint::set_accepted_keys(std::vector<PublicKey> keys) {
  auto* impl = impl_.get();
  impl->post([impl, keys = std::move(keys)]() mutable { impl->set_accepted_keys(std::move(keys)); });
}

Endpoint::Stats Endpoint::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

// Runs the datagram on the loop thread and waits for it to finish. The data is copied, and local
// and remote are captured by reference, which holds because this call blocks until set_value.
// Called from the loop thread itself, it would wait forever.
void Endpoint::inject_datagram(const SocketAddr& local, const SocketAddr& remote,
                               std::span<const uint8_t> data) {
  std::promise<void> done;
  auto* impl = impl_.get();
  std::vector<uint8_t> copy(data.begin(), data.end());
  impl->post([&, impl] {
    impl->on_datagram(local, remote, copy);
    // service_all runs right away, so replies are written before this call returns.
    impl->service_all();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace p2p
