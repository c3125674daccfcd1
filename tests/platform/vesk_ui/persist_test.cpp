// Persistence of the document: restart, the lock, torn tails, unreadable stores, the legacy
// import, compaction, and a child process killed in the middle of a burst of writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

namespace fs = std::filesystem;
using automerge::ROOT;
using vesk_ui::persist::open_in;
using vesk_ui::state::State;

class UiPersist : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vesk_persist_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path store() const { return dir / vesk_ui::persist::kStoreFileName; }

  static std::optional<std::int64_t> int_at(State& s, const std::string& key) {
    auto v = s.document().get(ROOT, key);
    if (!v) return std::nullopt;
    auto* sc = automerge::as_scalar(*v);
    if (!sc || !std::holds_alternative<std::int64_t>(*sc)) return std::nullopt;
    return std::get<std::int64_t>(*sc);
  }
  static void put(State& s, const std::string& key, std::int64_t v) {
    ASSERT_TRUE(s.document().put(ROOT, key, automerge::ScalarValue{v}));
  }
  State open_state(std::vector<std::string>* notes = nullptr) {
    auto opened = open_in(dir, nullptr);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (notes) *notes = opened->notes;
    return State(std::move(*opened));
  }
};

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits (generously) until `file` holds `text`.
bool eventually_file_holds(const fs::path& file, std::string_view text) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto bytes = read_all(file);
    if (std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end())
      return true;
  }
  return false;
}

TEST_F(UiPersist, ChangesSurviveARestart) {
  {
    State s = open_state();
    EXPECT_TRUE(s.is_persistent());
    put(s, "a", 1);
    ASSERT_TRUE(s.flush());
    ASSERT_TRUE(s.store_mut()->sync());
    auto size1 = fs::file_size(store());
    put(s, "b", 2);
    ASSERT_TRUE(s.flush());
    ASSERT_TRUE(s.store_mut()->sync());
    EXPECT_GT(fs::file_size(store()), size1);  // appended, not rewritten
    ASSERT_TRUE(s.flush());                    // nothing new: nothing written
  }
  State s = open_state();
  EXPECT_EQ(int_at(s, "a"), 1);
  EXPECT_EQ(int_at(s, "b"), 2);
}

TEST_F(UiPersist, ASecondInstanceIsRefused) {
  State first = open_state();
  auto second = open_in(dir, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "another instance is already running on the data directory " + dir.string());
  // Also from another process.
  pid_t pid = fork();
  if (pid == 0) {
    auto r = open_in(dir, nullptr);
    _exit(r ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(UiPersist, LockIsReleasedWithTheState) {
  { State s = open_state(); }
  auto again = open_in(dir, nullptr);
  EXPECT_TRUE(again);
}

TEST_F(UiPersist, TornTailIsCutBackToTheLastWholeChunk) {
  {
    State s = open_state();
    for (int i = 0; i < 5; ++i) {
      put(s, "k" + std::to_string(i), i);
      ASSERT_TRUE(s.flush());
    }
  }
  // A crash in the middle of the next append: its first bytes made it to disk, the rest did not.
  {
    std::ofstream out(store(), std::ios::binary | std::ios::app);
    const unsigned char partial[] = {0x85, 0x6f, 0x4a, 0x83, 1, 2, 3, 4, 1, 0x80, 0x01, 7, 7};
    out.write(reinterpret_cast<const char*>(partial), sizeof partial);
  }
  std::vector<std::string> notes;
  {
    State s = open_state(&notes);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(int_at(s, "k" + std::to_string(i)), i);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("set the remaining 13 bytes aside"), std::string::npos) << notes[0];
    // The torn tail is kept for inspection.
    int torn = 0;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".torn-") != std::string::npos) {
        ++torn;
        EXPECT_EQ(fs::file_size(e.path()), 13u);
      }
    EXPECT_EQ(torn, 1);
    put(s, "after", 9);
    ASSERT_TRUE(s.flush());
  }
  State s = open_state(&notes);
  EXPECT_TRUE(notes.empty());  // the store was rewritten whole
  EXPECT_EQ(int_at(s, "after"), 9);
  EXPECT_EQ(int_at(s, "k4"), 4);
}

