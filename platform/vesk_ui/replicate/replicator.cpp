#include "vesk_ui/replicate/replicator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "p2p/relay_setting.hpp"
#include "vesk_ui/replicate/peer_sync.hpp"

namespace vesk_ui::replicate {

namespace fs = std::filesystem;
using p2p::PublicKey;
using Clock = std::chrono::steady_clock;

namespace {

// Application close codes on a replication connection.
constexpr std::uint64_t kCloseDuplicate = 0x101;  // the other connection between the two stays
constexpr std::uint64_t kCloseReplaced = 0x105;   // a newer connection of the member took over
constexpr std::uint64_t kCloseSilent = 0x106;     // nothing came through it for the presence limit
constexpr std::uint64_t kCloseProtocol = 0x102;   // the peer sent something that is not the protocol
constexpr std::uint64_t kCloseUnrelated = 0x103;  // the two workspaces share no history
constexpr std::uint64_t kCloseRemoved = 0x104;    // the member was removed

constexpr std::size_t kReadChunk = 64 * 1024;
// What one received sync message may take when decoded: a fixed multiple of its own size, with a
// floor for small messages. A saved workspace holds a byte or less per op (typed text that
// repeats itself compresses to a third of that) and its load charges 32 bytes per op besides
// what its columns inflate to, so an honest whole workspace needs 35 to 100 times its size; a
// compressed bomb is refused as soon as its inflated bytes pass the budget, before anything of
// that size exists.
constexpr std::size_t kDecodeRatio = 128;
constexpr std::size_t kDecodeFloor = std::size_t{16} << 20;
// What the change chunks of one message may inflate to together: an honest change compresses a
// few times at most, and a bomb's chunks are refused while their size is measured.
constexpr std::size_t kInflateRatio = 16;
constexpr std::size_t kInflateFloor = std::size_t{8} << 20;
// Received changes applied between two looks at the clock.
constexpr std::size_t kChangesPerStep = 4;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Event {
  // WholeSent: the whole document went to a new member from the saved store (`why` holds why
  // not, when it could not be read).
  enum class Kind { Up, Down, Frame, Broken, WholeSent };
  Kind kind = Kind::Up;
  PublicKey key;
  std::uint64_t link = 0;
  Frame frame;
  std::string why;
  // A sync frame's message, checked and decoded on the decoder thread.
  std::optional<std::expected<automerge::SyncReceive, std::string>> sync = std::nullopt;
  std::size_t bytes = 0;  // what it counts against the member's budget until it is all in
  bool too_large = false;  // WholeSent: the saved workspace is larger than one message
  int protocol = 0;       // Up: the revision the connection chose (sync_protocol_of)
};

}  // namespace

// State shared by the loop thread, the watcher and the UI thread. It outlives the endpoint, whose
// handlers point at it.
struct Core {
  ReplicatorConfig cfg;
  p2p::Endpoint* endpoint = nullptr;
  std::atomic<std::uint64_t> next_link{1};
  // Attachment contents, on each connection's second stream; none without a store.
  std::unique_ptr<BlobTransfer> blobs;

  // ---- under m ----
  mutable std::mutex m;
  std::deque<Event> inbox;
  std::set<PublicKey> up;       // members with a connection in use
  std::set<PublicKey> dialing;  // members with a dial in progress
  std::map<PublicKey, p2p::CloseInfo> last_close;
  std::vector<Member> members;
  StatusMap status;
  bool status_dirty = false;
  // Addresses members gave of themselves in their hellos, for the watcher to record.
  std::map<PublicKey, p2p::EndpointAddr> told;

  // ---- loop thread only ----
  struct Link {
    std::weak_ptr<p2p::Connection> conn;
    PublicKey key;
    p2p::StreamId out = -1;
    p2p::StreamId in = -1;
    bool dialer = false;
    bool paused = false;
    Clock::time_point since = Clock::now();
    FrameReader reader;
  };
  std::map<std::uint64_t, Link> links;
  std::map<PublicKey, std::uint64_t> active;

  // ---- the worker thread's side, under dm ----
  // Frames are decoded off the loop thread, so that a large or hostile message never keeps the
  // other members' connections from being read; they keep their order. The same thread builds
  // the whole-document message for a new member, off the UI thread.
  //
  // Per member (not per connection: one that reconnects keeps what it had in flight): what it
  // has in flight from the moment a frame is read until the UI thread has taken it in. While a
  // frame waits to be decoded it counts its bytes; before it is decoded, room for the most it
  // may decode to is reserved, and once decoded it counts what it decoded to. A frame is decoded
  // only when its room fits the budget beside what the member has decoded already (alone, it
  // gets the whole budget and no more), and the member is not read while its frames wait for
  // room, so the peer's flow-control window holds the rest back.
  struct MemberWork {
    std::deque<Event> frames;  // read, waiting to be decoded
    std::size_t waiting = 0;   // their bytes
    std::size_t held = 0;      // reserved for decoding, or decoded and not yet taken in
    bool decoding = false;
    bool in_turn = false;      // in `turns`
    bool paused = false;       // its connection is not read until this has room
  };
  std::mutex dm;
  std::condition_variable dcv;
  std::map<PublicKey, MemberWork> work;
  // Members with a frame that may be decoded now, each served one frame in turn.
  std::deque<PublicKey> turns;
  std::deque<std::function<void()>> tasks;
  std::set<std::uint64_t> open_links;
  bool serve_task_first = false;
  bool decoder_stopping = false;
  std::thread decoder;

  // Who is live, from the links (its own lock).
  Presence presence{cfg.user, {cfg.presence_interval, cfg.presence_limit}};

  explicit Core(ReplicatorConfig c) : cfg(std::move(c)) {}

  void push(Event e) {
    {
      std::lock_guard lock(m);
      inbox.push_back(std::move(e));
    }
    if (cfg.wake) cfg.wake();
  }

