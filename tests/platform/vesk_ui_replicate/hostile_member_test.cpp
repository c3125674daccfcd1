// A member that was added and then misbehaves, against a real running member over QUIC on
// loopback: its messages may not exhaust the other's memory, leave changes in its workspace that
// no newcomer can complete, merge another workspace into it, or write its member list. After each
// attempt an honest member still syncs and a newcomer still joins.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime (its header is not installed with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "automerge/encoding.hpp"
#include "automerge/storage.hpp"
#include "automerge/sync.hpp"
#include "common/temp_dir.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/replicate/commands.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::replicate {
namespace {

namespace fs = std::filesystem;
namespace am = automerge;
using namespace std::chrono_literals;
using am::ROOT;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The heap's live bytes, as the allocator counts them (AddressSanitizer's own when it runs, whose
// quarantine of freed blocks would make the resident size say more than the program holds).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The most the heap held above where it stood at the start, sampled every millisecond.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use()), thread_([this] { run(); }) {}
  ~HeapPeak() { stop(); }
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  void run() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), heap_in_use());
      std::this_thread::sleep_for(1ms);
    }
  }
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raw DEFLATE of `head`, `n` zero bytes and `tail`: about a thousandth of its size.
am::Bytes deflate_zeros(std::size_t n, std::span<const std::uint8_t> head = {},
                        std::span<const std::uint8_t> tail = {}) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> zeros(kMiB, 0), buf(1 << 16);
  am::Bytes out;
  auto feed = [&](std::span<const std::uint8_t> in, int flush) {
    z.next_in = const_cast<std::uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = std::min(zeros.size(), n - done);
    done += step;
    feed(std::span(zeros).first(step), Z_NO_FLUSH);
  }
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A well-formed change, compressed, whose message is `n` NUL characters: each one is sound on its
// own; only many of them together are too much.
am::Bytes compressed_change_with_long_message(std::size_t n) {
  am::Bytes head;
  am::enc::put_uleb(head, 0);  // deps
  am::enc::put_uleb(head, 16);
  head.insert(head.end(), 16, 7);  // the author
  am::enc::put_uleb(head, 1);      // seq
  am::enc::put_uleb(head, 1);      // start op
  am::enc::put_uleb(head, 0);      // time
  am::enc::put_uleb(head, n);      // the message's length, then its bytes
  am::Bytes tail;
  am::enc::put_uleb(tail, 0);  // other actors
  am::enc::put_uleb(tail, 0);  // columns
  std::vector<std::uint8_t> body(head.begin(), head.end());
  body.resize(head.size() + n, 0);
  body.insert(body.end(), tail.begin(), tail.end());
  am::Bytes type{am::storage::kChange};
  am::enc::put_uleb(type, body.size());
  const auto hash = am::enc::sha256(type, body);
  body = {};
  auto packed = deflate_zeros(n, head, tail);
  am::Bytes chunk{0x85, 0x6f, 0x4a, 0x83, hash[0], hash[1], hash[2], hash[3],
                  am::storage::kCompressedChange};
  am::enc::put_uleb(chunk, packed.size());
  chunk.insert(chunk.end(), packed.begin(), packed.end());
  return chunk;
}

// A compressed change chunk whose body inflates to `n` bytes. Its checksum could only be checked
// once it is inflated, which is what must not happen.
am::Bytes compressed_change_bomb(std::size_t n) {
  auto packed = deflate_zeros(n);
  am::Bytes chunk{0x85, 0x6f, 0x4a, 0x83, 0, 0, 0, 0, am::storage::kCompressedChange};
  am::enc::put_uleb(chunk, packed.size());
  chunk.insert(chunk.end(), packed.begin(), packed.end());
  return chunk;
}

// A document chunk with one compressed op column that inflates to `n` bytes.
am::Bytes document_bomb(std::size_t n) {
  auto packed = deflate_zeros(n);
  am::Bytes data;
  am::enc::put_uleb(data, 0);  // actors
  am::enc::put_uleb(data, 0);  // heads
  am::enc::put_uleb(data, 0);  // change columns
  am::enc::put_uleb(data, 1);  // op columns: the action column, compressed
  am::enc::put_uleb(data, 66 | 8);
  am::enc::put_uleb(data, packed.size());
  data.insert(data.end(), packed.begin(), packed.end());
  return am::storage::make_chunk(am::storage::kDocument, data);
}

am::Bytes sync_message(std::vector<am::Bytes> changes) {
  am::SyncMessage m;
  m.version = 1;
  m.changes = std::move(changes);
  m.have.push_back({});
  m.capabilities = std::vector<std::uint8_t>{am::kSyncCapabilityMessageV2};
  return am::encode_sync_message(m);
}

