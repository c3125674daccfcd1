// Taking a sync message in over several steps: with nothing else happening between the steps,
// document, sync state and every later message are what one receive gives; with local edits
// between the steps, those edits are not taken as shared with the peer and still reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"

namespace am = automerge;
using am::Document;
using am::ROOT;

namespace {

am::ActorId actor(int n) {
  return am::ActorId{am::Bytes(16, static_cast<std::uint8_t>(n))};
}

// Two replicas of one history, the first `extra` changes ahead.
struct Pair {
  Document a, b;
  am::SyncState sa, sb;
  explicit Pair(int extra) {
    a.set_actor(actor(1));
    b.set_actor(actor(2));
    (void)a.put(ROOT, "workspace", "w");
    a.commit();
    (void)b.merge(a);
    auto list = *a.put_object(ROOT, "messages", am::ObjType::List);
    a.commit();
    for (int i = 0; i < extra; ++i) {
      auto m = *a.insert_object(list, std::size_t(i), am::ObjType::Text);
      (void)a.splice_text(m, 0, 0, "message " + std::to_string(i));
      a.commit();
    }
  }
};

// Syncs until quiet; b takes every message in steps of `step` changes, calling `between` after
// each step that leaves some for later. Returns what b sent, in order.
template <class Between>
std::vector<am::Bytes> sync(Pair& p, std::size_t step, Between between) {
  std::vector<am::Bytes> from_b;
  for (int round = 0; round < 200; ++round) {
    bool any = false;
    if (auto m = am::generate_sync_message(p.a, p.sa)) {
      any = true;
      auto r = am::SyncReceive::prepare(*am::decode_sync_message(am::encode_sync_message(*m)));
      EXPECT_TRUE(r) << r.error();
      while (true) {
        auto done = r->step(p.b, p.sb, step);
        EXPECT_TRUE(done) << done.error();
        if (!done || *done) break;
        between(p.b);
      }
    }
    if (auto m = am::generate_sync_message(p.b, p.sb)) {
      any = true;
      from_b.push_back(am::encode_sync_message(*m));
      EXPECT_TRUE(am::receive_sync_message(p.a, p.sa, *m));
    }
    if (!any) break;
  }
  return from_b;
}

TEST(SyncReceive, InStepsEqualsOneReceive) {
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE("step " + std::to_string(step));
    Pair whole(120), stepped(120);
    auto sent_whole = sync(whole, SIZE_MAX, [](Document&) {});
    int calls = 0;
    auto sent_stepped = sync(stepped, step, [&](Document&) { ++calls; });
    EXPECT_EQ(sent_stepped, sent_whole) << "b's messages differ";
    EXPECT_EQ(stepped.sb.shared_heads, whole.sb.shared_heads);
    EXPECT_EQ(stepped.b.get_heads(), whole.a.get_heads());
    EXPECT_EQ(stepped.b.save(), whole.b.save());
    if (step < 120) {
      EXPECT_GT(calls, 0) << "the batch went in at once";
    }
  }
}

TEST(SyncReceive, EditsBetweenStepsAreNotTakenAsSharedAndReachThePeer) {
  Pair p(120);
  auto text = *p.b.put_object(ROOT, "draft", am::ObjType::Text);
  p.b.commit();
  int edits = 0;
  (void)sync(p, 10, [&](Document& b) {
    (void)b.splice_text(text, std::size_t(edits), 0, "x");
    b.commit();
    ++edits;
    // Mid-way, b's own change is a head a has never seen.
    for (auto& h : p.sb.shared_heads) EXPECT_NE(h, b.get_heads().front());
  });
  EXPECT_GT(edits, 5);
  EXPECT_EQ(p.a.get_heads(), p.b.get_heads());
  EXPECT_EQ(p.a.text(text).value_or(""), std::string(std::size_t(edits), 'x'));
}

