// Interop with the reference Automerge: the reference reads what we write and we read what it
// writes, with the same content, heads and change hashes; documents edited by both in turn
// converge. The reference runs as node scripts from this folder (ref.mjs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "automerge/document.hpp"
#include "automerge/dump.hpp"

namespace am = automerge;
namespace fs = std::filesystem;
using am::Document;
using am::ObjType;
using am::ROOT;

namespace {

// Gives each test an empty scratch directory named by process id and test name; ref runs the node
// reference there and ref_dump reads what it left.
class AutomergeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp stops the test before its body, so a machine without node or the
    // reference package fails with the reason instead of puzzling output.
    ASSERT_TRUE(fs::exists(AM_NODE)) << "node is needed for the interop tests (" << AM_NODE << ")";
    ASSERT_TRUE(
        fs::exists(fs::path(AM_INTEROP_DIR) / ".." / "node_modules" / "@automerge" / "automerge"))
        << "run scripts/setup: tests/interop/node_modules is missing";
    dir_ = fs::temp_directory_path() /
           ("am_interop_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears leftovers from an earlier run that had the same pid and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // On failure the directory stays, with node.err and the dumps, for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs the reference script; returns its exit code.
  int ref(const std::string& args) {
    // Running from the interop folder lets ref.mjs find its node_modules; args are pasted in
    // unquoted, so callers quote each path themselves.
    std::string cmd = "cd '" + std::string(AM_INTEROP_DIR) + "' && '" + AM_NODE + "' ref.mjs " +
                      args + " 2>'" + (dir_ / "node.err").string() + "'";
    // std::system returns a wait status, so any non-zero value (bad exit, signal, no shell) counts
    // as failure and node.err is shown.
    int rc = std::system(cmd.c_str());
    if (rc != 0) ADD_FAILURE() << "node failed: " << cmd << "\n" << slurp(dir_ / "node.err");
    return rc;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration; a missing file
    // yields an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static am::Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return am::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write_bytes(const fs::path& p, const am::Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  fs::path p(const std::string& name) const { return dir_ / name; }
  // What the reference says about FILE (dumped earlier into dir_).
  std::string ref_dump(const std::string& name) {
    // An existing NAME.ref.err wins over the JSON, and its prefixed text never equals our dump, so
    // the comparison fails and shows the reason.
    auto err = p(name + ".ref.err");
    if (fs::exists(err)) return "reference refused the file: " + slurp(err);
    return slurp(p(name + ".ref.json"));
  }

  fs::path dir_;
};

// One reference run dumps every fixture, then am_dump runs on each and its output must equal the
// reference's JSON exactly.
TEST_F(AutomergeInterop, AmDumpPrintsWhatTheReferencePrintsForEveryFixture) {
  std::string files;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(AM_FIXTURES))
    if (e.path().extension() == ".automerge") {
      names.push_back(e.path().stem().string());
      files += " '" + e.path().string() + "'";
    }
  ASSERT_EQ(ref("dump '" + dir_.string() + "'" + files), 0);
  for (auto& n : names) {
    std::string cmd = std::string("'") + AM_DUMP + "' '" + AM_FIXTURES + "/" + n +
                      ".automerge' > '" + p(n + ".ours.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << n;
    EXPECT_EQ(slurp(p(n + ".ours.json")), ref_dump(n)) << n;
  }
  // A file that does not load: exit code 2 and the reason on stderr.
  auto bad = read_bytes(fs::path(AM_FIXTURES) / "one_key.automerge");
  // Flipping one bit of a valid file; the tool must reject it with exit code 2 and a checksum
  // message.
  bad[20] ^= 1;
  write_bytes(p("bad.automerge"), bad);
  std::string cmd = std::string("'") + AM_DUMP + "' '" + p("bad.automerge").string() +
                    "' >/dev/null 2>'" + p("bad.err").string() + "'";
  int rc = std::system(cmd.c_str());
  // WIFEXITED is false for a crash, so a crash fails this check as well as a wrong exit code.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
  EXPECT_NE(slurp(p("bad.err")).find("checksum mismatch"), std::string::npos);
}

// ---- random documents ----

struct Gen {
  // Seeded, so every document is reproducible from its seed number.
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  // below(0) returns 0 instead of dividing by zero, so callers may pass an empty length.
  std::size_t below(std::size_t n) { return n ? rng() % n : 0; }
  std::string text() {
    static const char* parts[] = {"a", "b", "ü", "😀", " ", "e\xcc\x81", "\xe2\x82\xac", "Z"};
    std::string s;
    // Zero to three pieces, so empty strings occur.
    for (std::size_t i = below(4); i > 0; --i) s += parts[below(8)];
    return s;
  }
  am::ScalarValue scalar() {
    // below(11) gives 0 to 10, so both 9 and 10 land in default.
    switch (below(11)) {
      case 0:
        return am::Null{};
      case 1:
        return below(2) == 1;
      case 2: {
        static const std::int64_t ints[] = {0, -1, 42, INT64_MIN, INT64_MAX, 9007199254740993LL};
        return ints[below(6)];
      }
      case 3:
        return std::uint64_t{below(2) ? UINT64_MAX : 7};
      case 4: {
        // Includes -0.0, NaN and infinity, which both sides must describe identically in their
        // dumps.
        static const double ds[] = {1.5, -0.0, 1e21, 1e-7, 123456.789, NAN, INFINITY, 0.1};
        return ds[below(8)];
      }
      case 5:
        return text();
      case 6:
        return am::Bytes{0, 1, static_cast<std::uint8_t>(below(256))};
      case 7:
        // below(2^30) minus 2^29 spans -536870912 to 536870911, so negative timestamps occur.
        return am::Timestamp{static_cast<std::int64_t>(below(1u << 30)) - (1 << 29)};
      case 8:
        return am::Counter{static_cast<std::int64_t>(below(100))};
      default:
        return std::string(below(2) ? "" : "x\ny\"z\\\t");
    }
  }
};

// Precondition: key exists in the root and holds an object; both are dereferenced without a check.
am::ObjId obj_at(const Document& d, std::string_view key) {
  auto v = d.get(ROOT, key);
  return am::as_object(*v)->id;
}

// ASSERT here returns only from this function, so a failed edit is recorded but the caller's loop
// goes on.
void random_edit(Document& d, Gen& g) {
  auto list = obj_at(d, "list"), text = obj_at(d, "text"), map = obj_at(d, "map");
  // Digit keys sort differently as strings than as numbers ("10" before "2").
  static const char* keys[] = {"k0", "k1", "k2", "\xc3\xa9", "Z", "10", "2"};
  std::string key = keys[g.below(7)];
  switch (g.below(10)) {
    case 0:
      ASSERT_TRUE(d.put(map, key, g.scalar()));
      break;
    case 1: {
      static const ObjType types[] = {ObjType::Map, ObjType::List, ObjType::Text};
      auto o = d.put_object(map, key, types[g.below(3)]);
      ASSERT_TRUE(o);
      // The new object's type is read back rather than remembered, then it gets one child of its
      // kind.
      if (d.object_type(*o) == ObjType::Text) {
        ASSERT_TRUE(d.splice_text(*o, 0, 0, "new"));
      }
      if (d.object_type(*o) == ObjType::List) {
        ASSERT_TRUE(d.insert(*o, 0, g.scalar()));
      }
      if (d.object_type(*o) == ObjType::Map) {
        ASSERT_TRUE(d.put(*o, "inner", g.scalar()));
      }
      break;
    }
    case 2:
      // The position may equal the length, which appends.
      ASSERT_TRUE(d.insert(list, g.below(d.length(list) + 1), g.scalar()));
      break;
    case 3:
      // Deleting and overwriting need a non-empty list, since below(0) would give index 0.
      if (d.length(list)) {
        ASSERT_TRUE(d.delete_index(list, g.below(d.length(list))));
      }
      break;
    case 4:
      if (d.length(list)) {
        ASSERT_TRUE(d.put(list, g.below(d.length(list)), g.scalar()));
      }
      break;
    case 5:
    case 6: {
      // pos is at most len, so len - pos cannot underflow; e.g. len 5, pos 4 deletes 0 or 1
      // characters.
      std::size_t len = d.length(text), pos = g.below(len + 1);
      ASSERT_TRUE(
          d.splice_text(text, pos, g.below(std::min<std::size_t>(3, len - pos) + 1), g.text()));
      break;
    }
    case 7:
      // below(21) - 10 gives increments from -10 to 10.
      ASSERT_TRUE(d.increment(ROOT, "counter", static_cast<std::int64_t>(g.below(21)) - 10));
      break;
    case 8:
      // The key may never have been put, so this expects deleting an absent key to succeed too.
      ASSERT_TRUE(d.delete_key(map, key));
      break;
    default:
      // No key here is list, text, map or counter, so the objects obj_at looks up are never
      // replaced.
      ASSERT_TRUE(d.put(ROOT, key, g.scalar()));
  }
}

TEST_F(AutomergeInterop, RandomDocumentsWrittenHereReadTheSameInTheReference) {
  std::string files;
  std::vector<std::pair<std::string, std::string>> expected;  // file stem -> our dump
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    Gen g(seed);
    std::vector<Document> docs;
    // Reserving three keeps the reference base valid while the forks are pushed.
    docs.reserve(3);
    docs.emplace_back(am::ActorId(am::Bytes(16, static_cast<std::uint8_t>(0x10 + seed))));
    Document& base = docs[0];
    base.put_object(ROOT, "list", ObjType::List);
    base.put_object(ROOT, "text", ObjType::Text);
    base.put_object(ROOT, "map", ObjType::Map);
    base.put(ROOT, "counter", am::Counter{0});
    // Committed before forking, so all three replicas share the base change.
    base.commit(std::string("base"), 1700000000);
    for (int k = 1; k < 3; ++k) {
      docs.push_back(base.fork());
      // Actor ids of other lengths and orders than the base's.
      am::Bytes a(k == 1 ? 16 : 5, static_cast<std::uint8_t>(k * 0x40 + seed));
      // For seed 1 the actors are 16 bytes of 0x11, 16 of 0x41 and 5 of 0x81.
      docs.back().set_actor(am::ActorId(a));
    }
    am::Bytes mid;
    // Each round every replica edits one to six times and commits, then at most one random pair
    // merges, a taking b's changes; a equal to b skips the merge.
    for (int round = 0; round < 6; ++round) {
      for (auto& d : docs) {
        for (std::size_t n = 1 + g.below(6); n > 0; --n) random_edit(d, g);
        // A third of the commits carry a message and the round as time; the rest use commit's
        // defaults.
        if (g.below(3) == 0)
          d.commit(std::string("round ") + std::to_string(round), static_cast<std::int64_t>(round));
        else
          d.commit();
      }
      std::size_t a = g.below(3), b = g.below(3);
      if (a != b) {
        ASSERT_TRUE(docs[a].merge(docs[b]));
      }
      // mid is the full save as of round 2; the later increment is appended to it to form the inc
      // file.
      if (round == 2) mid = docs[0].save();
    }
    // Merging both forks into docs[0] gathers every change there.
    for (int k = 1; k < 3; ++k) {
      ASSERT_TRUE(docs[0].merge(docs[k]));
    }
    Document& d = docs[0];
    std::string stem = "r" + std::to_string(seed);
    am::Bytes tail = d.save_incremental();  // changes since `mid`
    am::Bytes full = d.save();
    // inc is a saved document followed by appended changes, which both loaders must read as one
    // document.
    am::Bytes inc = mid;
    inc.insert(inc.end(), tail.begin(), tail.end());
    am::Bytes changes;
    // chg is every change chunk concatenated, with no document chunk.
    for (auto& c : d.get_changes()) changes.insert(changes.end(), c.begin(), c.end());
    std::string ours = am::describe_json(d).value() + "\n";
    // The pair holds pointers, so bytes points at the locals full, inc and changes.
    for (auto [suffix, bytes] : {std::pair{"doc", &full}, {"inc", &inc}, {"chg", &changes}}) {
      std::string name = stem + suffix;
      write_bytes(p(name + ".automerge"), *bytes);
      files += " '" + p(name + ".automerge").string() + "'";
      expected.emplace_back(name, ours);
      // And we read every form back the same.
      auto back = Document::load(*bytes);
      ASSERT_TRUE(back) << name << ": " << back.error();
      EXPECT_TRUE(am::describe_json(*back).value() + "\n" == ours)
          << name << " reads back differently";
    }
  }
  // Sixteen seeds times three forms send 48 files to one reference run.
  ASSERT_EQ(ref("dump '" + dir_.string() + "'" + files), 0);
  for (auto& [name, ours] : expected) {
    std::string theirs = ref_dump(name);
    EXPECT_TRUE(theirs == ours) << name << ": the reference reads\n"
                                << theirs << "\nwe read\n"
                                << ours;
  }
}

// Clamping the insert position to the length and the splice position to 1 keeps them valid
// whatever the reference deleted in between.
void cpp_edit(Document& d, int step) {
  auto items = obj_at(d, "items"), notes = obj_at(d, "notes"), m = obj_at(d, "m");
  ASSERT_TRUE(
      d.insert(items, std::min<std::size_t>(step, d.length(items)), std::int64_t{step * 100 + 1}));
  // Keeps the list short: once it holds more than two items the front one goes.
  if (d.length(items) > 2) {
    ASSERT_TRUE(d.delete_index(items, 0));
  }
  ASSERT_TRUE(d.splice_text(notes, std::min<std::size_t>(1, d.length(notes)), 0,
                            "c" + std::to_string(step)));
  ASSERT_TRUE(d.increment(ROOT, "counter", 10));
  ASSERT_TRUE(d.put(m, "cpp" + std::to_string(step), std::string("v")));
  ASSERT_TRUE(d.put(m, "shared", std::int64_t{-step}));
  ASSERT_TRUE(d.put(m, "gone", true));
  d.commit(std::string("cpp step ") + std::to_string(step), 0);
}

TEST_F(AutomergeInterop, DocumentsEditedInTurnByBothSidesConverge) {
  const std::string bb(32, 'b');
  Document a(am::ActorId(am::Bytes(16, 0xaa)));
  auto items = *a.put_object(ROOT, "items", ObjType::List);
  for (std::int64_t i : {1, 2, 3}) a.insert(items, a.length(items), i);
  auto notes = *a.put_object(ROOT, "notes", ObjType::Text);
  a.splice_text(notes, 0, 0, "hello");
  a.put(ROOT, "counter", am::Counter{0});
  auto m = *a.put_object(ROOT, "m", ObjType::Map);
  a.put(m, "gone", true);
  a.commit(std::string("base"), 0);
  write_bytes(p("s0.automerge"), a.save());
  // The reference edits a copy while we edit ours; then each merges the other's work.
  ASSERT_EQ(ref("edit '" + p("s0.automerge").string() + "' '" + p("s1.automerge").string() + "' " +
                bb + " 1"),
            0);
  // Our step 1 is made on the base while the reference's step 1 exists only in s1, so the two are
  // concurrent until the merge.
  cpp_edit(a, 1);
  auto s1 = Document::load(read_bytes(p("s1.automerge")));
  ASSERT_TRUE(s1) << s1.error();
  ASSERT_TRUE(a.merge(*s1));
  // Step 2 comes after the merge, so s2 holds both step-1 changes and our step 2.
  cpp_edit(a, 2);
  write_bytes(p("s2.automerge"), a.save());
  // The reference goes on from s1, without any of our work, into s3.
  ASSERT_EQ(ref("edit '" + p("s1.automerge").string() + "' '" + p("s3.automerge").string() + "' " +
                bb + " 2"),
            0);
  // Given s2 as an extra argument, the reference's step 3 also takes our history, so s4 should
  // hold every change.
  ASSERT_EQ(ref("edit '" + p("s3.automerge").string() + "' '" + p("s4.automerge").string() + "' " +
                bb + " 3 '" + p("s2.automerge").string() + "'"),
            0);
  auto s4 = Document::load(read_bytes(p("s4.automerge")));
  ASSERT_TRUE(s4) << s4.error();
  ASSERT_TRUE(a.merge(*s4));
  // s5 is our merged document and s6 our re-save of s4; the reference must read s4, s5 and s6
  // alike.
  write_bytes(p("s5.automerge"), a.save());
  write_bytes(p("s6.automerge"), s4->save());
  ASSERT_EQ(ref("dump '" + dir_.string() + "' '" + p("s4.automerge").string() + "' '" +
                p("s5.automerge").string() + "' '" + p("s6.automerge").string() + "'"),
            0);
  std::string ours = am::describe_json(a).value() + "\n";
  EXPECT_EQ(ours, ref_dump("s4"));  // we and the reference agree on the merged document
  EXPECT_EQ(ref_dump("s5"), ref_dump("s4"));
  EXPECT_EQ(ref_dump("s6"), ref_dump("s4"));
  // Equal heads show both sides hold the same change set, not only the same visible content.
  EXPECT_EQ(a.get_heads(), s4->get_heads());
  EXPECT_EQ(a.get_heads().size(), 1u);  // s4 merged everything, so one head
  EXPECT_NE(ours.find("\"shared\""), std::string::npos);
}

TEST_F(AutomergeInterop, EveryScalarKindTheReferenceWritesReadsBackHere) {
  // The reference builds js.automerge; we load it and save our own copy, and the reference then
  // dumps both.
  ASSERT_EQ(ref("build '" + p("js.automerge").string() + "' " + std::string(31, 'c') + "d"), 0);
  auto doc = Document::load(read_bytes(p("js.automerge")));
  ASSERT_TRUE(doc) << doc.error();
  write_bytes(p("ours.automerge"), doc->save());
  ASSERT_EQ(ref("dump '" + dir_.string() + "' '" + p("js.automerge").string() + "' '" +
                p("ours.automerge").string() + "'"),
            0);
  EXPECT_EQ(am::describe_json(*doc).value() + "\n", ref_dump("js"));
  // Our re-save read by the reference must match the reference's own file.
  EXPECT_EQ(ref_dump("ours"), ref_dump("js"));
  // The uncompressed reference file re-saves byte for byte.
  EXPECT_EQ(doc->save(), read_bytes(p("js.automerge")));
}

}  // namespace
