/*
 * A socket-free TURN client driven by its owner: start queues a Binding and an Allocate,
 * take_outgoing drains the datagrams to send, receive feeds answers back, and on_timer retransmits
 * and renews. Every request is kept in pending_ under its transaction id until an answer with the
 * same id and method arrives, or until on_timer gives up on it. Answers pass through
 * handle_answer, which retries 401 and 438 challenges with credentials, then dispatches to
 * handle_success or handle_failure by the request's Kind. Permissions are keyed by peer IP and
 * channels by full peer address. Only an answered Allocate that succeeds installs them, and fail
 * clears the relay state.
 */
#include "p2p/turn_client.hpp"

#include <algorithm>

namespace p2p {
namespace {

// The requested transport sits in the top byte of the 32-bit value, and the three bytes below it
// stay zero.
constexpr uint32_t kUdpTransport = 17u << 24;  // REQUESTED-TRANSPORT: UDP, then RFFU
// In seconds, used when an Allocate or Refresh success carries no LIFETIME; with 600 the renewal
// is due after 540 s.
constexpr uint32_t kDefaultLifetime = 600;

// Each call draws a new random transaction id, so every message gets its own key in pending_.
stun::Message new_message(uint16_t method, stun::Class cls) {
  stun::Message m;
  m.method = method;
  m.cls = cls;
  m.txid = stun::random_transaction_id();
  return m;
}

// A request's attributes again under a new transaction id (the XOR addresses depend on it).
stun::Message renew(const stun::Message& old, const std::optional<SocketAddr>& peer) {
  stun::Message m = new_message(old.method, old.cls);
  for (const auto& [type, value] : old.attrs) {
    // Only the peer address is encoded again; every other attribute is copied byte for byte, and
    // when the request has no peer the stored bytes are copied as they are.
    if (type == stun::kXorPeerAddress && peer)
      m.add_xor_address(type, *peer);
    else
      m.add(type, value);
  }
  return m;
}

}  // namespace

TurnClient::TurnClient(SocketAddr server, RelayCredentials credentials)
    : server_(std::move(server)), credentials_(std::move(credentials)) {}

// The port is zeroed so that every address sharing an IP maps to one permission key; for example,
// two ports on one host share one CreatePermission.
std::string TurnClient::ip_of(const SocketAddr& a) {
  SocketAddr ip = a;
  ip.set_port(0);
  return ip.to_string();
}

void TurnClient::start(Time now) {
  // The Binding goes out without credentials and is queued before the Allocate, so one
  // take_outgoing returns both in that order.
  request(Kind::Binding, new_message(stun::kBinding, stun::Class::Request), false, now);
  allocate(now);
}

void TurnClient::allocate(Time now) {
  state_ = State::Allocating;
  auto m = new_message(stun::kAllocate, stun::Class::Request);
  m.add_u32(stun::kRequestedTransport, kUdpTransport);
  // With a nonce from an earlier exchange the first request can carry the credentials already.
  request(Kind::Allocate, std::move(m), !nonce_.empty(), now);
}

// Only a Ready allocation is released. The Refresh with LIFETIME 0 is encoded directly, with no
// Pending, so it is never retransmitted, and clearing pending_ leaves on_timer nothing to resend.
void TurnClient::stop() {
  if (state_ != State::Ready) return;
  auto m = new_message(stun::kRefresh, stun::Class::Request);
  m.add_u32(stun::kLifetime, 0);
  m.add_text(stun::kUsername, credentials_.username);
  m.add_text(stun::kRealm, realm_);
  m.add_text(stun::kNonce, nonce_);
  outgoing_.push_back(stun::encode(m, key_));
  state_ = State::Idle;
  pending_.clear();
}

std::vector<std::vector<uint8_t>> TurnClient::take_outgoing() {
  return std::exchange(outgoing_, {});
}

void TurnClient::request(Kind kind, stun::Message m, bool authed, Time now,
                         std::optional<SocketAddr> peer, uint16_t channel) {
  Pending p;
  p.kind = kind;
  p.request = std::move(m);
  p.authed = authed;
  p.peer = std::move(peer);
  p.channel = channel;
  return request(std::move(p), now);
}

void TurnClient::request(Pending p, Time now) {
  auto txid = p.request.txid;
  // A transaction id already in pending_ keeps its old entry, and nothing is sent for the new one.
  auto [it, fresh] = pending_.emplace(txid, std::move(p));
  if (fresh) send(it->second, now);
}

void TurnClient::send(Pending& p, Time now) {
  // The copy gets the credentials, so p.request stays free of them, and nonce_sent records which
  // nonce a later 401 answered.
  stun::Message m = p.request;
  if (p.authed) {
    m.add_text(stun::kUsername, credentials_.username);
    m.add_text(stun::kRealm, realm_);
    m.add_text(stun::kNonce, nonce_);
    p.nonce_sent = nonce_;
    outgoing_.push_back(stun::encode(m, key_));
  } else {
    outgoing_.push_back(stun::encode(m));
  }
  // Backoff doubles per send: 500 ms, 1 s, 2 s, 4 s, 8 s. With kMaxSends at 5, on_timer gives up
  // 15.5 s after the first send.
  p.next_send = now + kFirstRto * (1 << p.sends);
  ++p.sends;
}

std::optional<TurnClient::PeerData> TurnClient::receive(std::span<const uint8_t> datagram,
                                                        Time now) {
  // ChannelData is tried first. A channel number is in by_channel_ from the moment it is asked
  // for, so data can come in before the binding is confirmed.
  if (auto cd = stun::decode_channel_data(datagram)) {
    auto it = by_channel_.find(cd->channel);
    if (it == by_channel_.end()) return std::nullopt;
    return PeerData{it->second, cd->data};
  }
  if (!stun::looks_like_stun(datagram)) return std::nullopt;
  auto m = stun::decode(datagram);
  if (!m) return std::nullopt;
  if (m->cls == stun::Class::Indication && m->method == stun::kData) {
    auto peer = m->xor_address(stun::kXorPeerAddress);
    auto* data = m->find(stun::kDataAttr);
    // Only peers we let in can send; a server that says otherwise is not believed.
    if (!peer || !data || !permissions_.contains(ip_of(*peer))) return std::nullopt;
    // The payload is copied into data_ so that the returned span stays valid after the decoded
    // message is gone.
    data_ = *data;
    return PeerData{*peer, data_};
  }
  if (m->cls == stun::Class::Success || m->cls == stun::Class::Error)
    handle_answer(*m, datagram, now);
  return std::nullopt;
}

void TurnClient::handle_answer(const stun::Message& m, std::span<const uint8_t> raw, Time now) {
  auto it = pending_.find(m.txid);
  // Both the transaction id and the method must match; any other answer is dropped without
  // touching pending_.
  if (it == pending_.end() || it->second.request.method != m.method) return;
  // The entry is taken out first because the handlers below may add new requests to pending_.
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (m.cls == stun::Class::Success) {
    // An answer to a request made with the credentials must prove the server knows them too.
    if (p.authed && !stun::check_integrity(m, raw, key_)) {
      // A failed check puts the request back unchanged, so its retransmission schedule continues
      // as if no answer had come.
      pending_.emplace(p.request.txid, std::move(p));
      return;
    }
    handle_success(p, m, now);
    return;
  }
  auto error = m.error();
  if (!error) return;
  auto [code, reason] = *error;
  // Errors are checked only when they carry MESSAGE-INTEGRITY, so the unsigned challenge to a
  // request sent without credentials is still handled.
  if (p.authed && m.integrity_offset && !stun::check_integrity(m, raw, key_)) {
    pending_.emplace(p.request.txid, std::move(p));
    return;
  }
  bool challenge = code == 401 || code == 438;
  auto realm = m.text(stun::kRealm);
  auto nonce = m.text(stun::kNonce);
  // A request chain is retried with credentials at most three times, and only when a realm is
  // known from this answer or an earlier one.
  if (challenge && nonce && (realm || !realm_.empty()) && p.auth_retries < 3) {
    // 401 with the same nonce we just used means the credentials are wrong: stop there.
    bool refused = code == 401 && p.authed && *nonce == p.nonce_sent &&
                   (!realm || *realm == realm_);
    if (!refused) {
      if (realm && *realm != realm_) {
        realm_ = *realm;
        // The key depends only on the username, realm and password, so it is recomputed only when
        // the realm changes.
        key_ = stun::long_term_key(credentials_.username, realm_, credentials_.password);
      }
      nonce_ = *nonce;
      // The copy keeps kind, peer and channel. It gets a new transaction id, and sends is reset so
      // backoff restarts at 500 ms.
      Pending again = p;
      again.request = renew(p.request, p.peer);
      again.authed = true;
      again.auth_retries = p.auth_retries + 1;
      again.sends = 0;
      request(std::move(again), now);
      return;
    }
    handle_failure(p, code, "the relay refused the credentials", now);
    return;
  }
  handle_failure(p, code, reason, now);
}

void TurnClient::handle_success(Pending& p, const stun::Message& m, Time now) {
  switch (p.kind) {
    case Kind::Binding:
      if (auto a = m.xor_address(stun::kXorMappedAddress)) reflexive_ = a;
      return;
    case Kind::Allocate: {
      auto relayed = m.xor_address(stun::kXorRelayedAddress);
      if (!relayed) {
        fail("the relay gave no relayed address");
        return;
      }
      if (auto a = m.xor_address(stun::kXorMappedAddress)) reflexive_ = a;
      // The generation rises on the first allocation and whenever the relayed address differs. A
      // reallocation that returns the same address leaves it unchanged.
      if (!relayed_ || !(*relayed_ == *relayed)) ++generation_;
      relayed_ = relayed;
      state_ = State::Ready;
      uint32_t lifetime = m.u32(stun::kLifetime).value_or(kDefaultLifetime);
      // Renew a minute ahead of expiry, or half-way through a short lifetime.
      uint32_t ahead = lifetime > 120 ? lifetime - 60 : std::max<uint32_t>(1, lifetime / 2);
      refresh_at_ = now + std::chrono::seconds(ahead);
      // Permissions and channels belong to the allocation; a new one starts without them.
      std::vector<std::pair<std::string, SocketAddr>> keep;
      for (auto& [key, entry] : channels_) keep.emplace_back(key, entry.first);
      channels_.clear();
      by_channel_.clear();
      // Only pinned or expected permissions survive a new allocation; ones kept alive just by use
      // are dropped.
      std::vector<std::pair<std::string, bool>> kept;  // IP, and whether pinned or expected
      for (auto& [ip, perm] : permissions_)
        if (perm.pinned || perm.expected) kept.emplace_back(ip, perm.pinned);
      permissions_.clear();
      // Peers on the same relay write from its relayed address.
      permit(*relayed_, now);
      permit(server_, now);
      for (auto& [ip, pinned] : kept) {
        auto addr = SocketAddr::parse(ip);
        if (!addr) continue;
        // expected is set before permit so the entry is recreated with the right flag; pinned
        // reaches the entry through permit's OR.
        permissions_[ip].expected = !pinned;
        permit(*addr, now, pinned);
      }
      return;
    }
    case Kind::Release:
      allocate(now);
      return;
    case Kind::Refresh: {
      uint32_t lifetime = m.u32(stun::kLifetime).value_or(kDefaultLifetime);
      uint32_t ahead = lifetime > 120 ? lifetime - 60 : std::max<uint32_t>(1, lifetime / 2);
      refresh_at_ = now + std::chrono::seconds(ahead);
      return;
    }
    case Kind::Permission: {
      if (!p.peer) return;
      auto& perm = permissions_[ip_of(*p.peer)];
      perm.installed = true;
      perm.pending = false;
      perm.refresh_at = now + kPermissionRefresh;
      return;
    }
    case Kind::Channel: {
      if (!p.peer) return;
      auto it = channels_.find(p.peer->to_string());
      // The number must match, so an answer for a channel that was dropped and asked for again is
      // ignored.
      if (it == channels_.end() || it->second.second.number != p.channel) return;
      auto& ch = it->second.second;
      ch.bound = true;
      ch.pending = false;
      ch.refresh_at = now + kChannelRefresh;
      // A channel binding installs or refreshes the permission too.
      auto& perm = permissions_[ip_of(*p.peer)];
      perm.installed = true;
      // The max keeps a later refresh already scheduled by a CreatePermission answer.
      perm.refresh_at = std::max(perm.refresh_at, now + kPermissionRefresh);
      return;
    }
  }
}

void TurnClient::handle_failure(Pending& p, int code, const std::string& reason, Time now) {
  switch (p.kind) {
    case Kind::Binding:
      return;  // the reflexive address also comes with the allocation
    case Kind::Allocate:
      if (code == 437 && !released_stale_) {
        // The server still holds an allocation for this local address: a run before this one
        // on the same port ended without giving it back (a crash). Only this address can hold
        // it, so it is ours to release before asking again.
        released_stale_ = true;
        auto m = new_message(stun::kRefresh, stun::Class::Request);
        m.add_u32(stun::kLifetime, 0);
        request(Kind::Release, std::move(m), true, now);
        return;
      }
      if (code == 437 && mismatch_retries_ < kMismatchRetries) {
        // Released (by us, or by the run before as it ended), but a server may keep the old
        // session for this address a few seconds longer: ask again shortly.
        ++mismatch_retries_;
        retry_allocate_at_ = now + kMismatchPause;
        return;
      }
      fail("the relay refused an allocation: " + std::to_string(code) +
           (reason.empty() ? "" : " " + reason));
      return;
    case Kind::Release:
      allocate(now);  // unanswered or refused: the allocation says whether it is gone
      return;
    case Kind::Refresh:
      // Code 0 is how on_timer reports a request that was never answered.
      if (code == 0) {
        // Unanswered: keep the allocation until the server says otherwise, and ask again soon.
        refresh_at_ = now + kFirstRto;
        return;
      }
      // Any real error on a Refresh means the allocation is gone, so a new one is asked for and
      // the generation rises.
      lost_allocation(now);
      return;
    case Kind::Permission:
      if (p.peer) {
        auto& perm = permissions_[ip_of(*p.peer)];
        perm.pending = false;
        // kPermissionRefresh / 8 is 30 s, after which on_timer asks again.
        perm.refresh_at = now + kPermissionRefresh / 8;  // try again later, not at once
      }
      return;
    case Kind::Channel:
      if (p.peer) {
        auto it = channels_.find(p.peer->to_string());
        if (it != channels_.end() && it->second.second.number == p.channel) {
          it->second.second.pending = false;
          it->second.second.refresh_at = now + kPermissionRefresh / 8;
        }
      }
      return;
  }
}

void TurnClient::lost_allocation(Time now) {
  // Permissions stay in the map; the next Allocate success rebuilds them from their pinned and
  // expected flags.
  relayed_.reset();
  ++generation_;
  allocate(now);
}

void TurnClient::fail(std::string why) {
  // permissions_ is left as it is, but on_timer and next_timer ignore it once the state is not
  // Ready.
  state_ = State::Failed;
  error_ = std::move(why);
  relayed_.reset();
  pending_.clear();
  retry_allocate_at_.reset();  // a failure is final: no allocation is asked for again
  channels_.clear();
  by_channel_.clear();
}

void TurnClient::port_unreachable() {
  if (state_ != State::Allocating) return;
  // No parentheses: the callers put this reason inside their own.
  fail("nothing listens at the relay's port " + server_.to_string());
}

void TurnClient::on_timer(Time now) {
  // A retry's Allocate is due only 500 ms later, so the loop below does not resend it in this
  // pass.
  if (retry_allocate_at_ && *retry_allocate_at_ <= now) {
    retry_allocate_at_.reset();
    allocate(now);
  }
  // Retransmissions, and requests that were never answered.
  std::vector<stun::TransactionId> due;
  // Due ids are collected first because send and handle_failure may add entries to pending_ while
  // it would otherwise be iterated.
  for (auto& [txid, p] : pending_)
    if (p.next_send <= now) due.push_back(txid);
  for (const auto& txid : due) {
    auto it = pending_.find(txid);
    if (it == pending_.end()) continue;
    if (it->second.sends < kMaxSends) {
      send(it->second, now);
      continue;
    }
    Pending p = std::move(it->second);
    pending_.erase(it);
    if (p.kind == Kind::Allocate) {
      fail("the relay did not answer");
      return;
    }
    handle_failure(p, 0, "no answer", now);
  }
  if (state_ != State::Ready) return;
  if (refresh_at_ <= now) {
    // The far-off time blocks a second Refresh while one is outstanding. An answer sets the real
    // time, and an unanswered one sets now plus 500 ms.
    refresh_at_ = now + std::chrono::hours(1);  // until the answer sets it
    auto m = new_message(stun::kRefresh, stun::Class::Request);
    request(Kind::Refresh, std::move(m), true, now);
  }
  for (auto it = permissions_.begin(); it != permissions_.end();) {
    auto& [ip, perm] = *it;
    // Pending permissions are kept until their answer arrives, even when idle.
    if (!perm.pinned && !perm.expected && perm.last_used + kPeerIdle <= now && !perm.pending) {
      it = permissions_.erase(it);
      continue;
    }
    if (!perm.pending && perm.refresh_at <= now) {
      if (auto addr = SocketAddr::parse(ip)) ask_permission(ip, *addr, now);
    }
    ++it;
  }
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto& [peer, ch] = it->second;
    // Dropped channel numbers are not reused, since next_channel_ only rises.
    if (ch.last_used + kPeerIdle <= now && !ch.pending) {
      by_channel_.erase(ch.number);
      it = channels_.erase(it);
      continue;
    }
    if (!ch.pending && ch.refresh_at <= now) ask_channel(peer, ch, now);
    ++it;
  }
}