  static std::size_t decode_budget(std::size_t message_bytes) {
    return kDecodeFloor + message_bytes * kDecodeRatio;
  }
  // The most a sync frame of `size` bytes may decode to: never past the member's budget.
  std::size_t decode_room(std::size_t size) const {
    return std::min(decode_budget(size), cfg.peer_budget);
  }
  static bool decodes(const Event& e) { return e.frame.kind == FrameKind::Sync; }

  // Under dm: whether the member's next frame may be decoded now.
  bool fits(const MemberWork& w) const {
    if (w.decoding || w.frames.empty()) return false;
    const Event& next = w.frames.front();
    if (!decodes(next) || w.held == 0) return true;
    return w.held + decode_room(next.frame.payload.size()) <= cfg.peer_budget;
  }
  // Under dm: the member takes its turn once it fits.
  void offer_turn(const PublicKey& key, MemberWork& w) {
    if (w.in_turn || !fits(w)) return;
    w.in_turn = true;
    turns.push_back(key);
    dcv.notify_one();
  }
  // Under dm: whether the member's connection may be read.
  bool may_read(const MemberWork& w) const {
    return w.waiting < kReadChunk && w.waiting + w.held < cfg.peer_budget;
  }
  // Under dm: a paused member that may be read again is no longer paused; true then, and the
  // caller posts resume_paused once it let go of the lock.
  bool unpause(MemberWork& w) {
    if (!w.paused || !may_read(w)) return false;
    w.paused = false;
    return true;
  }
  void post_resume() {
    endpoint->post([this] { resume_paused(); });
  }

  // Loop thread: a frame read from a link, charged to its member and decoded in its turn.
  void push_frame(Event e) {
    std::lock_guard lock(dm);
    if (!open_links.count(e.link)) return;
    const PublicKey key = e.key;
    auto& w = work[key];
    w.waiting += e.bytes;
    w.frames.push_back(std::move(e));
    offer_turn(key, w);
  }

  void push_task(std::function<void()> task) {
    {
      std::lock_guard lock(dm);
      tasks.push_back(std::move(task));
    }
    dcv.notify_one();
  }

  // Any thread: the UI thread is done with `bytes` of what the member had in flight.
  void release(const PublicKey& key, std::size_t bytes) {
    bool resume = false;
    {
      std::lock_guard lock(dm);
      auto it = work.find(key);
      if (it == work.end()) return;
      auto& w = it->second;
      w.held -= std::min(w.held, bytes);
      offer_turn(key, w);
      resume = unpause(w);
    }
    if (resume) post_resume();
  }

  // Any thread: the link is closed or dropped; what it read and is not decoded yet goes
  // undecoded, and nothing more of it is taken.
  void forget_link(const PublicKey& key, std::uint64_t link) {
    bool resume = false;
    {
      std::lock_guard lock(dm);
      open_links.erase(link);
      auto it = work.find(key);
      if (it == work.end()) return;
      auto& w = it->second;
      std::erase_if(w.frames, [&](const Event& e) {
        if (e.link != link) return false;
        w.waiting -= std::min(w.waiting, e.bytes);
        return true;
      });
      resume = unpause(w);
    }
    if (resume) post_resume();
  }

