// The sync protocol against the reference: our replica and a reference replica (a node
// process, sync_peer.mjs) sync to convergence in both directions over a table of histories;
// where the protocol is deterministic both sides write the same messages byte for byte; and
// malformed messages are refused, leaving document and sync state as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"

namespace am = automerge;
namespace fs = std::filesystem;
using am::Document;
using am::ObjType;
using am::ROOT;

namespace {

std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}
am::Bytes from_hex(const std::string& s) {
  am::Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
std::string heads_of(Document& d) {
  std::string s;
  for (auto& h : d.get_heads()) s += (s.empty() ? "" : ",") + h.hex();
  return s;
}
am::ActorId actor(int n) {
  return am::ActorId{am::Bytes(16, static_cast<std::uint8_t>(n))};
}

// One side of a sync session.
class Peer {
 public:
  virtual ~Peer() = default;
  // The next message, nullopt when there is nothing to send.
  virtual std::optional<am::Bytes> generate() = 0;
  // Empty on success, the reason otherwise.
  virtual std::string receive(const am::Bytes& message) = 0;
  virtual std::string heads() = 0;
};

class CppPeer : public Peer {
 public:
  // `limits` bound what this side sends.
  explicit CppPeer(Document d, am::SyncLimits limits = {})
      : doc(std::move(d)), limits(limits) {}
  std::optional<am::Bytes> generate() override {
    auto m = am::generate_sync_message(doc, state, limits);
    if (!m) return std::nullopt;
    auto bytes = am::encode_sync_message(*m);
    EXPECT_LE(bytes.size(), std::max<std::size_t>(limits.max_message_bytes, 4096));
    return bytes;
  }
  std::string receive(const am::Bytes& message) override {
    auto m = am::decode_sync_message(message);
    if (!m) return m.error();
    auto r = am::receive_sync_message(doc, state, *m);
    return r ? "" : r.error();
  }
  std::string heads() override { return heads_of(doc); }

  Document doc;
  am::SyncState state;
  am::SyncLimits limits;
};

// The reference replica, a node process answering one line per command.
class NodePeer : public Peer {
 public:
  NodePeer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      if (::chdir(AM_INTEROP_DIR) != 0) ::_exit(127);
      ::execl(AM_NODE, "node", "sync_peer.mjs", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~NodePeer() override {
    std::fclose(to_);
    std::fclose(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string reply;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) reply += static_cast<char>(c);
    return reply;
  }
  std::optional<am::Bytes> generate() override {
    auto r = ask("gen");
    EXPECT_NE(r.rfind("err", 0), 0u) << r;
    if (r == "none") return std::nullopt;
    return from_hex(r);
  }
  std::string receive(const am::Bytes& message) override {
    auto r = ask("recv " + to_hex(message));
    return r == "ok" ? "" : r;
  }
  std::string heads() override { return ask("heads"); }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

// Runs the protocol until neither side has anything to send; false if it does not settle.
// `transcript` receives every message, as "a>b HEX" / "b>a HEX" lines.
bool sync(Peer& a, Peer& b, int max_rounds = 200, std::string* transcript = nullptr) {
  auto pass = [&](Peer& from, Peer& to, const char* tag) {
    auto m = from.generate();
    if (!m) return false;
    if (transcript) *transcript += tag + to_hex(*m) + "\n";
    EXPECT_EQ(to.receive(*m), "");
    return true;
  };
  for (int round = 0; round < max_rounds; ++round) {
    bool sent = pass(a, b, "a>b ");
    if (!pass(b, a, "b>a ") && !sent) return true;
  }
  return false;
}

// ---- histories: two replicas that share some history and then edit apart ----

struct History {
  const char* name;
  std::function<void(Document&, Document&)> build;
};

void PrintTo(const History& h, std::ostream* os) {
  *os << h.name;
}

void edit_keys(Document& d, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    (void)d.put(ROOT, prefix + std::to_string(i), std::int64_t{i});
    d.commit(std::nullopt, 0);
  }
}
am::ObjId text_of(Document& d) {
  return am::as_object(*d.get(ROOT, "text"))->id;
}
// Both replicas start from the same `base` (a fork keeps the history, with its own actor).
void share(Document& a, Document& b, const std::function<void(Document&)>& base) {
  base(a);
  b = Document::load(a.save()).value();
  b.set_actor(actor(2));
}

const History kHistories[] = {
    {"empty", [](Document&, Document&) {}},
    {"only_ours", [](Document& a, Document&) { edit_keys(a, "a", 20); }},
    {"only_theirs", [](Document&, Document& b) { edit_keys(b, "b", 20); }},
    {"disjoint_edits",
     [](Document& a, Document& b) {
       share(a, b, [](Document& d) { edit_keys(d, "base", 5); });
       edit_keys(a, "a", 7);
       edit_keys(b, "b", 9);
     }},
    {"concurrent_text",
     [](Document& a, Document& b) {
       share(a, b, [](Document& d) {
         auto t = *d.put_object(ROOT, "text", ObjType::Text);
         (void)d.splice_text(t, 0, 0, "hello world");
         d.commit(std::nullopt, 0);
       });
       for (int i = 0; i < 5; ++i) {
         (void)a.splice_text(text_of(a), 5, 1, "_a" + std::to_string(i));
         a.commit(std::nullopt, 0);
         (void)b.splice_text(text_of(b), 0, 2, "B" + std::to_string(i));
         b.commit(std::nullopt, 0);
       }
     }},
    {"large_history",
     [](Document& a, Document& b) {
       share(a, b, [](Document& d) { edit_keys(d, "base", 1500); });
       edit_keys(a, "a", 600);
       edit_keys(b, "b", 400);
     }},
};

class SyncInterop : public ::testing::TestWithParam<History> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(AM_NODE)) << "node is needed for the interop tests";
    GetParam().build(a_, b_);
  }
  // Our replica with `a_`, the reference with `b_`.
  std::unique_ptr<NodePeer> reference() {
    auto p = std::make_unique<NodePeer>();
    if (b_.change_count() > 0)
      EXPECT_EQ(p->ask("load " + to_hex(b_.save())), "ok");
    else
      EXPECT_EQ(p->ask("init " + actor(2).hex()), "ok");
    return p;
  }
  Document copy(Document& d) { return d.change_count() ? Document::load(d.save()).value() : Document(actor(3)); }

  Document a_{actor(1)}, b_{actor(2)};
};

