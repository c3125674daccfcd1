// Attachment contents between members through the real replicator over QUIC on loopback: each
// member has its own data directory, document and blob store; the test thread plays every UI
// thread. In every case the document keeps syncing while contents travel (or are refused).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/temp_dir.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "test_member.hpp"

namespace vesk_ui::replicate {
namespace {

namespace fs = std::filesystem;
namespace bs = norra::blobstore;
using namespace std::chrono_literals;
using automerge::ROOT;

constexpr std::uint64_t kMiB = 1u << 20;

bs::Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bs::Bytes out(n);
  for (auto& b : out) b = std::uint8_t(gen());
  return out;
}

struct Member : testing::TestMember {
  std::shared_ptr<bs::FsBlobStore> store;
  TestServing serving = TestServing::Honest;
  std::vector<SharedBlob> shared;

  explicit Member(std::uint64_t max_blob = 32 * kMiB)
      : TestMember("blob-transfer-test-"),
        store(std::make_shared<bs::FsBlobStore>(dir.path() / "blobs", max_blob, 256 * kMiB, 8192,
                                                16384)) {}

  void start() {
    ReplicatorConfig c = config();
    c.blob_store = store;
    c.test_blob_serving = serving;
    start_with(std::move(c));
    rep->set_shared_blobs(shared);
  }
  bool holds(const std::string& blob) { return store->state(blob) == bs::BlobState::Ready; }
  // Files left in the store's temporary folder (a transfer that did not finish leaves none).
  std::size_t temporary_files() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(store->root() / "tmp", ec); !ec && it != fs::end(it);
         ++it)
      ++n;
    return n;
  }
  // This member ended its connection to `other` for what it sent.
  bool refused(const Member& other) const {
    auto c = rep->last_close(other.id.key.public_key());
    return c && c->reason == p2p::CloseInfo::Reason::Local && c->detail == "protocol error";
  }
};

template <class Pred>
bool pump_until(std::initializer_list<Member*> members, Pred done,
                std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto* m : members) m->pump();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void pump_for(std::initializer_list<Member*> members, std::chrono::milliseconds time) {
  pump_until(members, [] { return false; }, time);
}

void share(Member& from, Member& to) {
  ASSERT_TRUE(to.doc.merge(from.doc));
  from.add(to);
  to.add(from);
}

// The document goes on syncing: a change written now reaches the other member.
void expect_document_syncs(Member& from, Member& to, std::initializer_list<Member*> all,
                           const std::string& tag) {
  from.write("sync-check", tag);
  EXPECT_TRUE(pump_until(all, [&] { return to.read("sync-check") == tag; }))
      << "the document did not sync beside the content";
}

TEST(BlobTransfer, APictureReachesAnotherMemberAndAThirdGetsItFromTheSecond) {
  const auto pic = random_bytes(3 * kMiB + 123, 1);
  Member a, b, c;
  const std::string id = *a.store->put(pic);
  for (auto* m : {&a, &b, &c}) m->shared = {{id, 0}};
  a.write("workspace", "ws");
  share(a, b);
  ASSERT_TRUE(c.doc.merge(a.doc));
  b.add(c);
  c.add(b);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return b.holds(id); }));
  EXPECT_EQ(b.store->get(id), pic);
  expect_document_syncs(a, b, {&a, &b}, "ab");

  // A stops; C (a member of B only) gets it from B.
  a.stop();
  c.start();
  ASSERT_TRUE(pump_until({&b, &c}, [&] { return c.holds(id); }));
  EXPECT_EQ(c.store->get(id), pic);
  expect_document_syncs(b, c, {&b, &c}, "bc");
  EXPECT_EQ(b.temporary_files() + c.temporary_files(), 0u);
}