  void decode_loop() {
    std::unique_lock lock(dm);
    while (true) {
      dcv.wait(lock, [&] { return decoder_stopping || !turns.empty() || !tasks.empty(); });
      if (decoder_stopping) return;
      // Whole-document tasks and members' frames take turns too.
      if (!tasks.empty() && (turns.empty() || serve_task_first)) {
        serve_task_first = false;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      serve_task_first = true;
      const PublicKey key = turns.front();
      turns.pop_front();
      auto& w = work[key];
      w.in_turn = false;
      if (!fits(w)) continue;  // what made it fit is gone (a closed link's frames)
      Event e = std::move(w.frames.front());
      w.frames.pop_front();
      w.waiting -= std::min(w.waiting, e.bytes);
      const bool sync = decodes(e);
      const std::size_t room = sync ? decode_room(e.frame.payload.size()) : e.bytes;
      w.held += room;
      w.decoding = true;
      bool resume = unpause(w);
      lock.unlock();
      if (resume) post_resume();
      if (sync) {
        const std::size_t size = e.frame.payload.size();
        e.sync = PeerSync::prepare(e.frame.payload, cfg.max_frame - 64, room,
                                   kInflateFloor + size * kInflateRatio);
        e.frame.payload = {};
        // What it decoded to counts against the member until the UI thread has taken it in.
        e.bytes = sizeof(Event) + (*e.sync ? (*e.sync)->memory() : 0);
      }
      lock.lock();
      auto& after = work[key];
      after.decoding = false;
      after.held -= std::min(after.held, room);
      const bool open = open_links.count(e.link) > 0;
      if (open) after.held += e.bytes;
      offer_turn(key, after);
      resume = unpause(after);
      lock.unlock();
      if (resume) post_resume();
      if (open) push(std::move(e));
      lock.lock();
    }
  }

  void stop_decoder() {
    {
      std::lock_guard lock(dm);
      decoder_stopping = true;
    }
    dcv.notify_all();
    if (decoder.joinable()) decoder.join();
  }

  bool is_member(const PublicKey& key) {
    std::lock_guard lock(m);
    return std::any_of(members.begin(), members.end(),
                       [&](const Member& mb) { return mb.addr.id == key; });
  }

  // Of two connections between the same members, the one dialled by the lower key stays; both
  // sides choose the same one.
  PublicKey dialer_of(bool we_dialed, const PublicKey& peer) const {
    return we_dialed ? endpoint->key() : peer;
  }

  void on_ready(p2p::Connection& c, std::uint64_t id) {
    const PublicKey key = c.remote_key();
    if (c.is_dialer()) {
      std::lock_guard lock(m);
      dialing.erase(key);
    }
    if (!is_member(key)) {
      c.close(kCloseRemoved, "not a member");
      return;
    }
    if (auto it = active.find(key); it != active.end()) {
      Link& old = links.at(it->second);
      // Two links made at about the same time are the two sides dialling each other: both keep
      // the one dialled by the lower key. Otherwise the newer takes over at once: the member
      // came back or found a new path, and the older link may be dead without this side knowing
      // until it times out.
      const bool crossed = Clock::now() - old.since < cfg.crossed_dials;
      if (crossed && dialer_of(c.is_dialer(), key) > dialer_of(old.dialer, key)) {
        c.close(kCloseDuplicate, "duplicate connection");
        return;
      }
      std::uint64_t old_id = it->second;
      active.erase(it);
      if (auto oc = old.conn.lock()) oc->close(kCloseReplaced, "replaced by a newer connection");
      links.erase(old_id);
      forget_link(key, old_id);
    }
    auto out = c.open_uni();
    if (!out) {
      c.close(kCloseProtocol, "no stream");
      return;
    }
    Link link;
    link.conn = c.weak();
    link.key = key;
    link.out = *out;
    link.dialer = c.is_dialer();
    link.reader = FrameReader(cfg.max_frame, sync_protocol_of(c.alpn()) >= 2);
    links.emplace(id, std::move(link));
    active[key] = id;
    if (blobs && sync_protocol_of(c.alpn()) >= 2) blobs->link_up(c, id, key);
    {
      std::lock_guard lock(dm);
      open_links.insert(id);
    }
    {
      std::lock_guard lock(m);
      up.insert(key);
      // Whether it counts as connected follows its presence (the watcher).
      auto& s = status[key];
      s.last_seen = unix_now();
      status_dirty = true;
    }
    Event event{Event::Kind::Up, key, id, {}, {}};
    event.protocol = sync_protocol_of(c.alpn());
    push(std::move(event));
  }

  void on_readable(p2p::Connection& c, std::uint64_t id, p2p::StreamId stream) {
    if (!is_sync_stream(stream)) return on_blob_stream(c, id, stream);
    auto it = links.find(id);
    if (it == links.end()) return;
    Link& l = it->second;
    l.in = stream;
    if (l.paused) return;
    std::vector<std::uint8_t> buf(kReadChunk);
    while (true) {
      {
        std::lock_guard lock(dm);
        // Back-pressure: what the member has in flight is bounded; the peer's flow-control
        // window stops it until the worker or the UI thread has made room.
        auto& w = work[l.key];
        if (!may_read(w)) {
          l.paused = w.paused = true;
          return;
        }
      }
      std::size_t n = c.read(stream, buf);
      if (n == 0) break;
      l.reader.feed(std::span(buf.data(), n));
      while (true) {
        auto f = l.reader.next();
        if (!f) {
          push(Event{Event::Kind::Broken, l.key, id, {}, f.error()});
          c.close(kCloseProtocol, "protocol error");
          return;
        }
        if (!*f) break;
        Event e{Event::Kind::Frame, l.key, id, std::move(**f), {}, {}, 0};
        e.bytes = e.frame.payload.size() + sizeof(Event);
        push_frame(std::move(e));
      }
    }
    if (c.at_end(stream)) c.close();
  }

  // The peer's first stream carries the sync; a second one, contents (blob_transfer.hpp).
  static bool is_sync_stream(p2p::StreamId stream) { return stream < 4; }

  void on_blob_stream(p2p::Connection& c, std::uint64_t id, p2p::StreamId stream) {
    if (blobs) return blobs->on_readable(c, id, stream);
    std::vector<std::uint8_t> buf(kReadChunk);
    while (c.read(stream, buf) > 0) {
    }
  }

  void on_writable(p2p::Connection& c, std::uint64_t id, p2p::StreamId stream) {
    if (blobs) blobs->on_writable(c, id, stream);
  }

  void resume_paused() {
    for (auto& [id, l] : links) {
      if (!l.paused) continue;
      l.paused = false;
      if (auto c = l.conn.lock(); c && l.in >= 0) on_readable(*c, id, l.in);
    }
  }

  void on_closed(std::uint64_t id, const std::optional<PublicKey>& dialed,
                 const p2p::CloseInfo& info) {
    std::optional<PublicKey> key = dialed;
    bool was_active = false;
    if (blobs) blobs->link_down(id);
    if (auto it = links.find(id); it != links.end()) {
      key = it->second.key;
      if (auto a = active.find(it->second.key); a != active.end() && a->second == id) {
        active.erase(a);
        was_active = true;
      }
      links.erase(it);
    }
    if (key) forget_link(*key, id);
    {
      std::lock_guard lock(m);
      if (dialed) dialing.erase(*dialed);
      if (key) last_close[*key] = info;
      if (was_active) {
        up.erase(*key);
        auto& s = status[*key];
        s.last_seen = unix_now();
        status_dirty = true;
      }
    }
    if (was_active) push(Event{Event::Kind::Down, *key, id, {}, {}});
  }

  // Any thread: queue `bytes` on the link's stream (the loop thread writes them).
  void send(std::uint64_t link, std::vector<std::uint8_t> bytes) {
    endpoint->post([this, link, bytes = std::move(bytes)]() mutable {
      auto it = links.find(link);
      if (it == links.end()) return;
      if (auto c = it->second.conn.lock(); c && c->is_open())
        c->write(it->second.out, std::move(bytes));
    });
  }

  void close(std::uint64_t link, std::uint64_t code, std::string reason) {
    endpoint->post([this, link, code, reason = std::move(reason)] {
      auto it = links.find(link);
      if (it == links.end()) return;
      if (auto c = it->second.conn.lock()) c->close(code, reason);
    });
  }
};

namespace {

class SyncLink : public p2p::ConnectionHandler {
 public:
  SyncLink(Core* core, std::optional<PublicKey> dialed)
      : core_(core), id_(core->next_link.fetch_add(1)), dialed_(dialed) {}
  void on_ready(p2p::Connection& c) override { core_->on_ready(c, id_); }
  void on_readable(p2p::Connection& c, p2p::StreamId s) override {
    core_->presence.touch(id_, Clock::now());  // a busy link is not a silent one
    core_->on_readable(c, id_, s);
  }
  void on_writable(p2p::Connection& c, p2p::StreamId s) override { core_->on_writable(c, id_, s); }
  void on_closed(p2p::Connection&, const p2p::CloseInfo& info) override {
    core_->on_closed(id_, dialed_, info);
  }

