// A member that was added and then misbehaves, against a real running member over QUIC on
// loopback: its messages may not exhaust the other's memory, leave changes in its workspace that
// no newcomer can complete, merge another workspace into it, or write its member list. After each
// attempt an honest member still syncs and a newcomer still joins.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "automerge/encoding.hpp"
#include "automerge/storage.hpp"
#include "automerge/sync.hpp"
#include "common/heap_peak.hpp"
#include "common/killed_child.hpp"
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

using chat::testing::heap_in_use;
using chat::testing::HeapPeak;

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

// The key of a member the host lists: the one that misbehaves.
std::expected<p2p::SecretKey, std::string> listed_member(const Host& host) {
  auto key = p2p::SecretKey::generate();
  if (key && !add_member(host.dir.path(), p2p::EndpointAddr{key->public_key(), {}}))
    return std::unexpected("the member could not be listed");
  return key;
}

// An honest member that shares the host's workspace, each listing the other.
void share_with_honest(Host& host, Host& honest) {
  honest.open();
  ASSERT_TRUE(honest.state->document().merge(host.state->document()));
  ASSERT_TRUE(honest.state->flush());
  ASSERT_TRUE(add_member(host.dir.path(), honest.addr()));
  ASSERT_TRUE(add_member(honest.dir.path(), host.addr()));
}

