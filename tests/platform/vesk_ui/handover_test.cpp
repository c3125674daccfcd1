// The hand-over area between the UI thread and the store's syncer: its ring keeps every record
// across wrap-arounds, a program killed while its syncer had written nothing loses no
// acknowledged turn, chunks too large for the area and a full area keep their order, and an area
// that is not a private regular file, or that another process holds, is never used; one whose
// holder has closed its descriptors (a killed process) is free at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "common/killed_child.hpp"
#include "common/temp_dir.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/stage.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

namespace fs = std::filesystem;
using automerge::ROOT;
using Bytes = std::vector<std::uint8_t>;
using vesk_ui::persist::open_in;
using vesk_ui::persist::Stage;
using vesk_ui::state::State;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text that does not compress, so a change carrying it is as large as the text.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, ' ');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = char('a' + (seed >> 24) % 26);
  }
  return out;
}

std::optional<std::int64_t> int_at(automerge::Document& d, const std::string& key) {
  auto v = d.get(ROOT, key);
  if (!v) return std::nullopt;
  auto* sc = automerge::as_scalar(*v);
  if (!sc || !std::holds_alternative<std::int64_t>(*sc)) return std::nullopt;
  return std::get<std::int64_t>(*sc);
}

class Handover : public ::testing::Test {
 protected:
  chat::testing::TempDir tmp_{"handover-"};
  fs::path dir = tmp_.path() / "data";
  fs::path store() const { return dir / vesk_ui::persist::kStoreFileName; }

  void SetUp() override {
    if (Stage::path_for("0123456789abcdef0123456789abcdef").empty())
      GTEST_SKIP() << "no memory file system for the hand-over area";
  }
  void TearDown() override {
    // A test that failed half-way must not leave its area behind in memory.
    if (auto p = vesk_ui::persist::stage_path_of(dir); !p.empty()) fs::remove(p);
    fs::remove(Stage::path_for(kRingId));
  }
  static constexpr const char* kRingId = "feedfacefeedfacefeedfacefeedface";
};

TEST_F(Handover, TheRingKeepsEveryRecordAcrossWrapArounds) {
  auto stage = Stage::open(kRingId);
  ASSERT_TRUE(stage) << stage.error();
  auto& s = **stage;
  std::mt19937 rng(7);
  std::deque<Bytes> unread;
  std::uint64_t read_to = s.tail();
  std::uint8_t next = 0;
  // Sizes from empty to a third of the ring, so records land on every kind of boundary.
  for (int step = 0; step < 400; ++step) {
    const std::size_t size = step % 11 == 0 ? 0
                             : step % 7 == 0
                                 ? std::uniform_int_distribution<std::size_t>(1, Stage::kCapacity / 3)(rng)
                                 : std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
    Bytes record(size);
    for (auto& b : record) b = next++;
    while (!s.try_put(record)) {
      // Full: read and release the oldest records, as the syncer does.
      ASSERT_FALSE(unread.empty());
      Bytes out;
      const std::uint64_t head = s.head();
      const std::size_t n = s.read(read_to, head, out);
      Bytes expected;
      for (std::size_t i = 0; i < n; ++i) {
        expected.insert(expected.end(), unread.front().begin(), unread.front().end());
        unread.pop_front();
      }
      ASSERT_EQ(out, expected) << "step " << step;
      s.release(head);
      read_to = head;
    }
    unread.push_back(std::move(record));
    // What a killed process would leave: every record not yet released.
    if (step % 50 == 0) {
      auto left = s.leftover();
      ASSERT_EQ(left.size(), unread.size());
      for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], unread[i]);
    }
  }
  EXPECT_TRUE(Stage::fits_empty(Stage::kCapacity / 2 - 8));
  EXPECT_FALSE(Stage::fits_empty(Stage::kCapacity / 2));
  s.remove();
}