// Returns the earliest deadline, or nullopt when nothing is scheduled, as in Idle with no pending
// request.
std::optional<TurnClient::Time> TurnClient::next_timer() const {
  std::optional<Time> next;
  auto take = [&](Time t) { next = next ? std::min(*next, t) : t; };
  for (const auto& [txid, p] : pending_) take(p.next_send);
  if (retry_allocate_at_) take(*retry_allocate_at_);
  if (state_ == State::Ready) {
    take(refresh_at_);
    for (const auto& [ip, perm] : permissions_)
      if (!perm.pending)
        take(perm.pinned || perm.expected ? perm.refresh_at
                                          : std::min(perm.refresh_at, perm.last_used + kPeerIdle));
    for (const auto& [key, entry] : channels_)
      if (!entry.second.pending)
        take(std::min(entry.second.refresh_at, entry.second.last_used + kPeerIdle));
  }
  return next;
}

void TurnClient::ask_permission(const std::string& ip, const SocketAddr& peer, Time now) {
  auto& perm = permissions_[ip];
  perm.pending = true;
  auto m = new_message(stun::kCreatePermission, stun::Class::Request);
  m.add_xor_address(stun::kXorPeerAddress, peer);
  request(Kind::Permission, std::move(m), true, now, peer);
}

void TurnClient::ask_channel(const SocketAddr& peer, Channel& ch, Time now) {
  ch.pending = true;
  auto m = new_message(stun::kChannelBind, stun::Class::Request);
  // The channel number goes in the high 16 bits, with the low 16 bits zero.
  m.add_u32(stun::kChannelNumber, static_cast<uint32_t>(ch.number) << 16);
  m.add_xor_address(stun::kXorPeerAddress, peer);
  request(Kind::Channel, std::move(m), true, now, peer, ch.number);
}