TEST_P(SyncInterop, OursAndTheReferenceConvergeWhoeverStarts) {
  for (bool we_start : {true, false}) {
    SCOPED_TRACE(we_start ? "we start" : "the reference starts");
    CppPeer ours(copy(a_));
    auto theirs = reference();
    ASSERT_TRUE(we_start ? sync(ours, *theirs) : sync(*theirs, ours));
    EXPECT_EQ(ours.heads(), theirs->heads());
    for (Document* d : {&a_, &b_})
      for (auto& h : d->get_heads()) EXPECT_TRUE(ours.doc.has_change(h));
    // Nothing further once in sync.
    EXPECT_FALSE(ours.generate());
    EXPECT_FALSE(theirs->generate());
  }
}

TEST_P(SyncInterop, SmallMessagesStillConvergeWithTheReference) {
  // Messages of at most 4 KiB: the history goes over in many messages.
  am::SyncLimits small;
  small.max_message_bytes = 4096;
  CppPeer ours(copy(a_), small);
  auto theirs = reference();
  ASSERT_TRUE(sync(ours, *theirs, 2000));
  EXPECT_EQ(ours.heads(), theirs->heads());
}

TEST_P(SyncInterop, TwoReplicasHereConverge) {
  CppPeer x(copy(a_)), y(copy(b_));
  const am::Bytes x_saved = x.doc.save(), y_saved = y.doc.save();
  ASSERT_TRUE(sync(x, y));
  EXPECT_EQ(x.heads(), y.heads());
  // What each received reaches an incremental store: the old save plus the increment.
  for (auto [peer, saved] : {std::pair{&x, x_saved}, std::pair{&y, y_saved}}) {
    am::Bytes stored = saved;
    auto increment = peer->doc.save_incremental();
    stored.insert(stored.end(), increment.begin(), increment.end());
    auto reloaded = Document::load(stored);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(heads_of(*reloaded), peer->heads());
  }
  // The persisted state keeps the shared heads: a reconnection sends no changes (a replica
  // without history is sent the whole document, however empty).
  if (x.doc.change_count() == 0) return;
  auto saved = am::decode_sync_state(am::encode_sync_state(x.state)).value();
  EXPECT_EQ(saved.shared_heads, x.doc.get_heads());
  am::SyncState fresh = am::decode_sync_state(am::encode_sync_state(y.state)).value();
  x.state = std::move(saved);
  y.state = std::move(fresh);
  auto m = am::generate_sync_message(x.doc, x.state);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->changes.empty());
  ASSERT_TRUE(am::receive_sync_message(y.doc, y.state, *m));
  auto n = am::generate_sync_message(y.doc, y.state);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->changes.empty());
}