 private:
  Core* core_;
  std::uint64_t id_;
  std::optional<PublicKey> dialed_;
};

}  // namespace

std::expected<std::unique_ptr<p2p::Endpoint>, std::string> bind_host_endpoint(
    const HostIdentity& identity, p2p::Router router, const HostEndpointOptions& options) {
  p2p::EndpointConfig cfg;
  cfg.port = identity.port;
  cfg.secret_key = identity.key;
  cfg.router = std::move(router);
  cfg.accept_listed_keys_only = true;
  // The sync stream and, beside it, the contents stream.
  cfg.max_incoming_streams = 2;
  cfg.test_drop_rate = options.test_drop_rate;
  cfg.relay = options.relay;
  cfg.relay_wait = options.relay_wait;
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep)
    return std::unexpected("cannot listen for members on UDP port " +
                           std::to_string(identity.port) + ": " + ep.error());
  return ep;
}

p2p::EndpointAddr host_address(const HostIdentity& identity) {
  return p2p::Endpoint::address_of(identity.key.public_key(), identity.port);
}

p2p::EndpointAddr refresh_relay_entries(const p2p::EndpointAddr& recorded,
                                        const p2p::EndpointAddr& told) {
  auto is_relay = [](const p2p::TransportAddr& a) {
    return std::holds_alternative<p2p::RelayAddr>(a);
  };
  p2p::EndpointAddr out = recorded;
  std::erase_if(out.addrs, is_relay);
  for (const auto& a : told.addrs)
    if (is_relay(a) && std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end())
      out.addrs.push_back(a);
  return out;
}

struct Replicator::Impl {
  std::shared_ptr<Core> core;
  std::unique_ptr<p2p::Endpoint> endpoint;  // destroyed before core: its handlers use core
  std::thread watcher;
  std::mutex watch_m;
  std::condition_variable watch_cv;
  bool stopping = false;

  // ---- UI thread ----
  struct Receiving {
    automerge::SyncReceive message;
    std::size_t charge = 0;  // what it counts against its link until it is all in
  };
  struct Session {
    Session(const PublicKey& k, std::uint64_t l, std::size_t max_frame, Core* c)
        : key(k),
          link(l),
          // What it sends must decode within what a member may have in flight: changes in
          // messages that decode to a fraction of it, the whole document only while it fits.
          sync(max_frame - 64, c->cfg.apply_budget, kDecodeFloor / 2, c->cfg.peer_budget / 2),
          core(c) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // A session that ends gives back what its unapplied messages were charged.
    ~Session() {
      for (auto& r : receiving) core->release(key, r.charge);
      core->presence.link_down(link);
    }
    PublicKey key;
    std::uint64_t link = 0;
    PeerSync sync;
    Core* core;
    int protocol = 0;  // the connection's revision: kinds past Sync only on 2
    std::optional<Hello> theirs;
    bool agreed = false;
    std::deque<Receiving> receiving;  // in arrival order; the first is under way
    // The whole document is on its way to this new member from the saved store; nothing else
    // is sent meanwhile, so that nothing overtakes it.
    bool sending_whole = false;
    bool no_snapshot = false;  // the store could not give it: the document is saved here
  };
  std::map<PublicKey, Session> sessions;
  std::map<PublicKey, std::string> refused;
  std::set<PublicKey> logged;  // members whose garbage was logged already
  std::set<PublicKey> bad_address_logged;  // members whose unusable address was logged already
  std::size_t apply_turn = 0;  // which member takes the first step in the next apply_received

  // ---- watcher thread ----
  struct Dial {
    Clock::time_point next{};
    std::chrono::milliseconds backoff{0};
  };
  std::map<PublicKey, Dial> dials;
  std::optional<std::pair<std::int64_t, std::uint64_t>> members_stamp;
  bool members_error_logged = false;

  // Where the document's history starts. Once it has a history its roots stay (a history only
  // gains a root by taking in another that shares none, which is refused), so they are read once.
  std::vector<automerge::ChangeHash> known_roots;
  const std::vector<automerge::ChangeHash>& roots(automerge::Document& doc) {
    if (known_roots.empty() && doc.change_count() > 0) known_roots = doc.roots();
    return known_roots;
  }

  void send_frame(Session& s, FrameKind kind, std::span<const std::uint8_t> payload) {
    core->send(s.link, encode_frame(kind, payload));
  }