// A sender whose time to build a message is up sends the rest when the peer answers: every
// change arrives, in more messages, each with at least the minimum.
TEST(SyncReceive, ChangesPastTheSendTimeGoInLaterMessages) {
  // b holds most of the history (else the whole document goes, as one message).
  Pair p(90);
  (void)p.b.merge(p.a);
  for (int i = 0; i < 40; ++i) {
    (void)p.a.put(ROOT, "k" + std::to_string(i), "v");
    p.a.commit();
  }
  am::SyncLimits hurried;
  hurried.max_send_time = std::chrono::microseconds(1);
  hurried.min_changes_in_time = 10;
  int with_changes = 0;
  for (int round = 0; round < 200; ++round) {
    bool any = false;
    if (auto m = am::generate_sync_message(p.a, p.sa, hurried)) {
      any = true;
      if (!m->changes.empty()) ++with_changes;
      ASSERT_TRUE(am::receive_sync_message(p.b, p.sb, *m));
    }
    if (auto m = am::generate_sync_message(p.b, p.sb)) {
      any = true;
      ASSERT_TRUE(am::receive_sync_message(p.a, p.sa, *m));
    }
    if (!any) break;
  }
  EXPECT_EQ(p.b.get_heads(), p.a.get_heads());
  EXPECT_GT(with_changes, 1);
  EXPECT_LE(with_changes, 4);  // 40 changes, at least 10 a message
}

// A member with a long history, out of time before it has found what a peer holding part of it
// lacks, sends nothing until the walk is done; the walk goes on in the next calls, from where it
// stopped, and the peer gets every change, sending none of them back.
TEST(SyncReceive, FindingWhatAPeerLacksGoesOnInTheNextCall) {
  struct Case {
    const char* name;
    int held;  // of the history, the changes b holds; -1: none at all
  };
  for (const Case& c : {Case{"b holds part", 2000}, Case{"b holds nothing", -1}}) {
    SCOPED_TRACE(c.name);
    // Past the length from which what a peer holds is found from its heads.
    constexpr int kHistory = 8800;
    Pair p(0);
    auto list = *p.a.put_object(ROOT, "numbers", am::ObjType::List);
    p.a.commit();
    Document b;
    for (int i = 0; i < kHistory; ++i) {
      if (i == c.held) b = p.a.fork();
      (void)p.a.insert(list, std::size_t(i), std::int64_t{i});
      p.a.commit();
    }
    if (c.held >= 0) {
      b.set_actor(actor(2));
      p.b = std::move(b);
    } else {
      p.b = Document();
      p.b.set_actor(actor(2));
    }
    am::SyncLimits hurried;
    hurried.max_send_time = std::chrono::microseconds(1);
    // (Changes go in hundreds a message, so that the test takes few rounds.)
    hurried.min_changes_in_time = 500;
    hurried.max_whole_ops = 1;  // changes, never the whole document
    int waited = 0, with_changes = 0, sent_back = 0;
    for (int round = 0; round < 400; ++round) {
      bool any = false;
      if (auto m = am::generate_sync_message(p.a, p.sa, hurried)) {
        any = true;
        if (!m->changes.empty()) ++with_changes;
        ASSERT_TRUE(am::receive_sync_message(p.b, p.sb, *m));
      } else if (p.sa.walk.under_way()) {
        any = true;
        ++waited;
      }
      if (auto m = am::generate_sync_message(p.b, p.sb)) {
        any = true;
        if (!m->changes.empty()) ++sent_back;  // b writes nothing of its own
        ASSERT_TRUE(am::receive_sync_message(p.a, p.sa, *m));
      }
      if (!any) break;
    }
    EXPECT_EQ(p.b.get_heads(), p.a.get_heads());
    EXPECT_EQ(sent_back, 0);
    EXPECT_GT(waited, 0);
    EXPECT_GT(with_changes, 1);
    EXPECT_FALSE(p.sa.walk.under_way());
  }
}

