/*
 * These tests check a content-addressed store on disk in which a blob's id is the lowercase hex
 * SHA-256 of its bytes. The blob is kept as a 0600 file under a 0700 directory named for the id's
 * first two digits, staged through a "tmp" directory. The FsStore fixture builds stores in a
 * temporary directory with limits on blob size, total bytes and blob count, where 0 leaves a limit
 * off. The last constructor argument is the side limit used when sniffing. Reads check content
 * against the id, the free functions use whatever store set_store installed, and default_root is
 * resolved from XDG_DATA_HOME or HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "norra_blobstore/blobstore.hpp"

namespace {

namespace fs = std::filesystem;
namespace bs = norra::blobstore;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class FsStore : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "blobs"; }
  // sub gives a store its own root inside the same test. Passing the same sub again reopens that
  // root with whatever earlier stores left there.
  std::shared_ptr<bs::FsBlobStore> make(std::uint64_t max_blob = 0, std::uint64_t max_total = 0,
                                        std::uint64_t max_count = 0, const char* sub = "") {
    return std::make_shared<bs::FsBlobStore>(root() / sub, max_blob, max_total, max_count, 16384);
  }
  chat::testing::TempDir dir_{"blobstore-test-"};
};

constexpr const char* kAbcId = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(BlobId, IsTheLowercaseHexSha256) {
  EXPECT_EQ(bs::blob_id_of(bytes("abc")), kAbcId);
  EXPECT_EQ(bs::blob_id_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Anything but exactly 64 lowercase hex digits is refused, which also keeps path pieces such as
// "../" out of file names.
TEST(BlobId, AcceptsOnlySixtyFourLowercaseHexDigits) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {kAbcId, true},
      {std::string(kAbcId).substr(0, 63), false},
      {std::string(kAbcId) + "0", false},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {"../../../../../../../../../../../../../../../../../../etc/passwd0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bs::is_blob_id(c.id), c.valid) << c.id;
}

TEST_F(FsStore, PutThenGetGivesTheSameBytesUnderTheContentId) {
  auto store = make();
  auto id = store->put(bytes("abc"));
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, kAbcId);
  EXPECT_EQ(store->get(*id), bytes("abc"));
  EXPECT_EQ(store->state(*id), bs::BlobState::Ready);

  // Stored privately, under its two-digit fan-out directory, and nothing left in tmp.
  fs::path file = root() / "ba" / kAbcId;
  struct stat st {};
  // The file must be readable and writable by the owner only, and its fan-out directory accessible
  // by the owner only.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() / "ba").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An empty "tmp" shows the staging file was moved into place rather than copied.
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));

  // The same content again is the same blob.
  EXPECT_EQ(store->put(bytes("abc")), std::string(kAbcId));
  // A second put of the same bytes returns the same id and adds no second file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "ba"), fs::directory_iterator()), 1);
}

// An id that is unknown, short, upper-case or a path leading to a stored file all read as absent
// and Unavailable, even though one of them points at a real blob.
TEST_F(FsStore, UnknownAndInvalidIdsAreAbsent) {
  auto store = make();
  ASSERT_TRUE(store->put(bytes("abc")));
  std::string missing(64, '0');
  for (std::string id :
       {missing, std::string("ba"), std::string("../ba/") + kAbcId,
        std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")}) {
    EXPECT_EQ(store->get(id), std::nullopt) << id;
    EXPECT_EQ(store->state(id), bs::BlobState::Unavailable) << id;
  }
}

// get rehashes what it reads, so altered, truncated or empty files are all treated as missing. A
// later put of the right bytes overwrites the damaged file.
TEST_F(FsStore, DamagedBlobReadsAsAbsentAndAPutRepairsIt) {
  auto store = make();
  ASSERT_TRUE(store->put(bytes("abc")));
  fs::path file = root() / "ba" / kAbcId;
  for (std::string damage : {"abd", "ab", ""}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damage;
    EXPECT_EQ(store->get(kAbcId), std::nullopt) << damage;
  }
  EXPECT_EQ(store->put(bytes("abc")), std::string(kAbcId));
  EXPECT_EQ(store->get(kAbcId), bytes("abc"));
}

// max_blob 10 admits exactly 10 bytes and refuses 11. With max_count 2, a third distinct blob is
// refused, but re-putting a held blob succeeds because it adds nothing.
TEST_F(FsStore, LimitsRefusePutsBeyondThem) {
  {
    auto store = make(/*max_blob=*/10);
    EXPECT_TRUE(store->put(bytes("0123456789")));
    EXPECT_FALSE(store->put(bytes("0123456789a")));
  }
  {
    auto store = make(0, 0, /*max_count=*/2, "counted");
    EXPECT_TRUE(store->put(bytes("one")));
    EXPECT_TRUE(store->put(bytes("two")));
    EXPECT_FALSE(store->put(bytes("three")));
    EXPECT_TRUE(store->put(bytes("one")));  // already held: no new blob
  }
  {
    // A new store over the same root counts what earlier runs left.
    auto store = make(0, /*max_total=*/3 + 3 + 5, 0, "counted");  // "one", "two", 5 more
    EXPECT_TRUE(store->put(bytes("four!")));
    auto full = store->put(bytes("x"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "blob store is full");
  }
}