  void sync_with(Session& s, automerge::Document& doc) {
    if (s.sending_whole) return;
    if (core->cfg.saved_document && !s.no_snapshot) {
      auto next = s.sync.generate_apart(doc);
      if (!next) return again_if_finding(s);
      if (!next->whole)
        return send_frame(s, FrameKind::Sync, automerge::encode_sync_message(next->message));
      // A new member, or one due most of the history, gets the whole workspace. Saving it here
      // would hold the window for as long as a large workspace takes to save; the store already
      // holds it, saved, and the worker reads it from there. What the store lacks yet, the
      // member asks for in its answer.
      s.sending_whole = true;
      Core* c = core.get();
      const std::uint64_t link = s.link;
      const std::size_t room = c->cfg.max_frame - 64;
      core->push_task([c, link, room, key = s.key, message = std::move(next->message)]() mutable {
        Event done{Event::Kind::WholeSent, key, link, {}, {}};
        auto saved = c->cfg.saved_document();
        if (!saved) {
          done.why = saved.error();
          // A store read with the frame's size as its limit says so when it is larger.
          done.too_large = done.why.find(" is larger than ") != std::string::npos;
        } else {
          message.changes.push_back(std::move(*saved));
          auto bytes = automerge::encode_sync_message(message);
          if (bytes.size() > room) {
            done.why = "the saved workspace is larger than one message";
            done.too_large = true;
          } else {
            c->send(link, encode_frame(FrameKind::Sync, bytes));
          }
        }
        c->push(std::move(done));
      });
      return;
    }
    if (auto msg = s.sync.generate(doc)) send_frame(s, FrameKind::Sync, *msg);
    again_if_finding(s);
  }

  // A message that waits for what the member lacks to be found is built in the next turn, which
  // comes soon even when nothing else happens.
  void again_if_finding(Session& s) {
    if (!s.sync.finding() || !core->cfg.wake) return;
    // From the network thread, as every wake comes: the caller may hold what its wake takes.
    Core* c = core.get();
    endpoint->post([c] { c->cfg.wake(); });
  }

  void drop(const PublicKey& key, std::uint64_t link, std::uint64_t code, std::string reason) {
    core->forget_link(key, link);
    core->close(link, code, std::move(reason));
    if (auto it = sessions.find(key); it != sessions.end() && it->second.link == link)
      sessions.erase(it);
  }

  void protocol_error(const PublicKey& key, std::uint64_t link, const std::string& why) {
    if (logged.insert(key).second)
      spdlog::warn("member {} sent something that is not a workspace sync ({}); disconnected",
                   key.short_string(), why);
    drop(key, link, kCloseProtocol, "protocol error");
  }

  void refuse_unrelated(const PublicKey& key, std::uint64_t link) {
    const std::string note =
        "refused: its workspace shares no history with this one (each was started on its own)";
    if (!refused.count(key))
      spdlog::warn(
          "member {} keeps another workspace: the two share no history, so they are not synced "
          "and neither changes. To share one workspace, one member starts from an empty data "
          "directory with: chat --join ADDRESS (the other member's --address)",
          key.short_string());
    refused[key] = note;
    {
      std::lock_guard lock(core->m);
      auto& s = core->status[key];
      if (s.note != note) core->status_dirty = true;
      s.note = note;
    }
    drop(key, link, kCloseUnrelated, "unrelated histories");
  }

  void on_hello(const PublicKey& key, Session& s, std::span<const std::uint8_t> payload,
                automerge::Document& doc) {
    if (s.theirs) return protocol_error(key, s.link, "a second hello");
    auto h = decode_hello(payload);
    if (!h) return protocol_error(key, s.link, h.error());
    Hello ours{roots(doc), {}, {}};
    if (unrelated_histories(ours, *h)) return refuse_unrelated(key, s.link);
    if (auto told = p2p::EndpointAddr::from_json(h->address); told && told->id == key) {
      // Only relay entries are taken from what a member says of itself, and only in the form
      // this program gives them; anything else is refused and recorded nowhere.
      auto bad = std::find_if(told->addrs.begin(), told->addrs.end(), [](const auto& a) {
        auto* relay = std::get_if<p2p::RelayAddr>(&a);
        return relay && !p2p::parse_relay_entry(*relay);
      });
      if (bad == told->addrs.end()) {
        std::lock_guard lock(core->m);
        core->told[key] = std::move(*told);
      } else if (bad_address_logged.insert(key).second) {
        spdlog::warn("member {} gave a relay address that is not one ({}); it is not recorded",
                     key.short_string(), std::get<p2p::RelayAddr>(*bad).url.substr(0, 200));
      }
    }
    if (!h->user.empty()) {
      std::lock_guard lock(core->m);
      auto& st = core->status[key];
      if (st.user != h->user) core->status_dirty = true;
      st.user = h->user;
    }
    core->presence.link_up(s.link, key, h->user, s.protocol >= 2, Clock::now());
    s.theirs = std::move(*h);
    s.agreed = true;
    if (core->blobs) {
      BlobTransfer* blobs = core->blobs.get();
      endpoint->post([blobs, link = s.link] { blobs->agreed(link); });
    }
    if (refused.erase(key)) {
      std::lock_guard lock(core->m);
      core->status[key].note.clear();
      core->status_dirty = true;
    }
    sync_with(s, doc);
  }

  void on_presence(const PublicKey& key, Session& s, std::span<const std::uint8_t> payload) {
    if (s.protocol < 2 || !s.agreed)
      return protocol_error(key, s.link, "a presence frame outside its revision");
    auto entries = decode_presence(payload);
    if (!entries) return protocol_error(key, s.link, entries.error());
    core->presence.heard(s.link, *entries, Clock::now());
  }

  // A frame of a member: its hello, or a sync message queued for its session to take in (true
  // then; the message keeps its charge until it is all in).
  bool take_frame(Event& e, automerge::Document& doc) {
    auto it = sessions.find(e.key);
    if (it == sessions.end() || it->second.link != e.link) return false;  // a closed link's
    auto& s = it->second;
    if (e.frame.kind == FrameKind::Hello) {
      on_hello(e.key, s, e.frame.payload, doc);
      return false;
    }
    if (e.frame.kind == FrameKind::Presence) {
      on_presence(e.key, s, e.frame.payload);
      return false;
    }
    if (e.frame.kind != FrameKind::Sync) return false;  // contents travel on their own stream
    if (!s.agreed) {
      protocol_error(e.key, e.link, "a sync message before the hello");
      return false;
    }
    if (!*e.sync) {
      protocol_error(e.key, e.link, e.sync->error());
      return false;
    }
    // A history is judged by what arrives, not by what the hello said: a change that depends on
    // nothing and is not one of our roots starts another workspace. Nothing of such a message
    // goes in.
    if (doc.change_count() > 0) {
      const auto& ours = roots(doc);
      const auto& theirs = (*e.sync)->roots();
      if (std::any_of(theirs.begin(), theirs.end(), [&](const automerge::ChangeHash& r) {
            return !std::binary_search(ours.begin(), ours.end(), r);
          })) {
        refuse_unrelated(e.key, e.link);
        return false;
      }
    }
    s.receiving.push_back({std::move(**e.sync), e.bytes});
    return true;
  }