// The hashes a member was sent: in one table that grows as they come and gives up what is
// covered.
TEST(SyncState, SentHashesAreKeptAndGivenUp) {
  auto hash = [](int i) {
    am::ChangeHash h;
    for (std::size_t k = 0; k < h.bytes.size(); ++k) h.bytes[k] = std::uint8_t((i * 131 + k * 7) >> (k % 3));
    h.bytes[0] = std::uint8_t(i);
    h.bytes[1] = std::uint8_t(i >> 8);
    h.bytes[2] = std::uint8_t(i >> 16);
    return h;
  };
  for (int n : {0, 1, 15, 16, 17, 1000, 70000}) {
    SCOPED_TRACE(std::to_string(n) + " hashes");
    am::ChangeHashSet set;
    if (n > 100) set.reserve(std::size_t(n) / 2);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(set.insert(hash(i)));
    for (int i = 0; i < n; i += 7) EXPECT_FALSE(set.insert(hash(i)));  // once only
    EXPECT_EQ(set.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(set.count(hash(i)), 1u) << i;
    for (int i = n; i < n + 100; ++i) ASSERT_EQ(set.count(hash(i)), 0u) << i;
    set.erase_if([&](const am::ChangeHash& h) { return h.bytes[0] % 2 == 0; });
    std::size_t odd = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(set.count(hash(i)), std::size_t(i % 2)) << i;
      odd += std::size_t(i % 2);
    }
    EXPECT_EQ(set.size(), odd);
    am::ChangeHashSet other = std::move(set);
    EXPECT_EQ(other.size(), odd);
    EXPECT_TRUE(set.empty());
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.count(hash(1)), 0u);
  }
}

// A peer that sends a long chain newest first: every change waits for the one before it until
// the oldest comes. Releasing them keeps to the step's size, whatever the chain's length, and
// each step is cut short, not the chain.
TEST(SyncReceive, HeldChangesGoInNoMoreThanAStepAtATime) {
  for (int chain : {40, 4000}) {
    SCOPED_TRACE("chain of " + std::to_string(chain));
    Pair p(0);
    (void)p.b.merge(p.a);
    const auto base = p.a.get_heads();
    for (int i = 0; i < chain; ++i) {
      (void)p.a.put(ROOT, "k", std::int64_t(i));
      p.a.commit();
    }
    am::SyncMessage m;
    m.heads = p.a.get_heads();
    m.changes = p.a.get_changes(base);
    std::reverse(m.changes.begin(), m.changes.end());
    auto r = am::SyncReceive::prepare(m);
    ASSERT_TRUE(r) << r.error();
    constexpr std::size_t kStep = 4;
    std::size_t steps = 0, most = 0;
    for (bool done = false; !done; ++steps) {
      ASSERT_LT(steps, std::size_t(chain)) << "the chain does not go in";
      const std::size_t before = p.b.change_count();
      auto d = r->step(p.b, p.sb, kStep);
      ASSERT_TRUE(d) << d.error();
      done = *d;
      most = std::max(most, p.b.change_count() - before);
    }
    EXPECT_LE(most, kStep);
    EXPECT_EQ(p.b.get_heads(), p.a.get_heads());
    EXPECT_TRUE(p.sb.held.empty());
    // Each change is looked at once when it comes and once when it is released.
    EXPECT_LE(steps, 2 * std::size_t(chain) / kStep + 2);
  }
}

TEST(SyncReceive, AMalformedMessageIsRefusedBeforeAnyStep) {
  Pair p(10);
  auto m = am::generate_sync_message(p.a, p.sa);
  ASSERT_TRUE(m);
  auto reply = am::generate_sync_message(p.b, p.sb);
  ASSERT_TRUE(am::receive_sync_message(p.a, p.sa, *reply));
  auto with_changes = am::generate_sync_message(p.a, p.sa);
  ASSERT_TRUE(with_changes && !with_changes->changes.empty());
  with_changes->changes.back().back() ^= 0xFF;  // a checksum or body byte
  auto before = p.b.save();
  EXPECT_FALSE(am::SyncReceive::prepare(*with_changes));
  EXPECT_EQ(p.b.save(), before);
}

}  // namespace