// The child: turns flushed with the syncer held, so they exist only in the hand-over area; each
// acknowledged turn is reported.
TEST_F(Handover, KillNineBeforeTheSyncerWritesLosesNoAcknowledgedTurn) {
  {
    auto opened = open_in(dir, nullptr);  // the store exists, with its first chunk
    ASSERT_TRUE(opened) << opened.error();
  }
  const auto file_before = read_all(store());
  chat::testing::KilledChild child([&](int report) {
    auto opened = open_in(dir, nullptr);
    if (!opened || opened->store->stage_path().empty()) ::_exit(3);
    State s(std::move(*opened));
    s.store_mut()->hold_syncer_for_testing(true);
    for (std::int64_t i = 0;; ++i) {
      if (!s.document().put(ROOT, "k" + std::to_string(i), automerge::ScalarValue{i})) ::_exit(4);
      if (!s.flush()) ::_exit(5);
      chat::testing::report(report, i);
      // A pause now and then, so the kill lands at different moments of a turn.
      if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(child.started());
  std::int64_t last = -1, got = 0;
  while (last < 60 && child.read(got)) last = got;
  const int status = child.kill();
  while (child.read(got)) last = got;
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
  ASSERT_GE(last, 60);

  // Nothing reached the store file: the turns live only in the area.
  EXPECT_EQ(read_all(store()), file_before);
  ASSERT_TRUE(fs::exists(vesk_ui::persist::stage_path_of(dir)));

  {
    auto opened = open_in(dir, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    for (std::int64_t i = 0; i <= last; ++i)
      ASSERT_EQ(int_at(opened->document, "k" + std::to_string(i)), i) << i;
    ASSERT_EQ(opened->notes.size(), 1u);
    EXPECT_NE(opened->notes[0].find("recovered"), std::string::npos) << opened->notes[0];
    // Written to the store file at once: it loads whole without the area.
    auto rec = vesk_ui::persist::load_intact_prefix(read_all(store()));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(int_at(rec->document, "k" + std::to_string(last)), last);
  }
  // A clean close leaves no area behind, and nothing more to recover.
  EXPECT_FALSE(fs::exists(vesk_ui::persist::stage_path_of(dir)));
  auto again = open_in(dir, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->notes.empty());
  EXPECT_EQ(int_at(again->document, "k0"), 0);
}

// A killed process's mappings can outlive it for a moment after it was reaped. A program started
// again at once must still get its predecessor's area, and with it the records it left: the
// area's lock goes with the process's descriptors, not with its mapping. The child here keeps
// its mapping and closes every descriptor, as a dying process does first.
TEST_F(Handover, AnAreaIsFreeOnceItsHolderHasClosedItsDescriptors) {
  {
    auto opened = open_in(dir, nullptr);
    ASSERT_TRUE(opened) << opened.error();
  }
  const fs::path area = vesk_ui::persist::stage_path_of(dir);
  ASSERT_FALSE(area.empty());
  const std::string id = area.filename().string().substr(
      std::string("workspace-store-").size(),
      area.filename().string().size() - std::string("workspace-store-.stage").size());
  ASSERT_EQ(Stage::path_for(id), area);
  chat::testing::KilledChild child([&](int report) {
    auto held = Stage::open(id);
    if (!held) ::_exit(3);
    const std::uint8_t record[] = {1, 2, 3};
    if (!(*held)->try_put(record)) ::_exit(4);
    ::close_range(0, unsigned(report) - 1, 0);
    ::close_range(unsigned(report) + 1, ~0u, 0);
    chat::testing::report(report, 1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.started());
  int done = 0;
  ASSERT_TRUE(child.read(done));
  auto again = Stage::open(id);
  ASSERT_TRUE(again) << again.error();
  auto left = (*again)->leftover();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (Bytes{1, 2, 3}));
  child.kill();
}

TEST_F(Handover, LargeChunksAndAFullAreaKeepTheOrderOfAppends) {
  std::int64_t keys = 0;
  {
    auto opened = open_in(dir, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    State s(std::move(*opened));
    ASSERT_FALSE(s.store()->stage_path().empty());
    auto put = [&](std::size_t text) {
      const std::string key = "k" + std::to_string(keys);
      ASSERT_TRUE(text == 0 ? s.document().put(ROOT, key, automerge::ScalarValue{keys})
                            : s.document().put(ROOT, key, automerge::ScalarValue{noise(
                                                              text, std::uint32_t(keys))}));
      ++keys;
      ASSERT_TRUE(s.flush());
    };
    // Held, the syncer writes nothing: small appends fill the area, and the one that finds it
    // full waits until the syncer is let go.
    s.store_mut()->hold_syncer_for_testing(true);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s.store_mut()->hold_syncer_for_testing(false);
    });
    while (std::size_t(keys) * 100000 < 3 * Stage::kCapacity) put(100000);
    release.join();
    // Larger than the area: written by the caller once everything before it is in the file.
    put(0);
    put(Stage::kCapacity);
    put(0);
    ASSERT_TRUE(s.store_mut()->sync());
    auto rec = vesk_ui::persist::load_intact_prefix(read_all(store()));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->document.keys(ROOT).size(), std::size_t(keys));
  }
  auto opened = open_in(dir, nullptr);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->notes.empty());
  EXPECT_EQ(opened->document.keys(ROOT).size(), std::size_t(keys));
  EXPECT_EQ(int_at(opened->document, "k" + std::to_string(keys - 1)), keys - 1);
}

TEST_F(Handover, AnAreaThatIsNotOursIsNeverUsed) {
  {
    auto opened = open_in(dir, nullptr);
    ASSERT_TRUE(opened) << opened.error();
  }
  const fs::path area = vesk_ui::persist::stage_path_of(dir);
  ASSERT_FALSE(area.empty());
  // Something in its place: a symbolic link to a file of ours.
  const fs::path target = tmp_.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, area);
  {
    auto opened = open_in(dir, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    State s(std::move(*opened));
    EXPECT_TRUE(s.store()->stage_path().empty());
    ASSERT_TRUE(s.document().put(ROOT, "k", automerge::ScalarValue{std::int64_t{1}}));
    ASSERT_TRUE(s.flush());
    // Written on the calling thread: in the file at once.
    auto rec = vesk_ui::persist::load_intact_prefix(read_all(store()));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(int_at(rec->document, "k"), 1);
  }
  EXPECT_EQ(read_all(target), (Bytes{'k', 'e', 'e', 'p'}));
  fs::remove(area);

  // A copy of the data directory, open at the same time, takes an area of its own.
  const fs::path copy = tmp_.path() / "copy";
  fs::copy(dir, copy);
  auto first = open_in(dir, nullptr);
  auto second = open_in(copy, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->store->stage_path().empty());
  EXPECT_FALSE(second->store->stage_path().empty());
  EXPECT_NE(first->store->stage_path(), second->store->stage_path());
}

}  // namespace