  // ---- watcher ----
  void reload_members() {
    const fs::path path = core->cfg.data_dir / kMembersFile;
    struct stat st {};
    std::pair<std::int64_t, std::uint64_t> stamp{0, 0};
    if (::stat(path.c_str(), &st) == 0)
      stamp = {std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               std::uint64_t(st.st_size) ^ (std::uint64_t(st.st_ino) << 20)};
    if (members_stamp && *members_stamp == stamp) return;
    auto loaded = load_members(core->cfg.data_dir);
    if (!loaded) {
      if (!members_error_logged) spdlog::warn("the member list was not read: {}", loaded.error());
      members_error_logged = true;
      return;
    }
    members_error_logged = false;
    members_stamp = stamp;
    std::vector<PublicKey> keys;
    std::vector<Member> before;
    {
      std::lock_guard lock(core->m);
      before = std::exchange(core->members, *loaded);
    }
    for (const auto& mb : *loaded) {
      keys.push_back(mb.addr.id);
      auto old = std::find_if(before.begin(), before.end(),
                              [&](const Member& b) { return b.addr.id == mb.addr.id; });
      // A new member, or a new address, is dialled at once.
      if (old == before.end() || !(old->addr == mb.addr)) dials[mb.addr.id] = Dial{};
    }
    endpoint->set_accepted_keys(keys);
    std::vector<p2p::EndpointAddr> addrs;
    for (const auto& mb : *loaded) addrs.push_back(mb.addr);
    endpoint->expect_peers(std::move(addrs));
    for (const auto& b : before) {
      if (std::find(keys.begin(), keys.end(), b.addr.id) != keys.end()) continue;
      dials.erase(b.addr.id);
      Core* c = core.get();
      PublicKey gone = b.addr.id;
      endpoint->post([c, gone] {
        if (auto it = c->active.find(gone); it != c->active.end())
          if (auto conn = c->links.at(it->second).conn.lock())
            conn->close(kCloseRemoved, "member removed");
      });
    }
  }

  void dial_due() {
    const auto now = Clock::now();
    std::vector<Member> members;
    {
      std::lock_guard lock(core->m);
      members = core->members;
    }
    for (const auto& mb : members) {
      if (mb.addr.addrs.empty()) continue;
      Dial& d = dials[mb.addr.id];
      {
        std::lock_guard lock(core->m);
        if (core->up.count(mb.addr.id)) {
          d = Dial{};  // connected: the next loss is retried at once
          continue;
        }
        if (core->dialing.count(mb.addr.id) || now < d.next) continue;
        core->dialing.insert(mb.addr.id);
      }
      d.backoff = d.backoff.count() == 0
                      ? core->cfg.backoff_first
                      : std::min(core->cfg.backoff_max, d.backoff * 2);
      d.next = now + d.backoff;
      endpoint->dial(mb.addr, std::vector<std::string>(std::begin(kSyncAlpns), std::end(kSyncAlpns)),
                     std::make_unique<SyncLink>(core.get(), mb.addr.id));
    }
  }

  // Members' relay entries as they gave them, so the next dial reaches them through the relay
  // even after our own restart.
  void record_told() {
    std::map<PublicKey, p2p::EndpointAddr> told;
    {
      std::lock_guard lock(core->m);
      told.swap(core->told);
    }
    if (told.empty()) return;
    auto members = load_members(core->cfg.data_dir);
    if (!members) return;  // reload_members says why
    bool changed = false;
    for (auto& mb : *members) {
      auto it = told.find(mb.addr.id);
      if (it == told.end()) continue;
      auto refreshed = refresh_relay_entries(mb.addr, it->second);
      if (refreshed == mb.addr) continue;
      mb.addr = std::move(refreshed);
      changed = true;
    }
    if (!changed) return;
    if (auto r = save_members(core->cfg.data_dir, *members); !r)
      spdlog::warn("a member's new relay address was not recorded: {}", r.error());
  }

  std::string saved_address;
  void save_address_if_changed() {
    auto now = endpoint->addr().to_json();
    if (now == saved_address) return;
    if (auto r = write_private_file(core->cfg.data_dir / kHostAddressFile, now + "\n"); !r) {
      spdlog::warn("this member's address was not saved: {}", r.error());
      return;
    }
    saved_address = std::move(now);
  }

  void save_status_if_dirty() {
    StatusMap copy;
    {
      std::lock_guard lock(core->m);
      if (!core->status_dirty) return;
      core->status_dirty = false;
      copy = core->status;
    }
    if (auto r = save_status(core->cfg.data_dir, copy); !r)
      spdlog::warn("the member status was not saved: {}", r.error());
  }

