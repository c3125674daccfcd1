// Opening a damaged store keeps everything its intact chunks hold, sets the rest aside and never
// overwrites a file; files that are not regular files are refused, never read or waited on; the
// compaction on a worker thread keeps every append made while it runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/special_files.hpp"
#include "common/temp_dir.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

namespace fs = std::filesystem;
using automerge::ROOT;
using Bytes = std::vector<std::uint8_t>;
using vesk_ui::persist::open_in;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Keys k<i> present in the document.
std::set<int> keys_in(const automerge::Document& d) {
  std::set<int> out;
  for (const auto& k : d.keys(ROOT))
    if (k.size() > 1 && k[0] == 'k') out.insert(std::stoi(k.substr(1)));
  return out;
}
std::set<int> range(int from, int to) {
  std::set<int> out;
  for (int i = from; i < to; ++i) out.insert(i);
  return out;
}

// Every file of the directory with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = read_all(e.path());
  return out;
}

class StoreRecovery : public ::testing::Test {
 protected:
  chat::testing::TempDir tmp_{"store-recovery-"};
  fs::path dir = tmp_.path() / "data";
  fs::path store() const { return dir / vesk_ui::persist::kStoreFileName; }
  fs::path previous() const { return dir / vesk_ui::persist::kPreviousFileName; }

  // A store whose chunks are: the initial document, then one change per key `from`..`to`-1.
  // Returns the file size after each append (ends[i] = end of the chunk of key from + i).
  std::vector<std::size_t> append_keys(int from, int to, bool compact_first = false) {
    auto opened = open_in(dir, nullptr);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    auto& doc = opened->document;
    if (compact_first) {
      EXPECT_TRUE(opened->store->compact(doc.save()));
    }
    std::vector<std::size_t> ends;
    for (int i = from; i < to; ++i) {
      EXPECT_TRUE(doc.put(ROOT, "k" + std::to_string(i), automerge::ScalarValue{std::int64_t{i}}));
      doc.commit();
      EXPECT_TRUE(opened->store->append(doc.save_incremental()));
      EXPECT_TRUE(opened->store->sync());  // in the file, where the cases damage it
      ends.push_back(fs::file_size(store()));
    }
    return ends;  // the store goes without a final compaction, as in a crash
  }
};