void TurnClient::permit(const SocketAddr& peer, Time now, bool pinned) {
  auto ip = ip_of(peer);
  auto& perm = permissions_[ip];
  // pinned is sticky: a later call with pinned false never clears it.
  perm.pinned = perm.pinned || pinned;
  perm.last_used = now;
  // Outside Ready the entry is only recorded, and the next Allocate success installs it when it is
  // pinned or expected.
  if (state_ == State::Ready && !perm.installed && !perm.pending) ask_permission(ip, peer, now);
}

void TurnClient::expect(const std::vector<SocketAddr>& peers, Time now) {
  // Peers dropped from the list lose their expected flag and then expire like any idle peer.
  for (auto& [ip, perm] : permissions_) perm.expected = false;
  for (const auto& peer : peers) {
    permissions_[ip_of(peer)].expected = true;
    permit(peer, now, /*pinned=*/false);
  }
}

std::vector<uint8_t> TurnClient::wrap(const SocketAddr& peer, std::span<const uint8_t> data,
                                      Time now) {
  auto key = peer.to_string();
  auto it = channels_.find(key);
  // A channel is created only while Ready and while numbers remain; after the last number, new
  // peers keep using Send indications.
  if (it == channels_.end() && state_ == State::Ready && next_channel_ <= stun::kLastChannel) {
    Channel ch;
    ch.number = next_channel_++;
    it = channels_.emplace(key, std::pair{peer, ch}).first;
    by_channel_[ch.number] = peer;
    ask_channel(peer, it->second.second, now);
  }
  // For an unknown peer this creates an entry with a zero refresh_at, so the next on_timer in
  // Ready installs its permission.
  auto& perm = permissions_[ip_of(peer)];
  perm.last_used = now;
  if (it != channels_.end()) {
    it->second.second.last_used = now;
    // Until the ChannelBind succeeds, even a peer with a channel falls through to a Send
    // indication.
    if (it->second.second.bound) return stun::encode_channel_data(it->second.second.number, data);
  }
  auto m = new_message(stun::kSend, stun::Class::Indication);
  m.add_xor_address(stun::kXorPeerAddress, peer);
  m.add(stun::kDataAttr, std::vector<uint8_t>(data.begin(), data.end()));
  // Indications carry no integrity, and the fingerprint is what the server's demultiplexer wants.
  return stun::encode(m);
}

}  // namespace p2p