  // Tells the members who is live when that changed or is due, wakes the UI thread when the
  // live users changed (evidence also runs out with no event), and keeps each member's
  // "connected" in the status file the same as the window shows it.
  std::set<std::string> last_live;
  void tick_presence() {
    const auto now = Clock::now();
    if (auto due = core->presence.due(now))
      for (auto& [link, payload] : due->sends)
        core->send(link, encode_frame(FrameKind::Presence, payload));
    // A link that carries nothing any more is ended, so that the member is dialled afresh (a
    // link that stood still may never carry anything again, though its connection lives). One
    // with a message under way is left to it.
    for (auto link : core->presence.silent_links(now)) {
      Core* c = core.get();
      endpoint->post([c, link] {
        auto it = c->links.find(link);
        if (it == c->links.end() || it->second.reader.buffered() > 0) return;
        if (auto conn = it->second.conn.lock()) conn->close(kCloseSilent, "silent");
      });
    }
    auto live = core->presence.live_users(now);
    if (live != last_live) {
      last_live = std::move(live);
      if (core->cfg.wake) core->cfg.wake();
    }
    const auto keys = core->presence.live_keys(now);
    std::lock_guard lock(core->m);
    for (const auto& mb : core->members) {
      const bool is_live = keys.count(mb.addr.id) > 0;
      auto it = core->status.find(mb.addr.id);
      if (it == core->status.end() ? !is_live : it->second.connected == is_live) continue;
      auto& st = core->status[mb.addr.id];
      st.connected = is_live;
      std::int64_t seen = unix_now();
      if (auto heard = core->presence.last_heard(mb.addr.id); !is_live && heard)
        seen -= std::chrono::duration_cast<std::chrono::seconds>(now - *heard).count();
      st.last_seen = seen;
      core->status_dirty = true;
    }
  }

  void watch() {
    std::unique_lock lock(watch_m);
    while (!stopping) {
      lock.unlock();
      tick_presence();
      record_told();
      save_address_if_changed();
      reload_members();
      dial_due();
      save_status_if_dirty();
      // Members that lacked a content are asked again in time.
      if (core->blobs) {
        BlobTransfer* b = core->blobs.get();
        endpoint->post([b] { b->schedule(); });
      }
      lock.lock();
      watch_cv.wait_for(lock, core->cfg.watch_interval, [&] { return stopping; });
    }
  }
};

Replicator::Replicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Replicator>, std::string> Replicator::start(ReplicatorConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->core = std::make_shared<Core>(std::move(config));
  Core* core = impl->core.get();
  {
    // Members start as they were last seen, not connected.
    std::lock_guard lock(core->m);
    core->status = load_status(core->cfg.data_dir);
    for (auto& [k, s] : core->status) s.connected = false;
    core->status_dirty = true;
  }
  p2p::Router router;
  // The newest revision first: it is chosen whenever the dialer speaks it.
  for (const char* alpn : kSyncAlpns)
    router.accept(alpn, [core](p2p::Connection&) {
      return std::make_unique<SyncLink>(core, std::nullopt);
    });
  auto ep = bind_host_endpoint(core->cfg.identity, std::move(router),
                               {.relay = core->cfg.relay, .test_drop_rate = core->cfg.test_drop_rate});
  if (!ep) return std::unexpected(ep.error());
  impl->endpoint = std::move(*ep);
  core->endpoint = impl->endpoint.get();
  if (!core->cfg.blob_store) core->cfg.blob_store = norra::blobstore::current_store();
  if (core->cfg.blob_store) {
    BlobTransferConfig bt;
    bt.store = core->cfg.blob_store;
    bt.wake = core->cfg.wake;
    bt.post = [ep = impl->endpoint.get()](std::function<void()> fn) { ep->post(std::move(fn)); };
    bt.disconnect = [core](std::uint64_t link) {
      if (auto it = core->links.find(link); it != core->links.end())
        if (auto c = it->second.conn.lock()) c->close(kCloseProtocol, "protocol error");
    };
    bt.test_serving = core->cfg.test_blob_serving;
    core->blobs = std::make_unique<BlobTransfer>(std::move(bt));
  }
  impl->reload_members();
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->watch(); });
  core->decoder = std::thread([core] { core->decode_loop(); });
  return std::unique_ptr<Replicator>(new Replicator(std::move(impl)));
}

Replicator::~Replicator() {
  {
    std::lock_guard lock(impl_->watch_m);
    impl_->stopping = true;
  }
  impl_->watch_cv.notify_all();
  if (impl_->watcher.joinable()) impl_->watcher.join();
  impl_->core->stop_decoder();  // its tasks send through the endpoint
  if (impl_->core->blobs) impl_->core->blobs->stop();  // its worker posts to the endpoint
  impl_->endpoint.reset();      // closes every connection; members hear of it at once
  // The address is the running program's: with a relay it is gone with the program.
  if (!impl_->saved_address.empty()) {
    std::error_code ec;
    fs::remove(impl_->core->cfg.data_dir / kHostAddressFile, ec);
  }
  {
    std::lock_guard lock(impl_->core->m);
    for (auto& [k, s] : impl_->core->status) {
      if (s.connected) s.last_seen = unix_now();
      s.connected = false;
    }
    impl_->core->status_dirty = true;
  }
  impl_->save_status_if_dirty();
}

p2p::EndpointAddr Replicator::address() const {
  return impl_->endpoint->addr();
}

