#pragma once
// The client side of a TURN relay (RFC 8656) with STUN address discovery (RFC 8489): learns the
// server-reflexive address, keeps one UDP allocation alive (long-term credentials, refreshed before
// it expires, a new one when the server forgets it), installs permissions and binds channels for
// the peers in use, and wraps and unwraps the datagrams exchanged with them.
//
// A state machine without sockets or clocks: the owner passes the time in, sends what
// `take_outgoing` returns to `server()`, and hands every datagram from `server()` to `receive`.
// One thread at a time (the endpoint's loop). The password never leaves this object except as
// the derived key inside MESSAGE-INTEGRITY.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/addr.hpp"
#include "p2p/stun.hpp"

namespace p2p {

struct RelayCredentials {
  std::string username;
  std::string password;
};

class TurnClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  enum class State { Idle, Allocating, Ready, Failed };

  TurnClient(SocketAddr server, RelayCredentials credentials);

  // Asks for the reflexive address and an allocation.
  void start(Time now);
  // Gives the allocation back (best effort, nothing waits for the answer).
  void stop();

  // Datagrams for the server, oldest first.
  std::vector<std::vector<uint8_t>> take_outgoing();

  // Data a peer sent through the relay. `data` stays valid until the next call.
  struct PeerData {
    SocketAddr peer;
    std::span<const uint8_t> data;
  };
  // A datagram from the server: answers are acted on, peer data is returned; anything else,
  // including answers that fail their integrity check, is ignored.
  std::optional<PeerData> receive(std::span<const uint8_t> datagram, Time now);

  // The server's address answered one of our datagrams with "port unreachable": nothing listens
  // there. Without an allocation yet, the client fails at once instead of waiting for the requests
  // to go unanswered; one it holds is kept (its refreshes decide, as when the server is silent).
  void port_unreachable();

  // Retransmissions and refreshes that are due.
  void on_timer(Time now);
  std::optional<Time> next_timer() const;

  // A datagram for `peer`, ready to send to the server: ChannelData once a channel is bound, a
  // Send indication until then (the channel is asked for on first use).
  std::vector<uint8_t> wrap(const SocketAddr& peer, std::span<const uint8_t> data, Time now);
  // Lets datagrams from `peer`'s IP address through the relay: for good when `pinned` (this
  // relay's own addresses), else while the peer is in use.
  void permit(const SocketAddr& peer, Time now, bool pinned = true);
  // Lets the IP addresses of `peers` in for as long as they stay listed (the peers this endpoint
  // expects), replacing the previous list.
  void expect(const std::vector<SocketAddr>& peers, Time now);

  State state() const { return state_; }
  // Why the client failed, for the user; never contains the credentials.
  const std::string& error() const { return error_; }
  const SocketAddr& server() const { return server_; }
  std::optional<SocketAddr> relayed() const { return relayed_; }
  std::optional<SocketAddr> reflexive() const { return reflexive_; }
  // Goes up every time the relayed address changes (a new allocation).
  uint64_t generation() const { return generation_; }

  // How long a request is retransmitted before it counts as unanswered.
  static constexpr std::chrono::milliseconds kFirstRto{500};
  static constexpr int kMaxSends = 5;
  // Permissions last 300 s and channels 600 s at the server; both are renewed well before.
  static constexpr std::chrono::seconds kPermissionRefresh{240};
  static constexpr std::chrono::seconds kChannelRefresh{540};
  // A peer unused this long is no longer kept open.
  static constexpr std::chrono::seconds kPeerIdle{600};
  // A refused allocation that the server still holds for this address is asked for again this
  // often, this many times.
  static constexpr std::chrono::milliseconds kMismatchPause{1000};
  static constexpr int kMismatchRetries = 10;

 private:
  enum class Kind { Binding, Allocate, Refresh, Release, Permission, Channel };
  struct Pending {
    Kind kind = Kind::Binding;
    stun::Message request;  // without credentials; they are added at each (re)send
    bool authed = false;
    std::string nonce_sent;
    int sends = 0;
    int auth_retries = 0;
    Time next_send;
    std::optional<SocketAddr> peer;
    uint16_t channel = 0;
  };
  struct Permission {
    bool installed = false;
    bool pending = false;
    bool pinned = false;
    bool expected = false;
    Time refresh_at{};
    Time last_used{};
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    Time refresh_at{};
    Time last_used{};
  };

  void request(Kind kind, stun::Message m, bool authed, Time now,
               std::optional<SocketAddr> peer = std::nullopt, uint16_t channel = 0);
  void request(Pending p, Time now);
  void send(Pending& p, Time now);
  void handle_answer(const stun::Message& m, std::span<const uint8_t> raw, Time now);
  void handle_success(Pending& p, const stun::Message& m, Time now);
  void handle_failure(Pending& p, int code, const std::string& reason, Time now);
  void allocate(Time now);
  void lost_allocation(Time now);
  void fail(std::string why);
  void ask_permission(const std::string& ip, const SocketAddr& peer, Time now);
  void ask_channel(const SocketAddr& peer, Channel& ch, Time now);
  static std::string ip_of(const SocketAddr& a);

  SocketAddr server_;
  RelayCredentials credentials_;
  State state_ = State::Idle;
  std::string error_;
  std::string realm_, nonce_;
  std::vector<uint8_t> key_;
  std::optional<SocketAddr> relayed_, reflexive_;
  uint64_t generation_ = 0;
  // An allocation that an earlier run on this local port left behind was given back once; the
  // server may still refuse a new one for a moment, so it is asked again a few times.
  bool released_stale_ = false;
  int mismatch_retries_ = 0;
  std::optional<Time> retry_allocate_at_;
  Time refresh_at_{};
  std::map<stun::TransactionId, Pending> pending_;
  std::map<std::string, Permission> permissions_;  // by peer IP
  std::map<std::string, std::pair<SocketAddr, Channel>> channels_;  // by peer address
  std::map<uint16_t, SocketAddr> by_channel_;
  uint16_t next_channel_ = stun::kFirstChannel;
  std::vector<std::vector<uint8_t>> outgoing_;
  std::vector<uint8_t> data_;  // the last Data indication's payload
};

}  // namespace p2p
