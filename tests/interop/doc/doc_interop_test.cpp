// A workspace document written and merged by the reference Automerge implementation (two actors,
// text objects for message texts and drafts) reads into the expected view-model records.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "doc/readers.hpp"
#include "doc/seed.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;

// Flattens reaction groups into one string such as "👍:u_cy,;" so that a whole list compares in a
// single EXPECT_EQ and a mismatch prints readably. Groups and users keep their order, so the
// comparison is order-sensitive.
std::string render(const std::vector<ReactionGroup>& groups) {
  std::string out;
  for (const ReactionGroup& g : groups) {
    out += g.emoji + ":";
    for (const std::string& u : g.users) out += u + ",";
    out += ";";
  }
  return out;
}

// Compares field by field and streams the expected id into every check except the id itself, so a
// failure names the message it belongs to.
void expect_same(const Message& got, const Message& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.channel, want.channel) << want.id;
  EXPECT_EQ(got.author, want.author) << want.id;
  EXPECT_EQ(got.ts, want.ts) << want.id;
  EXPECT_EQ(got.parent, want.parent) << want.id;
  EXPECT_EQ(got.text, want.text) << want.id;
  EXPECT_EQ(got.edited, want.edited) << want.id;
  // The sizes must agree before the loop indexes got.history with want's indices. A failed ASSERT
  // here returns only from this helper, so the test goes on to later messages.
  ASSERT_EQ(got.history.size(), want.history.size()) << want.id;
  for (std::size_t i = 0; i < want.history.size(); ++i) {
    EXPECT_EQ(got.history[i].text, want.history[i].text) << want.id;
    EXPECT_EQ(got.history[i].ts, want.history[i].ts) << want.id;
  }
  // Reactions are compared through their rendered strings rather than directly.
  EXPECT_EQ(render(got.reactions), render(want.reactions)) << want.id;
  EXPECT_EQ(got.mentions, want.mentions) << want.id;
  EXPECT_EQ(got.reference, want.reference) << want.id;
  EXPECT_EQ(got.attachment, want.attachment) << want.id;
  EXPECT_EQ(got.work, want.work) << want.id;
  EXPECT_EQ(got.pinned, want.pinned) << want.id;
}