bool Replicator::apply_received(automerge::Document& doc) {
  Impl& im = *impl_;
  std::deque<Event> events;
  {
    std::lock_guard lock(im.core->m);
    events.swap(im.core->inbox);
  }
  const auto mark = doc.change_mark();
  for (auto& e : events) {
    switch (e.kind) {
      case Event::Kind::Up: {
        im.sessions.erase(e.key);
        auto& s = im.sessions
                      .try_emplace(e.key, e.key, e.link, im.core->cfg.max_frame, im.core.get())
                      .first->second;
        s.protocol = e.protocol;
        Hello ours{im.roots(doc), doc.get_heads(), im.endpoint->addr().to_json(),
                   im.core->cfg.user};
        im.send_frame(s, FrameKind::Hello, encode_hello(ours, e.protocol >= 1));
        break;
      }
      case Event::Kind::Down:
        if (auto it = im.sessions.find(e.key); it != im.sessions.end() && it->second.link == e.link)
          im.sessions.erase(it);
        break;
      case Event::Kind::Broken:
        im.protocol_error(e.key, e.link, e.why);
        break;
      case Event::Kind::WholeSent: {
        auto it = im.sessions.find(e.key);
        if (it == im.sessions.end() || it->second.link != e.link) break;
        auto& s = it->second;
        s.sending_whole = false;
        if (!e.why.empty()) {
          // Sent from here instead: as changes in slices when it would not fit one message
          // (saving it here would not make it fit, and would hold the window every round),
          // else saved from the document as any other message.
          spdlog::info("the saved workspace was not sent to member {} ({}); sending it from the "
                       "document{}", e.key.short_string(), e.why, e.too_large ? " as changes" : "");
          if (e.too_large)
            s.sync.whole_too_large();
          else
            s.no_snapshot = true;
          s.sync.resend();
          im.sync_with(s, doc);
        }
        break;
      }
      case Event::Kind::Frame:
        // What is not kept for the session to take in is given back to the link at once.
        if (!im.take_frame(e, doc)) im.core->release(e.key, e.bytes);
        break;
    }
  }
  // Received changes go in a few at a time until this turn's share is spent; the rest wait for
  // the next turn, so a large batch never stalls the window. Members take a step each in turn,
  // starting one further every call, so one with much to take in slows only itself.
  const auto deadline = Clock::now() + im.core->cfg.apply_budget;
  std::vector<PublicKey> order;
  for (auto& [key, s] : im.sessions)
    if (!s.receiving.empty()) order.push_back(key);
  if (!order.empty())
    std::rotate(order.begin(), order.begin() + std::ptrdiff_t(im.apply_turn++ % order.size()),
                order.end());
  bool stepped = false, out_of_time = false;
  for (bool any = true; any && !out_of_time;) {
    any = false;
    for (const auto& key : order) {
      auto it = im.sessions.find(key);  // a refused message drops its session
      if (it == im.sessions.end() || it->second.receiving.empty()) continue;
      if (stepped && Clock::now() >= deadline) {
        out_of_time = true;
        break;
      }
      stepped = any = true;
      auto& s = it->second;
      auto done = s.sync.receive_step(doc, s.receiving.front().message, kChangesPerStep);
      if (!done) {
        im.protocol_error(key, s.link, done.error());
        continue;
      }
      if (!*done) continue;
      im.core->release(key, s.receiving.front().charge);
      s.receiving.pop_front();
      im.sync_with(s, doc);
    }
  }
  const bool more = std::any_of(im.sessions.begin(), im.sessions.end(),
                                [](const auto& kv) { return !kv.second.receiving.empty(); });
  if (more && im.core->cfg.wake) {
    // From the network thread, as every wake comes: the caller may hold what its wake takes.
    Core* c = im.core.get();
    im.endpoint->post([c] { c->cfg.wake(); });
  }
  return doc.change_mark() != mark;
}

std::expected<bool, std::string> apply_and_save(Replicator& replicator, state::State& state) {
  if (!replicator.apply_received(state.document())) return false;
  if (auto saved = state.flush(); !saved) return std::unexpected(saved.error());
  return true;
}

void Replicator::send_changes(automerge::Document& doc) {
  // A session still taking in a message answers once it is all in.
  for (auto& [key, s] : impl_->sessions)
    if (s.agreed && s.receiving.empty()) impl_->sync_with(s, doc);
}

void Replicator::send_final_changes(automerge::Document& doc, std::chrono::milliseconds limit) {
  const auto heads = doc.get_heads();
  const auto deadline = Clock::now() + limit;
  // The sync may take a few exchanges (and a connection just made its hellos first): answers
  // are taken in and answered until each member's own heads cover ours, which it says only once
  // it has taken our changes in.
  while (true) {
    apply_received(doc);
    send_changes(doc);
    bool all = true;
    for (auto& [key, s] : impl_->sessions)
      if (!s.agreed || !s.sync.peer_has(doc, heads)) all = false;
    if (all || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Replicator::set_shared_blobs(std::vector<SharedBlob> blobs) {
  if (impl_->core->blobs) impl_->core->blobs->set_shared(std::move(blobs));
}

std::vector<Replicator::PeerState> Replicator::peers() const {
  std::vector<PeerState> out;
  std::set<PublicKey> keys;
  for (const auto& [k, s] : impl_->sessions) keys.insert(k);
  for (const auto& [k, r] : impl_->refused) keys.insert(k);
  for (const auto& k : keys) {
    PeerState p;
    p.key = k;
    if (auto it = impl_->sessions.find(k); it != impl_->sessions.end()) {
      p.connected = true;
      p.agreed = it->second.agreed;
      p.theirs = it->second.theirs;
    }
    if (auto it = impl_->refused.find(k); it != impl_->refused.end()) p.refused = it->second;
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::set<std::string>> Replicator::live_users() const {
  {
    std::lock_guard lock(impl_->core->m);
    if (impl_->core->members.empty()) return std::nullopt;
  }
  return impl_->core->presence.live_users(Clock::now());
}

bool Replicator::has_everything_from(const PublicKey& key, automerge::Document& doc) const {
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end() || !it->second.theirs) return false;
  return doc.get_missing_deps(it->second.theirs->heads).empty();
}

std::optional<p2p::CloseInfo> Replicator::last_close(const PublicKey& key) const {
  std::lock_guard lock(impl_->core->m);
  auto it = impl_->core->last_close.find(key);
  if (it == impl_->core->last_close.end()) return std::nullopt;
  return it->second;
}

p2p::Endpoint::Stats Replicator::endpoint_stats() const {
  return impl_->endpoint->stats();
}

}  // namespace vesk_ui::replicate