TEST_F(UiPersist, ATruncatedLastChangeLosesOnlyThatChange) {
  // A child writes two turns and dies without its final compaction, as in a crash.
  pid_t pid = fork();
  if (pid == 0) {
    auto opened = open_in(dir, nullptr);
    if (!opened) _exit(5);
    State s(std::move(*opened));
    bool ok = s.document().put(ROOT, "early", automerge::ScalarValue{std::int64_t{1}}) &&
              s.flush() &&
              s.document().put(ROOT, "late", automerge::ScalarValue{std::int64_t{2}}) &&
              s.flush() && s.store_mut()->sync();
    _exit(ok ? 0 : 6);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The disk kept only part of the last append, and the machine restarted (which clears the
  // memory the appends are handed over in).
  fs::resize_file(store(), fs::file_size(store()) - 5);
  fs::remove(vesk_ui::persist::stage_path_of(dir));
  std::vector<std::string> notes;
  State s = open_state(&notes);
  EXPECT_EQ(int_at(s, "early"), 1);
  EXPECT_FALSE(int_at(s, "late"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("is damaged after"), std::string::npos) << notes[0];
}

TEST_F(UiPersist, AStoreThatDoesNotLoadIsMovedAsideNeverOverwritten) {
  fs::create_directories(dir);
  const std::string junk = "this is not an automerge file";
  std::ofstream(store(), std::ios::binary) << junk;
  std::vector<std::string> notes;
  State s = open_state(&notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("does not load"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("moved to"), std::string::npos) << notes[0];
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".unreadable-") == std::string::npos) continue;
    ++aside;
    auto bytes = read_all(e.path());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), junk);
  }
  EXPECT_EQ(aside, 1);
  EXPECT_FALSE(s.document().get(ROOT, "anything"));
}

TEST_F(UiPersist, LegacyDocumentIsImportedOnceAndLeftInPlace) {
  fs::create_directories(dir);
  fs::path legacy = dir / "workspace.automerge";
  {
    automerge::Document d;
    ASSERT_TRUE(d.put(ROOT, "legacy", automerge::ScalarValue{std::int64_t{42}}));
    auto bytes = d.save();
    std::ofstream(legacy, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto legacy_bytes = read_all(legacy);
  {
    auto opened = vesk_ui::persist::open_migrating({"app", {}}, legacy);
    ASSERT_TRUE(opened) << opened.error();
    State s(std::move(*opened));
    EXPECT_EQ(int_at(s, "legacy"), 42);
    put(s, "legacy", 7);
    ASSERT_TRUE(s.flush());
  }
  EXPECT_EQ(read_all(legacy), legacy_bytes);
  // The store exists now: the legacy file is not imported again.
  auto opened = vesk_ui::persist::open_migrating({"app", {}}, legacy);
  ASSERT_TRUE(opened);
  State s(std::move(*opened));
  EXPECT_EQ(int_at(s, "legacy"), 7);
}

TEST_F(UiPersist, UnreadableLegacyFileIsLeftAlone) {
  fs::create_directories(dir);
  fs::path legacy = dir / "workspace.automerge";
  std::ofstream(legacy) << "garbage";
  auto opened = vesk_ui::persist::open_migrating({"app", {}}, legacy);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->notes.size(), 1u);
  EXPECT_NE(opened->notes[0].find("left in place"), std::string::npos);
  auto bytes = read_all(legacy);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "garbage");
}

TEST_F(UiPersist, CompactionRewritesTheFileAndKeepsEverything) {
  {
    State s = open_state();
    for (int i = 0; i < 300; ++i) {
      put(s, "n", i);
      ASSERT_TRUE(s.flush());
      // Appends count once the syncer has written them: keep it in step so that the compaction
      // is due within these turns however busy the machine is.
      ASSERT_TRUE(s.store_mut()->sync());
    }
    ASSERT_TRUE(s.store_mut()->wait_for_compaction());
    EXPECT_EQ(s.store()->compactions(), 1u);  // compacted on the way
    EXPECT_LT(s.store()->appends_since_compaction(), 300u);
  }
  State s = open_state();
  EXPECT_EQ(int_at(s, "n"), 299);
}