TEST_P(SyncInterop, MessagesMatchTheReferenceByteForByte) {
  auto dir = fs::temp_directory_path() / ("am_sync_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, Document& d) {
    auto bytes = d.change_count() ? d.save() : am::Bytes{};
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
  write("a.automerge", a_);
  write("b.automerge", b_);
  std::string cmd = "cd '" AM_INTEROP_DIR "' && '" AM_NODE "' sync_peer.mjs pair '" +
                    (dir / "a.automerge").string() + "' '" + (dir / "b.automerge").string() + "'";
  std::string expected;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  for (int c; (c = std::fgetc(p)) != EOF;) expected += static_cast<char>(c);
  ASSERT_EQ(::pclose(p), 0);
  fs::remove_all(dir);

  CppPeer a(copy(a_)), b(copy(b_));
  std::string ours;
  ASSERT_TRUE(sync(a, b, 1000, &ours));
  EXPECT_EQ(ours, expected);
}


// A replica that lost its data (an empty document, perhaps still holding the sync state it
// persisted) is sent everything again, whoever starts, by us or by the reference.
TEST(SyncReset, AReplicaThatLostItsDataGetsEverythingAgain) {
  Document base(actor(1));
  edit_keys(base, "k", 12);
  for (bool we_lose : {true, false})
    for (bool we_start : {true, false}) {
      SCOPED_TRACE(std::string(we_lose ? "we lose" : "the reference loses") +
                   (we_start ? ", we start" : ", the reference starts"));
      CppPeer ours(Document::load(base.save()).value());
      NodePeer theirs;
      ASSERT_EQ(theirs.ask("init " + actor(2).hex()), "ok");
      ASSERT_TRUE(sync(ours, theirs));
      auto our_state = am::encode_sync_state(ours.state);
      auto their_state = theirs.ask("state");
      // Both keep their persisted state; one side's document is gone.
      if (we_lose) {
        ours.doc = Document(actor(3));
      } else {
        ASSERT_EQ(theirs.ask("init " + actor(4).hex()), "ok");
      }
      ours.state = am::decode_sync_state(our_state).value();
      ASSERT_EQ(theirs.ask("setstate " + their_state), "ok");
      ASSERT_TRUE(we_start ? sync(ours, theirs) : sync(theirs, ours));
      EXPECT_EQ(ours.heads(), heads_of(base));
      EXPECT_EQ(theirs.heads(), heads_of(base));
    }
}

// ---- malformed messages ----

// A message that offers a peer without history our changes one by one (as to an old peer,
// which gets a list of change chunks), and the same offer made whole (a saved document).
struct Offer {
  Document doc{actor(1)};
  am::Bytes changes, whole;
  Offer() {
    edit_keys(doc, "k", 3);
    Document empty(actor(4));
    am::SyncState ours, old_peer, new_peer;
    auto hello = am::generate_sync_message(empty, old_peer).value();
    auto plain = hello;
    plain.capabilities.reset();
    EXPECT_TRUE(am::receive_sync_message(doc, old_peer, plain));
    changes = am::encode_sync_message(am::generate_sync_message(doc, old_peer).value());
    EXPECT_TRUE(am::receive_sync_message(doc, new_peer, hello));
    whole = am::encode_sync_message(am::generate_sync_message(doc, new_peer).value());
  }
};

struct Malformed {
  const char* name;
  std::function<am::Bytes(const Offer&)> make;
  bool reference_refuses;  // the reference lets a few through (a bad checksum, odd filters)
};

am::Bytes patched(am::Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}
am::Bytes cut(am::Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
// Where the first have's Bloom filter starts in `m` (one head, no need, one have, no last sync).
constexpr std::size_t kBloomAt = 1 + 1 + 32 + 1 + 1 + 1 + 1;

const Malformed kMalformed[] = {
    {"empty", [](const Offer&) { return am::Bytes{}; }, true},
    {"wrong_type", [](const Offer& o) { return patched(o.changes, 0, 0x41); }, true},
    {"cut_in_heads", [](const Offer& o) { return cut(o.changes, 20); }, true},
    {"cut_in_bloom", [](const Offer& o) { return cut(o.changes, kBloomAt + 3); }, true},
    {"cut_in_change", [](const Offer& o) { return cut(o.changes, o.changes.size() - 20); }, true},
    {"hash_count_huge",
     [](const Offer& o) {
       am::Bytes b{0x42, 0xff, 0xff, 0xff, 0xff, 0x0f};
       b.insert(b.end(), o.changes.begin() + 2, o.changes.end());
       return b;
     },
     true},
    {"bloom_without_bits",
     [](const Offer& o) {
       auto b = o.changes;
       b[kBloomAt - 1] = 3;  // entries 1, 0 bits each, 7 probes
       b[kBloomAt] = 1;
       b[kBloomAt + 1] = 0;
       b[kBloomAt + 2] = 7;
       b.erase(b.begin() + kBloomAt + 3, b.begin() + kBloomAt + 3 + o.changes[kBloomAt - 1] - 3);
       return b;
     },
     false},
    {"bloom_too_many_probes",
     [](const Offer& o) { return patched(o.changes, kBloomAt + 2, 0x7f); }, false},
    {"change_checksum",
     [](const Offer& o) { return patched(o.changes, o.changes.size() - 40, 0x5a); }, false},
    {"change_not_a_chunk",
     [](const Offer& o) {
       auto b = o.changes;
       std::size_t first = kBloomAt + o.changes[kBloomAt - 1] + 2;  // past the count and length
       for (int i = 0; i < 4; ++i) b.at(first + i) = 'x';
       return b;
     },
     true},
    {"document_corrupt",
     [](const Offer& o) { return patched(o.whole, o.whole.size() - 30, 0xee); }, true},
};

TEST(SyncMalformed, RefusedHereAndByTheReferenceLeavingDocumentAndStateAlone) {
  Offer offer;
  // The offers themselves are sound.
  for (auto* good : {&offer.changes, &offer.whole}) {
    Document d(actor(5));
    am::SyncState s;
    auto m = am::decode_sync_message(*good);
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(am::receive_sync_message(d, s, *m));
    EXPECT_EQ(heads_of(d), heads_of(offer.doc));
  }
  NodePeer reference;
  for (auto& c : kMalformed) {
    SCOPED_TRACE(c.name);
    auto bytes = c.make(offer);
    Document d(actor(5));
    ASSERT_TRUE(d.put(ROOT, "mine", "x"));
    d.commit();
    am::SyncState s;
    auto hello = am::generate_sync_message(d, s).value();
    (void)hello;
    const auto heads = heads_of(d);
    const auto state = am::encode_sync_state(s);
    auto m = am::decode_sync_message(bytes);
    if (m) {
      EXPECT_FALSE(am::receive_sync_message(d, s, *m)) << "accepted";
    }
    EXPECT_EQ(heads_of(d), heads);
    EXPECT_EQ(d.change_count(), 1u);
    EXPECT_EQ(am::encode_sync_state(s), state);
    EXPECT_TRUE(s.in_flight);
    EXPECT_FALSE(s.their_heads);
    if (c.reference_refuses) {
      EXPECT_EQ(reference.ask("init " + actor(6).hex()), "ok");
      EXPECT_EQ(reference.receive(bytes).rfind("err", 0), 0u);
    }
  }
}

TEST(SyncMalformed, LimitsRefuseOversizedMessages) {
  Offer offer;
  auto limits = [](auto set) {
    am::SyncLimits l;
    set(l);
    return l;
  };
  struct Case {
    const char* name;
    am::SyncLimits limits;
  } cases[] = {
      {"bytes", limits([&](auto& l) { l.max_message_bytes = offer.changes.size() - 1; })},
      {"changes", limits([](auto& l) { l.max_changes = 2; })},
      {"hashes", limits([](auto& l) { l.max_hashes = 0; })},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(am::decode_sync_message(offer.changes, c.limits)) << c.name;
    EXPECT_TRUE(am::decode_sync_message(offer.changes)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, SyncInterop, ::testing::ValuesIn(kHistories),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