TEST_F(StoreRecovery, DamagedChunksLoseOnlyThemselvesAndWhatFollows) {
  struct Case {
    const char* what;
    // Damages the file; `ends` are the chunk ends of keys 0..9. Returns the bytes expected aside.
    std::function<std::size_t(Bytes&, const std::vector<std::size_t>&)> damage;
    std::set<int> kept;
  };
  const Case cases[] = {
      {"one flipped bit in the newest chunk",
       [](Bytes& b, const auto& ends) {
         b[ends[8] + (ends[9] - ends[8]) / 2] ^= 0x10;
         return ends[9] - ends[8];
       },
       range(0, 9)},
      {"one flipped bit in a middle chunk",
       [](Bytes& b, const auto& ends) {
         b[ends[4] + 12] ^= 0x01;
         return b.size() - ends[4];
       },
       range(0, 5)},
      {"a zeroed tail",
       [](Bytes& b, const auto& ends) {
         std::fill(b.end() - 10, b.end(), 0);
         return ends[9] - ends[8];
       },
       range(0, 9)},
      {"a cut in the newest chunk",
       [](Bytes& b, const auto& ends) {
         b.erase(b.end() - 5, b.end());
         return ends[9] - ends[8] - 5;
       },
       range(0, 9)},
      {"garbage appended",
       [](Bytes& b, const auto&) {
         for (int i = 0; i < 100; ++i) b.push_back(std::uint8_t(i * 37 + 11));
         return std::size_t(100);
       },
       range(0, 10)},
      {"a framed chunk of garbage appended",
       [](Bytes& b, const auto&) {
         const Bytes chunk = {0x85, 0x6f, 0x4a, 0x83, 1, 2, 3, 4, 1, 5, 9, 9, 9, 9, 9};
         b.insert(b.end(), chunk.begin(), chunk.end());
         return chunk.size();
       },
       range(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    auto ends = append_keys(0, 10);
    Bytes bytes = read_all(store());
    ASSERT_EQ(bytes.size(), ends[9]);
    std::size_t aside_size = c.damage(bytes, ends);
    write_all(store(), bytes);
    // Something set aside by an earlier start is never touched.
    write_all(dir / "workspace.store.torn-0", {1, 2, 3});
    auto before = snapshot(dir);

    ::testing::internal::CaptureStderr();
    auto opened = open_in(dir, nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(keys_in(opened->document), c.kept);
    EXPECT_NE(err.find("warning: the store " + store().string() + " is damaged"), std::string::npos)
        << err;
    EXPECT_NE(err.find("the remaining " + std::to_string(aside_size) + " bytes aside"),
              std::string::npos)
        << err;

    auto after = snapshot(dir);
    for (const auto& [name, content] : before) {
      // Every open records the actor it writes as.
      if (name != vesk_ui::persist::kStoreFileName && name != vesk_ui::persist::kLoadMemoFileName &&
          name != vesk_ui::persist::kLocalActorsFile) {
        EXPECT_EQ(after[name], content) << name;
      }
    }
    // Exactly one new file beside the load memo (a cache of the load): the damaged remainder.
    std::vector<std::string> added;
    for (const auto& [name, content] : after)
      if (!before.contains(name) && name != vesk_ui::persist::kLoadMemoFileName)
        added.push_back(name);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].find("workspace.store.torn-"), std::string::npos) << added[0];
    EXPECT_EQ(after[added[0]], Bytes(bytes.end() - std::ptrdiff_t(aside_size), bytes.end()));
    EXPECT_NE(err.find(added[0]), std::string::npos) << err;

    // The store was rewritten whole: the next start loads it without a word.
    opened->store.reset();
    ::testing::internal::CaptureStderr();
    auto again = open_in(dir, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again);
    EXPECT_EQ(keys_in(again->document), c.kept);
  }
}

TEST_F(StoreRecovery, ADamagedFirstChunkFallsBackToThePreviousStore) {
  append_keys(0, 5);
  // The compaction keeps the store it replaces; keys 5..9 are appended after it.
  append_keys(5, 10, /*compact_first=*/true);
  ASSERT_TRUE(fs::exists(previous()));
  Bytes bytes = read_all(store());
  bytes[12] ^= 0x40;  // inside the document chunk the compaction wrote
  write_all(store(), bytes);
  auto prev_bytes = read_all(previous());

  ::testing::internal::CaptureStderr();
  auto opened = open_in(dir, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(keys_in(opened->document), range(0, 10));
  EXPECT_NE(err.find("the first chunk of the store " + store().string() + " is damaged"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("and 5 of the 5 later chunks"), std::string::npos) << err;
  EXPECT_NE(err.find("(" + std::to_string(bytes.size()) + " bytes) was set aside"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_all(previous()), prev_bytes);
  int torn = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("workspace.store.torn-")) {
      ++torn;
      EXPECT_EQ(read_all(e.path()), bytes);
    }
  EXPECT_EQ(torn, 1);
}

TEST_F(StoreRecovery, NothingLoadableIsSaidClearlyAndKept) {
  append_keys(0, 3);
  Bytes bytes = read_all(store());
  bytes[12] ^= 0x40;  // the first chunk, and no previous store to fall back on
  write_all(store(), bytes);

  ::testing::internal::CaptureStderr();
  auto opened = open_in(dir, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(keys_in(opened->document).empty());
  EXPECT_NE(err.find("nothing of the workspace store could be loaded"), std::string::npos) << err;
  EXPECT_NE(err.find("data directory: " + dir.string()), std::string::npos) << err;
  EXPECT_NE(err.find("To recover"), std::string::npos) << err;
  fs::path aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("workspace.store.unreadable-")) aside = e.path();
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(err.find(aside.string()), std::string::npos) << err;
  EXPECT_EQ(read_all(aside), bytes);
}

TEST_F(StoreRecovery, ManyChunksAreCompactedOnOpen) {
  append_keys(0, int(vesk_ui::persist::kCompactOnOpenChunks) + 20);
  auto opened = open_in(dir, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(keys_in(opened->document).size(), vesk_ui::persist::kCompactOnOpenChunks + 20);
  opened->store.reset();
  // One document chunk now; the file it replaced is kept as the previous store.
  auto bytes = read_all(store());
  auto rec = vesk_ui::persist::load_intact_prefix(bytes);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->chunks, 1u);
  EXPECT_TRUE(fs::exists(previous()));
}

TEST_F(StoreRecovery, FilesThatAreNotRegularFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* said;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "x"); },
       "is a directory, not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO (named pipe), not a regular file"},
      {"a socket", [](const fs::path& p) { ASSERT_TRUE(chat::testing::make_socket(p)); },
       "is a socket, not a regular file"},
      {"a symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       "is a symbolic link that loops"},
      {"a huge file",
       [](const fs::path& p) {
         std::ofstream(p).put('x');
         fs::resize_file(p, std::uintmax_t(3) << 30);  // sparse
       },
       "is larger than 1 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As the store: refused, and left as it is.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(store());
    auto opened = open_in(dir, nullptr);
    ASSERT_FALSE(opened);
    EXPECT_NE(
        opened.error().find("cannot open the workspace store: " + store().string() + " " + c.said),
        std::string::npos)
        << opened.error();
    EXPECT_NE(opened.error().find("move it out of"), std::string::npos) << opened.error();
    EXPECT_TRUE(fs::symlink_status(store()).type() != fs::file_type::not_found);

    // As the legacy document: not imported, said so, and a fresh store starts.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path legacy = dir / "workspace.automerge";
    c.make(legacy);
    ::testing::internal::CaptureStderr();
    auto migrated = vesk_ui::persist::open_migrating({"app", {}}, legacy);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_NE(err.find("the legacy document was not imported: " + legacy.string() + " " + c.said),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_regular_file(store()));
  }
}

TEST_F(StoreRecovery, BackgroundCompactionKeepsTheAppendsMadeMeanwhile) {
  auto opened = open_in(dir, nullptr);
  ASSERT_TRUE(opened);
  vesk_ui::state::State state(std::move(*opened));
  // A document big enough for the compaction to take a while.
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(state.document().put(ROOT, "bulk" + std::to_string(i),
                                     automerge::ScalarValue{std::string(60, 'x')}));
  ASSERT_TRUE(state.flush());
  state.store_mut()->set_compact_after(4);
  int next = 0, during = 0;
  auto put_and_flush = [&] {
    ASSERT_TRUE(state.document().put(ROOT, "k" + std::to_string(next),
                                     automerge::ScalarValue{std::int64_t{next}}));
    ++next;
    ASSERT_TRUE(state.flush());
  };
  // Turns come at most every millisecond while a compaction runs, as a host's turns do (each one
  // lays out and paints too). A writer doing nothing but flush outpaces the worker, which has to
  // replay each change it did not write, and every compaction would find more than the last.
  while (state.store()->compactions() < 5 && next < 20000) {
    put_and_flush();
    if (state.store()->compaction_running()) {
      ++during;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_GE(state.store()->compactions(), 5u);
  EXPECT_GT(during, 0);
  ASSERT_TRUE(state.store_mut()->wait_for_compaction());
  for (int i = 0; i < 3; ++i) put_and_flush();
  ASSERT_TRUE(state.store_mut()->wait_for_compaction());
  ASSERT_TRUE(state.store_mut()->sync());

  // The file once the syncer has written what was handed over: every acknowledged change, all
  // chunks intact.
  auto bytes = read_all(store());
  auto rec = vesk_ui::persist::load_intact_prefix(bytes);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->kept_bytes, bytes.size());
  EXPECT_EQ(keys_in(rec->document), range(0, next));
  EXPECT_EQ(rec->document.keys(ROOT).size(), std::size_t(next) + 2000);
  EXPECT_TRUE(fs::exists(previous()));
  // No temporary file is left.
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    EXPECT_EQ(name.find(".compact-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".prev-"), std::string::npos) << name;
  }
}

TEST(StoreFraming, WholeChunkPrefix) {
  using vesk_ui::persist::whole_chunks_prefix;
  Bytes chunk = {0x85, 0x6f, 0x4a, 0x83, 9, 9, 9, 9, 1, 3, 'a', 'b', 'c'};
  Bytes two = chunk;
  two.insert(two.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(whole_chunks_prefix(two), two.size());
  two.pop_back();
  EXPECT_EQ(whole_chunks_prefix(two), chunk.size());
}

}  // namespace