// The program's host in small: a store, the replicator, and its turns on a thread of their own
// (what its UI thread does between frames).
struct Host {
  chat::testing::TempDir dir{"replicate-hostile-"};
  HostIdentity id = *load_or_create_host_identity(dir.path());
  std::optional<state::State> state;
  std::unique_ptr<Replicator> rep;
  std::thread turns;
  std::atomic<bool> stopping{false};

  void open() {
    auto opened = persist::open_in(dir.path(), nullptr);
    ASSERT_TRUE(opened) << opened.error();
    state.emplace(std::move(*opened));
  }
  void start() {
    ReplicatorConfig c;
    c.data_dir = dir.path();
    c.identity = id;
    c.watch_interval = 50ms;
    c.backoff_first = 100ms;
    c.backoff_max = 400ms;
    // A newcomer gets the store's bytes, as the program sends them.
    c.saved_document = [d = dir.path()] { return persist::read_saved_store(d, kMaxFrame); };
    auto r = Replicator::start(std::move(c));
    ASSERT_TRUE(r) << r.error();
    rep = std::move(*r);
    resume();
  }
  void turn() {
    (void)apply_and_save(*rep, *state);
    (void)state->flush();
    rep->send_changes(state->document());
  }
  // Stops the turns so that the test thread may read the document.
  void pause() {
    stopping = true;
    if (turns.joinable()) turns.join();
  }
  void resume() {
    stopping = false;
    turns = std::thread([this] {
      while (!stopping) {
        turn();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stop() {
    pause();
    rep.reset();
  }
  // Stops and opens its store again, as a restart of the program would.
  void reopen() {
    stop();
    state.reset();
    open();
  }
  ~Host() { stop(); }
  void write(const std::string& key, const std::string& value) {
    ASSERT_TRUE(state->document().put(ROOT, key, value));
    state->document().commit();
    ASSERT_TRUE(state->flush());
  }
  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
};

// The misbehaving member: it opens a stream and writes what it was given, then waits.
class Scripted : public p2p::ConnectionHandler {
 public:
  Scripted(std::vector<std::uint8_t> bytes, std::atomic<bool>* closed)
      : bytes_(std::move(bytes)), closed_(closed) {}
  void on_ready(p2p::Connection& c) override {
    if (auto s = c.open_uni()) c.write(*s, std::move(bytes_));
  }
  void on_closed(p2p::Connection&, const p2p::CloseInfo&) override { *closed_ = true; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::atomic<bool>* closed_;
};

// A workspace of its own, seeded apart from the host's.
std::vector<am::Bytes> other_workspace_changes() {
  am::Document other;
  (void)other.put(ROOT, "workspace", "someone else's");
  other.commit();
  (void)other.put(ROOT, "author", "a stranger");
  other.commit();
  return other.get_changes();
}

// A well-formed change that builds on one nobody has.
am::Bytes orphan_change(am::Document& base) {
  am::Document d = base.fork();
  (void)d.put(ROOT, "missing-parent", "x");
  d.commit();
  (void)d.put(ROOT, "orphan", "never complete");
  d.commit();
  return d.get_changes(base.get_heads()).back();  // without the one before it
}

struct Row {
  const char* name;
  // The frames after the connection opens, given the host's document.
  std::function<std::vector<std::uint8_t>(am::Document&)> frames;
  bool cut_off;            // the host ends the connection
  bool unrelated = false;  // as a member keeping another workspace
  bool check_memory = false;
};

std::vector<std::uint8_t> hello(std::vector<am::ChangeHash> roots, std::string address = {}) {
  Hello h{std::move(roots), {}, std::move(address)};
  return encode_frame(FrameKind::Hello, encode_hello(h));
}

std::vector<std::uint8_t> then(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> sync_frame(std::vector<am::Bytes> changes) {
  return encode_frame(FrameKind::Sync, sync_message(std::move(changes)));
}

std::vector<Row> rows() {
  auto our_roots = [](am::Document& d) { return d.roots(); };
  auto stranger_roots = [] {
    am::Document d;
    (void)d.apply_changes(other_workspace_changes());
    return d.roots();
  };
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  return {
      {"a compressed change that inflates to 1 GiB",
       [](am::Document& d) {
         return then(hello(d.roots()), sync_frame({compressed_change_bomb(kGiB)}));
       },
       true, false, true},
      {"small compressed changes adding up to 1 GiB",
       [](am::Document& d) {
         std::vector<am::Bytes> parts;
         auto one = compressed_change_with_long_message(16 * kMiB);
         for (int i = 0; i < 64; ++i) parts.push_back(one);
         return then(hello(d.roots()), sync_frame(std::move(parts)));
       },
       true, false, true},
      {"a whole document that inflates to 1 GiB",
       [](am::Document& d) { return then(hello(d.roots()), sync_frame({document_bomb(kGiB)})); },
       true, false, true},
      {"another workspace after a hello naming no roots",
       [](am::Document&) { return then(hello({}), sync_frame(other_workspace_changes())); }, true,
       true},
      {"another workspace after a hello naming our roots",
       [=](am::Document& d) {
         return then(hello(our_roots(d)), sync_frame(other_workspace_changes()));
       },
       true, true},
      {"another workspace after a hello naming its own roots",
       [=](am::Document&) {
         return then(hello(stranger_roots()), sync_frame(other_workspace_changes()));
       },
       true, true},
      {"another workspace as a whole document",
       [](am::Document& d) {
         am::Document other;
         (void)other.apply_changes(other_workspace_changes());
         return then(hello(d.roots()), sync_frame({other.save()}));
       },
       true, true},
      {"a change whose dependency never comes",
       [](am::Document& d) { return then(hello(d.roots()), sync_frame({orphan_change(d)})); },
       false},
  };
}

class HostileMember : public ::testing::TestWithParam<Row> {};

// The misbehaving member's endpoint, dialled to `host` with `bytes` to send; `closed` is set when
// the connection ends.
std::unique_ptr<p2p::Endpoint> dial_as(const p2p::SecretKey& key, const Host& host,
                                       std::vector<std::uint8_t> bytes, std::atomic<bool>* closed) {
  p2p::EndpointConfig cfg;
  cfg.secret_key = key;
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep) return nullptr;
  (*ep)->dial(host.addr(), kSyncAlpn, std::make_unique<Scripted>(std::move(bytes), closed));
  return std::move(*ep);
}

// Joins `host`'s workspace into a new data directory as `chat --join` does; true when it worked.
bool fresh_join(Host& host) {
  chat::testing::TempDir dir{"replicate-joiner-"};
  auto joiner = load_or_create_host_identity(dir.path());
  if (!joiner) return false;
  const p2p::EndpointAddr joiner_addr{joiner->key.public_key(),
                                      {p2p::IpAddr{p2p::SocketAddr::loopback_v4(joiner->port)}}};
  if (!add_member(host.dir.path(), joiner_addr)) return false;
  auto opened = persist::open_in(dir.path(), nullptr);
  if (!opened) return false;
  state::State st(std::move(*opened));
  std::ostringstream out, err;
  CommandIo io{"chat", out, err};
  const int rc = join_workspace(dir.path(), host.addr(), st, io, 30s);
  (void)remove_member(host.dir.path(), joiner_addr.id);
  if (rc != 0) ADD_FAILURE() << err.str();
  return rc == 0 && st.document().get_missing_deps().empty() &&
         st.document().get(ROOT, "workspace").has_value();
}

TEST_P(HostileMember, IsCutOffOrContainedAndTheWorkspaceStaysWhole) {
  const Row& row = GetParam();
  Host host;
  host.open();
  host.write("workspace", "ours");

  // An honest member that shares the workspace.
  Host honest;
  honest.open();
  ASSERT_TRUE(honest.state->document().merge(host.state->document()));
  ASSERT_TRUE(honest.state->flush());
  ASSERT_TRUE(add_member(host.dir.path(), honest.addr()));
  ASSERT_TRUE(add_member(honest.dir.path(), host.addr()));

  auto key = p2p::SecretKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(add_member(host.dir.path(), p2p::EndpointAddr{key->public_key(), {}}));
  const std::string members_before = file_text(host.dir.path() / kMembersFile);
  const auto heads_before = host.state->document().get_heads();
  const auto frames = row.frames(host.state->document());

  host.start();
  honest.start();
  std::optional<HeapPeak> heap;
  if (row.check_memory) heap.emplace();
  std::atomic<bool> closed{false};
  const auto sent_at = std::chrono::steady_clock::now();
  auto ep = dial_as(*key, host, frames, &closed);
  ASSERT_TRUE(ep);
  const auto end = sent_at + (row.cut_off ? 60s : 2s);
  while (!closed && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  const auto took = std::chrono::steady_clock::now() - sent_at;
  EXPECT_EQ(closed.load(), row.cut_off);
  if (row.check_memory) {
    const std::size_t grew = heap->stop();
    EXPECT_LT(grew, 200 * kMiB) << "the heap grew by " << (grew >> 20) << " MiB";
    std::printf("[ %s ] cut off after %lld ms; the heap grew by at most %zu MiB\n", row.name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                grew >> 20);
  }
  ep.reset();  // a member that stays is gone now too: what it left behind goes with it

  host.pause();
  bool refused_as_unrelated = false;
  for (const auto& p : host.rep->peers())
    if (p.key == key->public_key())
      refused_as_unrelated = p.refused.find("shares no history") != std::string::npos;
  EXPECT_EQ(refused_as_unrelated, row.unrelated);
  EXPECT_EQ(host.state->document().get_heads(), heads_before);
  EXPECT_TRUE(host.state->document().get_missing_deps().empty());
  EXPECT_EQ(file_text(host.dir.path() / kMembersFile), members_before);
  host.resume();

  // An honest member still syncs both ways.
  host.pause();
  host.write("after", "still syncing");
  host.resume();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool synced = false;
  while (!synced && std::chrono::steady_clock::now() < deadline) {
    honest.pause();
    synced = honest.state->document().get(ROOT, "after").has_value();
    honest.resume();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(synced);
  honest.stop();

  // A newcomer joins the workspace in full.
  EXPECT_TRUE(fresh_join(host));

  // And the store, opened again, holds nothing of it.
  host.reopen();
  EXPECT_TRUE(host.state->document().get_missing_deps().empty());
  EXPECT_FALSE(host.state->document().get(ROOT, "orphan").has_value());
  EXPECT_FALSE(host.state->document().get(ROOT, "author").has_value());
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileMember, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// Relay entries a member gives of itself are taken only in the form this program writes them.
TEST(HostileMember, RelayEntriesThatAreNotRelayAddressesAreNeverStored) {
  Host host;
  host.open();
  host.write("workspace", "ours");
  auto key = p2p::SecretKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(add_member(host.dir.path(), p2p::EndpointAddr{key->public_key(), {}}));
  const std::string members_before = file_text(host.dir.path() / kMembersFile);
  host.start();
  const char* bad[] = {"../../etc/passwd",
                       "/dev/zero",
                       "file:///etc/passwd",
                       "turn:..:3478?relayed=192.0.2.1:50000",
                       "turn:a/b:3478?relayed=192.0.2.1:50000",
                       "turn:relay.example:3478?relayed=not-an-address",
                       "turn:relay.example:3478"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    p2p::EndpointAddr told{key->public_key(), {p2p::RelayAddr{url}}};
    std::atomic<bool> closed{false};
    auto ep = dial_as(*key, host, hello(host.state->document().roots(), told.to_json()), &closed);
    ASSERT_TRUE(ep);
    // The watcher records what members tell within its interval; give it several.
    std::this_thread::sleep_for(600ms);
    ep.reset();
    EXPECT_EQ(file_text(host.dir.path() / kMembersFile), members_before);
  }
  // The form the program writes is still taken.
  const p2p::TransportAddr good =
      p2p::RelayAddr{"turn:relay.example:3478?relayed=192.0.2.1:50000"};
  p2p::EndpointAddr told{key->public_key(), {good}};
  std::atomic<bool> closed{false};
  auto ep = dial_as(*key, host, hello(host.state->document().roots(), told.to_json()), &closed);
  ASSERT_TRUE(ep);
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool recorded = false;
  while (!recorded && std::chrono::steady_clock::now() < end) {
    auto members = load_members(host.dir.path());
    recorded = members && std::any_of(members->begin(), members->end(), [&](const Member& m) {
                 return m.addr.id == key->public_key() &&
                        std::find(m.addr.addrs.begin(), m.addr.addrs.end(), good) !=
                            m.addr.addrs.end();
               });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(recorded);
}

// A store written by an earlier version that kept a member's incomplete change: it opens, drops
// the change once (saying so), and shares the workspace with a newcomer.
TEST(HostileMember, AStoreHoldingAnIncompleteChangeOpensAndSharesNormally) {
  Host host;
  host.open();
  host.write("workspace", "ours");
  {
    am::Document& doc = host.state->document();
    ASSERT_TRUE(doc.apply_changes(std::vector<am::Bytes>{orphan_change(doc)}));
    ASSERT_FALSE(doc.get_missing_deps().empty());
    // As the earlier version wrote it: the whole document with the queued change after it.
    ASSERT_TRUE(host.state->flush_and_compact());
  }
  host.reopen();
  EXPECT_TRUE(host.state->document().get_missing_deps().empty());
  EXPECT_EQ(host.state->document().get(ROOT, "workspace").has_value(), true);
  host.start();
  EXPECT_TRUE(fresh_join(host));
  // Written without it: the next open has nothing to drop.
  host.reopen();
  EXPECT_TRUE(host.state->document().get_missing_deps().empty());
}

}  // namespace
}  // namespace vesk_ui::replicate