// With an empty root, the store refuses every put and finds nothing.
TEST_F(FsStore, StoreWithoutRootRefusesPuts) {
  bs::FsBlobStore store("", 0, 0, 0, 0);
  EXPECT_FALSE(store.put(bytes("abc")));
  EXPECT_EQ(store.get(kAbcId), std::nullopt);
}

// Eight threads each put 25 blobs. Even i (0 to 24, 13 values) give the same text in every thread,
// so those puts race on one id. Odd i are made distinct per thread by 1000 * t.
TEST_F(FsStore, ConcurrentPutsAndGetsAgree) {
  auto store = make();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Half the contents are shared between threads.
        Bytes content = bytes("blob " + std::to_string(i % 2 == 0 ? i : 1000 * t + i));
        auto id = store->put(content);
        if (!id || store->get(*id) != content) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  std::size_t files = 0;
  // Every regular file under the root is counted, so a leftover staging file in "tmp" would also
  // break the expected total.
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 13u + 8u * 12u);  // 13 shared even-numbered, 12 odd ones per thread
}

// With no store installed, put fails and get and state report absence, while sniff still reads the
// header with no side limit.
TEST_F(FsStore, InstalledStoreServesTheFreeFunctions) {
  bs::set_store(nullptr);
  EXPECT_FALSE(bs::put(bytes("abc")));
  EXPECT_EQ(bs::get(kAbcId), std::nullopt);
  EXPECT_EQ(bs::state(kAbcId), bs::BlobState::Unavailable);
  EXPECT_EQ(bs::sniff(bytes(std::string_view("GIF89a\x01\x00\x02\x00", 10))).width, 1u);

  bs::set_store(std::make_shared<bs::FsBlobStore>(root(), 0, 0, 0, 1));
  EXPECT_EQ(bs::put(bytes("abc")), std::string(kAbcId));
  EXPECT_EQ(bs::get(kAbcId), bytes("abc"));
  EXPECT_EQ(bs::state(kAbcId), bs::BlobState::Ready);
  // The installed store's side limit of 1 is below the header's height of 2, so the sniff reports
  // no size.
  EXPECT_EQ(bs::sniff(bytes(std::string_view("GIF89a\x01\x00\x02\x00", 10))).width,
            0u);  // the store's side limit
  bs::set_store(nullptr);
}

// An absolute XDG_DATA_HOME is used directly. A relative or unset one falls back to
// HOME/.local/share.
TEST(DefaultRoot, IsUnderTheUserDataDirectory) {
  chat::testing::ScopedEnv env;
  env.set("HOME", "/home/ada");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(bs::FsBlobStore::default_root(), fs::path("/data/norra/blobs"));
  env.set("XDG_DATA_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(bs::FsBlobStore::default_root(), fs::path("/home/ada/.local/share/norra/blobs"));
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(bs::FsBlobStore::default_root(), fs::path("/home/ada/.local/share/norra/blobs"));
}

}  // namespace