TEST_P(HostileMember, IsCutOffOrContainedAndTheWorkspaceStaysWhole) {
  const Row& row = GetParam();
  Host host;
  host.open();
  host.write("workspace", "ours");

  // An honest member that shares the workspace.
  Host honest;
  ASSERT_NO_FATAL_FAILURE(share_with_honest(host, honest));

  auto key = listed_member(host);
  ASSERT_TRUE(key) << key.error();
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
  auto key = listed_member(host);
  ASSERT_TRUE(key) << key.error();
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

// ---- what one member has in flight ----

// Changes that each insert `n` nulls into one list: about a hundred bytes each on the wire (the
// columns repeat themselves), many MiB once decoded. The first makes the list.
std::vector<am::Bytes> dense_changes(am::Document& base, int count, std::size_t n) {
  am::Document d = base.fork();
  auto list = *d.put_object(ROOT, "dense", am::ObjType::List);
  d.commit();
  for (int c = 0; c < count; ++c) {
    for (std::size_t i = 0; i < n; ++i)
      (void)d.insert(list, std::size_t(c) * n + i, am::ScalarValue{am::Null{}});
    d.commit();
  }
  return d.get_changes(base.get_heads());
}

// A hello, then one sync frame per change.
std::vector<std::uint8_t> dense_stream(am::Document& base, int count) {
  auto frames = hello(base.roots());
  for (auto& c : dense_changes(base, count, 60000)) frames = then(std::move(frames), sync_frame({c}));
  return frames;
}

constexpr int kDenseMessages = 12;
// What a member may have in flight, plus one message decoding and what the connection buffers.
constexpr std::size_t kInFlightBound = kMaxFrame + 16 * kMiB + 8 * kMiB;

// A member streams op-dense changes, faster than they can be taken in. Its messages are decoded
// only as room is made for them: with the UI thread busy (not taking anything in), the heap stays
// within the member's budget; while it takes them in, what is in flight does too, every change
// arrives, the member is never cut off, and an honest member still syncs meanwhile (and takes
// the changes in from this one, within its own budget).
TEST(MemberBudget, ADenseStreamStaysWithinTheBudgetAndAnHonestMemberStillSyncs) {
  Host host;
  host.open();
  host.write("workspace", "ours");
  Host honest;
  ASSERT_NO_FATAL_FAILURE(share_with_honest(host, honest));
  auto key = listed_member(host);
  ASSERT_TRUE(key) << key.error();
  auto stream = dense_stream(host.state->document(), kDenseMessages);
  std::printf("[ dense stream ] %d messages, %zu bytes\n", kDenseMessages, stream.size());

  host.start();
  honest.start();
  host.pause();  // busy: nothing is taken in
  std::optional<HeapPeak> heap;
  heap.emplace();
  std::atomic<bool> closed{false};
  auto ep = dial_as(*key, host, std::move(stream), &closed);
  ASSERT_TRUE(ep);
  std::this_thread::sleep_for(3s);  // the stream is read and decoded as far as it may be
  const std::size_t busy = heap->stop();
  std::printf("[ UI thread busy ] the heap grew by at most %zu MiB (budget %zu MiB)\n", busy >> 20,
              kMaxFrame >> 20);
  EXPECT_LT(busy, kInFlightBound) << "the heap grew by " << (busy >> 20) << " MiB";

  // Taken in, turn by turn. The documents only grow, so the heap's peak beside where it ends,
  // once everything is in both documents and nothing is in flight, is no more than what was
  // in flight at that peak (both members': the honest one takes the changes in from this one).
  const std::size_t start = heap_in_use();
  heap.emplace();
  host.write("after", "still syncing");
  auto all_in = [](am::Document& doc) {
    auto list = doc.get(ROOT, "dense");
    return list && doc.length(std::get<am::ObjectRef>(*list).id) ==
                       std::size_t(kDenseMessages) * 60000;
  };
  bool host_in = false, honest_in = false, honest_synced = false;
  const auto end = std::chrono::steady_clock::now() + 180s;
  while (!(host_in && honest_in) && std::chrono::steady_clock::now() < end) {
    host.turn();
    host_in = all_in(host.state->document());
    honest.pause();
    honest_synced = honest_synced || honest.state->document().get(ROOT, "after").has_value();
    honest_in = all_in(honest.state->document());
    honest.resume();
    std::this_thread::sleep_for(2ms);
  }
  const std::size_t peak = heap->stop();
  const std::size_t final = heap_in_use() - std::min(heap_in_use(), start);
  const std::size_t over = peak > final ? peak - final : 0;
  std::printf("[ UI thread taking changes in ] the heap's peak was %zu MiB over where it ended "
              "with everything in\n", over >> 20);
  EXPECT_TRUE(host_in);
  EXPECT_TRUE(honest_in);
  EXPECT_TRUE(honest_synced);
  EXPECT_LT(over, 2 * kInFlightBound) << (over >> 20) << " MiB";
  EXPECT_FALSE(closed.load());
}

// A member whose connection closes while its frames wait: they are dropped without being decoded,
// and nothing of them goes in.
TEST(MemberBudget, AClosedLinksQueuedFramesAreDroppedUndecoded) {
  Host host;
  host.open();
  host.write("workspace", "ours");
  auto key = listed_member(host);
  ASSERT_TRUE(key) << key.error();
  auto stream = dense_stream(host.state->document(), kDenseMessages);
  const auto heads_before = host.state->document().get_heads();
  host.start();
  host.pause();
  std::atomic<bool> closed{false};
  auto ep = dial_as(*key, host, std::move(stream), &closed);
  ASSERT_TRUE(ep);
  // Until the member's room is taken: the rest of its frames wait.
  const std::size_t start = heap_in_use();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (heap_in_use() < start + kMaxFrame / 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ep.reset();
  while (!host.rep->last_close(key->public_key()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(host.rep->last_close(key->public_key()));
  const std::size_t at_close = heap_in_use();
  HeapPeak after;
  std::this_thread::sleep_for(1s);  // the worker would decode what waited, if it still did
  host.resume();
  std::this_thread::sleep_for(500ms);
  const std::size_t grew = after.stop();
  EXPECT_LT(at_close - std::min(at_close, start), kInFlightBound);
  // One message may have been under way when it closed.
  EXPECT_LT(grew, 20 * kMiB) << (grew >> 20) << " MiB decoded after the close";
  host.pause();
  EXPECT_EQ(host.state->document().get_heads(), heads_before);
}

// A store whose first chunk is damaged, with the previous store older than what it lost, and
// the user's own later changes (which build on what was lost) only in the hand-over area of a
// program that was killed: it opens with them kept, they stay through another open, and they
// reach a member once that member has given back what they build on.
TEST(MemberBudget, TheUsersOwnChangesWaitingForLostHistoryAreKeptAndReachAMember) {
  Host host;
  host.open();
  host.write("workspace", "ours");
  // What the previous store holds: only the start.
  const am::Bytes previous = host.state->document().save();
  host.write("lost", "only in the damaged chunk");
  ASSERT_TRUE(host.state->flush_and_compact());
  // A member holds everything so far.
  Host member;
  member.open();
  ASSERT_TRUE(member.state->document().merge(host.state->document()));
  ASSERT_TRUE(member.state->flush());
  ASSERT_TRUE(add_member(host.dir.path(), member.addr()));
  ASSERT_TRUE(add_member(member.dir.path(), host.addr()));
  host.state.reset();

  // The user's later changes, then the program is killed before its syncer writes them.
  chat::testing::KilledChild child([&](int report) {
    auto opened = persist::open_in(host.dir.path(), nullptr);
    if (!opened || opened->store->stage_path().empty()) ::_exit(3);
    state::State s(std::move(*opened));
    s.store_mut()->hold_syncer_for_testing(true);
    for (int i = 0; i < 3; ++i) {
      if (!s.document().put(ROOT, "own" + std::to_string(i), std::int64_t{i})) ::_exit(4);
      if (!s.flush()) ::_exit(5);
    }
    chat::testing::report(report, 1);
    while (true) std::this_thread::sleep_for(1s);
  });
  ASSERT_TRUE(child.started());
  int done = 0;
  ASSERT_TRUE(child.read(done));
  child.kill();

  const fs::path store = host.dir.path() / persist::kStoreFileName;
  auto bytes = *persist::read_local_file(store, kMaxFrame);
  ASSERT_TRUE(bytes);
  (*bytes)[12] ^= 0x40;  // inside the document chunk the compaction wrote
  {
    std::ofstream(store, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    std::ofstream(host.dir.path() / persist::kPreviousFileName, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(previous.data()), std::streamsize(previous.size()));
  }
  auto expect_waiting = [&](const char* when) {
    SCOPED_TRACE(when);
    auto& doc = host.state->document();
    EXPECT_FALSE(doc.get(ROOT, "lost").has_value());
    EXPECT_EQ(doc.queued_count(), 3u);
    EXPECT_FALSE(doc.get_missing_deps().empty());
  };
  ::testing::internal::CaptureStderr();
  host.open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kept 3 of this user's own change(s)"), std::string::npos) << err;
  expect_waiting("restored");
  host.reopen();
  expect_waiting("opened again");

  host.start();
  member.start();
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    member.pause();
    arrived = member.state->document().get(ROOT, "own2").has_value();
    member.resume();
  }
  EXPECT_TRUE(arrived);
  host.pause();
  EXPECT_TRUE(host.state->document().get(ROOT, "lost").has_value());
  EXPECT_TRUE(host.state->document().get(ROOT, "own0").has_value());
  EXPECT_EQ(host.state->document().queued_count(), 0u);
}

}  // namespace
}  // namespace vesk_ui::replicate