class DocInteropTest : public ::testing::Test {
 protected:
  // Runs once for the suite. It has the reference script write a document to a temporary file,
  // reads the bytes back, deletes the file and loads it. If any ASSERT fails, doc_ stays null.
  static void SetUpTestSuite() {
    const char* src = std::getenv("CHAT_SOURCE_DIR");
    // An environment variable overrides the source directory baked in at build time.
    if (src == nullptr) src = CHAT_DOC_INTEROP_SOURCE_DIR;
    const fs::path script = fs::path(src) / "tests/interop/doc/make_workspace.mjs";
    // Checked before node runs, so a missing install reports the setup step instead of an opaque
    // script failure.
    ASSERT_TRUE(fs::exists(fs::path(src) / "tests/interop/node_modules/@automerge/automerge"))
        << "run scripts/setup to install the reference implementation";
    // The process id in the file name keeps parallel runs from writing to the same temporary file.
    const fs::path out = fs::temp_directory_path() /
                         ("chat_doc_interop_" + std::to_string(::getpid()) + ".automerge");
    const std::string command = "node '" + script.string() + "' '" + out.string() + "'";
    // std::system returns 0 only when the shell command succeeded. Anything else stops setup and
    // prints the command that was run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    const automerge::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    // The file is removed before the load, so it does not stay behind even when loading fails.
    fs::remove(out);
    auto loaded = automerge::Document::load(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // Kept on the heap in a static so that every test reads the same loaded document.
    // TearDownTestSuite frees it.
    doc_ = new automerge::Document(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }
  // If suite setup failed, each test fails here instead of dereferencing a null document.
  void SetUp() override { ASSERT_NE(doc_, nullptr); }
  const automerge::Document& doc() { return *doc_; }

  static automerge::Document* doc_;
};

automerge::Document* DocInteropTest::doc_ = nullptr;

// The comparisons are of whole vectors, so the order the readers return records in is checked as
// well as their fields.
TEST_F(DocInteropTest, Collections) {
  EXPECT_TRUE(doc_is_seeded(doc()));
  EXPECT_EQ(doc_read_workspaces(doc()), (std::vector<Workspace>{{"ws_one", "First", "FI", 2, 0},
                                                                {"ws_two", "Second", "SE", 4, 1}}));
  EXPECT_EQ(doc_read_categories(doc()),
            (std::vector<Category>{{"cat_text", "ws_one", "Text", 0, false},
                                   {"cat_voice", "ws_one", "Voice", 1, true}}));
  EXPECT_EQ(doc_read_channels(doc()),
            (std::vector<Channel>{
                {"c_room", "ws_one", "cat_voice", "Room", "", 0, 0, ChannelKind::Voice, false},
                {"c_talk", "ws_one", "cat_text", "talk", "chatter", 0, 0, ChannelKind::Text, false},
                {"c_old", "ws_one", "cat_text", "old", "", 1, 0, ChannelKind::Text, true}}));
  EXPECT_EQ(doc_read_people(doc()),
            (std::vector<Person>{{"u_ada", "Ada Lovelace", "AL", 3, PresenceStatus::Online, false},
                                 {"u_bot", "Helper Bot", "HB", 7, PresenceStatus::Dnd, true},
                                 {"u_cy", "Cy Young", "CY", 1, PresenceStatus::Idle, false}}));
}

TEST_F(DocInteropTest, MessagesOfBothActors) {
  const auto messages = doc_read_messages(doc(), "c_talk");
  // The later checks index messages[0] to [3], so the count must be exactly four first.
  ASSERT_EQ(messages.size(), 4u);

  Message m1;
  m1.id = "m_1";
  m1.channel = "c_talk";
  m1.author = "u_ada";
  m1.ts = 1700000000;
  m1.text = "[a] hello [b]";  // both actors' splices into one text object
  m1.edited = true;
  m1.history = {{"helo", 1699999990}};
  m1.reactions = {{"🎉", {"u_cy"}}, {"👍", {"u_cy"}}, {"🔥", {"u_ada"}}};  // by emoji bytes
  m1.mentions = {{"u_bot", 0, 5, true}};
  m1.reference = ResourceRef{"doc", "d_1", "Design doc", std::nullopt};
  expect_same(messages[0], m1);

  Message m2;
  m2.id = "m_2";
  m2.channel = "c_talk";
  m2.author = "u_cy";
  m2.ts = 1700000100;
  m2.text = "see the picture";
  std::string blob;
  // 32 repetitions of "ab" give a 64-character data string.
  for (int i = 0; i < 32; ++i) blob += "ab";
  m2.attachment = Attachment{Attachment::Image{"shot.png", blob, 640, 360}};
  m2.pinned = true;
  m2.work = AgentWork{
      AgentWorkState{AgentWorkState::Doing{"read", "pic"}},
      1700000200,
      AgentReasoning{ReasoningRoute::Model, "asked"},
      {AgentStep{"s_one", 1, "r1", "first", AgentStepOutcome{AgentStepOutcome::Applied{}}},
       AgentStep{"s_two", 2, "r2", "second", AgentStepOutcome{AgentStepOutcome::Refused{"no"}}}}};
  expect_same(messages[1], m2);

  // Only a few fields of m_3 and m_4 are checked. m_3's parent of m_1 makes it a reply, which the
  // top-level count below relies on.
  EXPECT_EQ(messages[2].id, "m_3");
  EXPECT_EQ(messages[2].parent, "m_1");
  EXPECT_EQ(messages[2].text, "a reply");
  EXPECT_EQ(messages[3].id, "m_4");
  EXPECT_EQ(messages[3].author, "u_bot");
  EXPECT_EQ(messages[3].text, "done");
}

TEST_F(DocInteropTest, DraftsMarkersAndCalls) {
  // Another writer's draft text object, spliced by both actors (drafts of this program stay
  // out of the document; the text object still reads as the reference wrote it).
  auto drafts = get_map(doc(), ROOT, "drafts");
  ASSERT_TRUE(drafts);
  EXPECT_EQ(get_text_string(doc(), *drafts, "c_talk"), "draft more");
  EXPECT_EQ(doc_read_marker(doc(), "c_talk", "u_ada"), 1);
  EXPECT_EQ(doc_read_marker(doc(), "c_talk", "u_cy"), 3);
  // Four messages, less the reply m_3, leave three top-level ones.
  EXPECT_EQ(doc_count_top_level_messages(doc(), "c_talk"), 3u);
  // The expected values equal the three top-level messages minus each reader's marker: 3−1=2 for
  // u_ada and 3−3=0 for u_cy.
  EXPECT_EQ(doc_unread_count(doc(), "c_talk", "u_ada"), 2u);
  EXPECT_EQ(doc_unread_count(doc(), "c_talk", "u_cy"), 0u);
  // u_cy has no ticket, so the reader must give std::nullopt instead of an empty string.
  EXPECT_EQ(
      doc_read_call_participants(doc(), "c_room"),
      (std::vector<CallParticipant>{{"u_ada", "ticket-ada", true, false, false, false, true},
                                    {"u_cy", std::nullopt, false, true, false, false, false}}));
}

}  // namespace
}  // namespace chat