// The store's load memo: written by an open that loads the store in full, left in place by one
// that takes it, and never believed when it is damaged, of another store, or whole but wrong.
TEST_F(UiPersist, TheLoadMemoIsWrittenTakenAndNeverBelieved) {
  {
    State s = open_state();
    for (int i = 0; i < 20; ++i) put(s, "k" + std::to_string(i), i);
    ASSERT_TRUE(s.flush());
    // The file starts with a document chunk of every change.
    ASSERT_TRUE(s.store_mut()->compact(s.document().save_unmarked()));
  }
  const fs::path memo = dir / vesk_ui::persist::kLoadMemoFileName;
  auto inode = [&] {
    struct stat st {};
    return ::stat(memo.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto opens_whole = [&] {
    State s = open_state();
    EXPECT_EQ(int_at(s, "k19"), 19);
    EXPECT_EQ(int_at(s, "k0"), 0);
  };
  opens_whole();
  ASSERT_TRUE(fs::exists(memo));
  const auto good = read_all(memo);
  const auto written = inode();
  opens_whole();
  EXPECT_EQ(inode(), written);  // taken, not written again
  auto rewrite = [](std::vector<std::uint8_t> bytes, auto&& edit) {
    auto m = automerge::LoadMemo::decode(bytes);
    EXPECT_TRUE(m);
    edit(*m);
    return m->encode();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool removed;  // not believed and not made anew by the same open
  };
  auto flipped = good;
  flipped[40] ^= 1;
  const Case cases[] = {
      {"a byte changed", flipped, false},
      {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), false},
      {"of another store", rewrite(good, [](automerge::LoadMemo& m) { m.chunk[0] ^= 1; }), false},
      {"whole, with hashes that are not the store's",
       rewrite(good,
               [](automerge::LoadMemo& m) {
                 for (auto& h : m.hashes) h.bytes[0] ^= 1;
               }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(memo, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    opens_whole();
    if (c.removed) {
      EXPECT_FALSE(fs::exists(memo));
      opens_whole();
    }
    EXPECT_TRUE(read_all(memo) == good);
  }

  // A session that changes the workspace rewrites the store as it ends, and with it the memo:
  // the next open takes it (once it has dropped the session's changes that the op set gives
  // again, the one after takes it as it stands).
  {
    State s = open_state();
    put(s, "k20", 20);
    ASSERT_TRUE(s.flush());
    ASSERT_TRUE(s.store_mut()->sync());  // counted as appended: the end rewrites the store
  }
  ASSERT_TRUE(fs::exists(memo));
  EXPECT_FALSE(read_all(memo) == good);
  opens_whole();
  const auto settled = inode();
  {
    State s = open_state();
    EXPECT_EQ(int_at(s, "k20"), 20);
  }
  EXPECT_EQ(inode(), settled);
}

TEST_F(UiPersist, KillDuringABurstLosesNothingFromEarlierTurns) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    auto opened = open_in(dir, nullptr);
    if (!opened) _exit(5);
    State s(std::move(*opened));
    for (std::int64_t i = 0;; ++i) {
      if (!s.document().put(ROOT, "k" + std::to_string(i), automerge::ScalarValue{i})) _exit(6);
      if (!s.flush()) _exit(7);
      // The turn is over and its change is durable: tell the parent.
      if (write(pipefd[1], &i, sizeof i) != sizeof i) _exit(8);
    }
  }
  close(pipefd[1]);
  std::int64_t last = -1, got = 0;
  while (last < 40 && read(pipefd[0], &got, sizeof got) == sizeof got) last = got;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(last, 40);

  State s = open_state();
  for (std::int64_t i = 0; i <= last; ++i) ASSERT_EQ(int_at(s, "k" + std::to_string(i)), i) << i;
}

TEST(UiPersistFraming, WholeChunkPrefix) {
  using vesk_ui::persist::whole_chunks_prefix;
  std::vector<std::uint8_t> chunk = {0x85, 0x6f, 0x4a, 0x83, 9, 9, 9, 9, 1, 3, 'a', 'b', 'c'};
  std::vector<std::uint8_t> two = chunk;
  two.insert(two.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(whole_chunks_prefix(two), two.size());
  auto torn = two;
  torn.pop_back();
  EXPECT_EQ(whole_chunks_prefix(torn), chunk.size());
  std::vector<std::uint8_t> bad_magic = chunk;
  bad_magic[0] = 0;
  EXPECT_EQ(whole_chunks_prefix(bad_magic), 0u);
  // A length that runs past the end, and an unterminated length.
  std::vector<std::uint8_t> huge = {0x85, 0x6f, 0x4a, 0x83, 0, 0, 0, 0, 1, 0xff, 0xff, 0x03};
  EXPECT_EQ(whole_chunks_prefix(huge), 0u);
  std::vector<std::uint8_t> open_len = {0x85, 0x6f, 0x4a, 0x83, 0, 0, 0, 0, 1, 0x80};
  EXPECT_EQ(whole_chunks_prefix(open_len), 0u);
  EXPECT_EQ(whole_chunks_prefix({}), 0u);
}

}  // namespace

namespace {

// The local store lives beside the document in the data directory, never in it: its texts come
// back after a restart, are written shortly after a change without a flush to disk on the
// caller's thread, and a file that cannot be read is moved aside rather than lost.
TEST_F(UiPersist, LocalTextsStayBesideTheDocumentAcrossARestart) {
  const fs::path file = dir / vesk_ui::persist::kLocalStoreFileName;
  {
    State s = open_state();
    s.local().put("draft:c_1", "unsent words ✍");
    s.local().put("draft:c_2", "gone soon");
    s.local().put("draft:c_2", "");
    ASSERT_TRUE(s.flush());
    // Handed to the writer, which writes it a moment later without another turn.
    ASSERT_TRUE(eventually_file_holds(file, "unsent words"));
  }
  {
    State s = open_state();
    EXPECT_EQ(s.local().get("draft:c_1"), "unsent words ✍");
    EXPECT_EQ(s.local().get("draft:c_2"), "");
    auto bytes = read_all(store());
    const std::string words = "unsent words";
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), words.begin(), words.end()), bytes.end())
        << "a local text reached the document's store";
    // The last change before the program ends is written as it closes.
    s.local().put("draft:c_1", "last words");
  }
  {
    State s = open_state();
    EXPECT_EQ(s.local().get("draft:c_1"), "last words");
  }

  { std::ofstream(file, std::ios::trunc) << "{ not json"; }
  State s = open_state();
  EXPECT_TRUE(s.local().entries().empty());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir))
    kept |= e.path().filename().string().starts_with("local.json.unreadable-");
  EXPECT_TRUE(kept) << "the unreadable file was not kept aside";
}

}  // namespace