// A member that sends wrong content, more than the attachment holds, or that is asked for a
// content no attachment of its workspace refers to: nothing is stored, and the document syncs.
TEST(BlobTransfer, WhatIsNotTheContentAskedForIsNeverKept) {
  struct Row {
    const char* name;
    TestServing serving;
    bool referenced_by_sender;  // the sender's workspace refers to the content
    bool size_told;             // the attachment says how large it is (a file)
    bool disconnects;
  };
  const Row rows[] = {
      {"wrong bytes", TestServing::WrongBytes, true, false, true},
      {"more bytes than the attachment", TestServing::ExtraBytes, true, true, true},
      {"more bytes than the content, size not told", TestServing::ExtraBytes, true, false, true},
      {"a content the sender's workspace does not refer to", TestServing::Honest, false, false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pic = random_bytes(1 * kMiB + 7, 2);
    Member a, b;
    a.serving = row.serving;
    const std::string id = *a.store->put(pic);
    if (row.referenced_by_sender) a.shared = {{id, 0}};
    b.shared = {{id, row.size_told ? pic.size() : 0}};
    a.write("workspace", "ws");
    share(a, b);
    a.start();
    b.start();
    if (row.disconnects)
      EXPECT_TRUE(pump_until({&a, &b}, [&] { return b.refused(a); }));
    else
      pump_for({&a, &b}, 1500ms);
    // Connected again, the member is not asked for it again.
    expect_document_syncs(a, b, {&a, &b}, row.name);
    pump_for({&a, &b}, 500ms);
    EXPECT_FALSE(b.holds(id));
    EXPECT_FALSE(b.store->get(id));
    EXPECT_EQ(b.temporary_files(), 0u);
    EXPECT_EQ(b.store->state(id), bs::BlobState::Unavailable);
  }
}

// A member that goes away halfway: the next member that holds the content is asked, and what
// arrived of the first is not kept anywhere.
TEST(BlobTransfer, ATransferCutHalfwayResumesFromAnotherMember) {
  const auto pic = random_bytes(8 * kMiB, 3);
  Member a, b, c;
  a.serving = TestServing::StallHalfway;
  const std::string id = *a.store->put(pic);
  ASSERT_TRUE(c.store->put(pic));
  for (auto* m : {&a, &b, &c}) m->shared = {{id, 0}};
  a.write("workspace", "ws");
  share(a, b);
  ASSERT_TRUE(c.doc.merge(a.doc));
  b.add(c);
  c.add(b);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return b.temporary_files() == 1; }));
  EXPECT_EQ(b.store->state(id), bs::BlobState::Fetching);  // "Loading shared image…"
  expect_document_syncs(a, b, {&a, &b}, "while stalled");
  a.stop();
  EXPECT_TRUE(pump_until({&b}, [&] { return b.temporary_files() == 0; }));
  EXPECT_EQ(b.store->state(id), bs::BlobState::Unavailable);  // no connected member holds it
  c.start();
  ASSERT_TRUE(pump_until({&b, &c}, [&] { return b.holds(id); }));
  EXPECT_EQ(b.store->get(id), pic);
  EXPECT_EQ(b.temporary_files(), 0u);
  expect_document_syncs(c, b, {&b, &c}, "after");
}

// Contents the store's limits would refuse are not fetched, and the store says why.
TEST(BlobTransfer, AContentOverTheBlobLimitIsNotFetched) {
  const auto big = random_bytes(32 * kMiB + 1, 4);
  const auto small = random_bytes(1000, 5);
  Member a(64 * kMiB), b;
  const std::string big_file = *a.store->put(big);
  // Over the limit too, but its reference does not tell the size: refused once announced.
  auto big2 = big;
  big2[0] ^= 1;
  const std::string big_image = *a.store->put(big2);
  const std::string small_id = *a.store->put(small);
  a.shared = {{big_file, big.size()}, {big_image, 0}, {small_id, 0}};
  b.shared = a.shared;
  a.write("workspace", "ws");
  share(a, b);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until({&a, &b}, [&] {
    return b.holds(small_id) && b.store->state(big_image) == bs::BlobState::TooLarge;
  }));
  EXPECT_EQ(b.store->state(big_file), bs::BlobState::TooLarge);
  expect_document_syncs(a, b, {&a, &b}, "limits");
  EXPECT_EQ(b.temporary_files(), 0u);
  EXPECT_FALSE(b.refused(a));
}

}  // namespace
}  // namespace vesk_ui::replicate
