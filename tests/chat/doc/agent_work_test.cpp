/*
 * Checks that an agent's work on one message survives a write and a read through the document, and
 * what the stored form looks like. Each test starts from the fixture's single message m_1 in
 * channel c. It either writes work with doc_write_agent_work or builds the maps under the
 * message's "work" key by hand. It then compares read() with the expected AgentWork. settle()
 * commits between writes, so writes() counts only the operations of the next write, which is how
 * the tests show that a write touches only what changed.
 */
#include "doc/agent_work.hpp"

#include "doc_fixture.hpp"

namespace chat::testing {
namespace {

using Outcome = AgentStepOutcome;
using State = AgentWorkState;

// Every step built here has the resource "res". Outcome defaults to Asked and label to "label", so
// most tests vary only the id and the sequence.
AgentStep step(std::string id, std::uint64_t seq, Outcome outcome = {Outcome::Asked{}},
               std::string label = "label") {
  return AgentStep{std::move(id), seq, "res", std::move(label), std::move(outcome)};
}

class DocAgentWorkTest : public DocTest {
 protected:
  ObjId message;
  void SetUp() override {
    channel("c");
    send("c", "m_1");
    // Work is always written onto this message; the dereference relies on send having stored m_1
    // in c.
    message = *doc_find_message(doc, "c", "m_1");
  }
  std::optional<AgentWork> read() { return doc_read_message_work(doc, message); }
  ObjId work_map() { return *get_map(doc, message, "work"); }
  // Reaches a stored step by its key under work/trace, so flags such as present can be checked in
  // the document itself.
  ObjId step_map(std::string_view id) {
    return *get_map(doc, *get_map(doc, work_map(), "trace"), id);
  }

  // Two steps with different sequences and outcome kinds, so a read-back checks both order and
  // outcomes; later tests change copies of this value.
  AgentWork base() {
    return AgentWork{State{State::Doing{"read", "the spec"}},
                     100,
                     AgentReasoning{ReasoningRoute::Floor, "why"},
                     {step("s_a", 1), step("s_b", 2, {Outcome::Refused{"no"}})}};
  }
};

TEST_F(DocAgentWorkTest, RoundTripsAndWritesNothingTheSecondTime) {
  const AgentWork work = base();
  doc_write_agent_work(doc, message, work);
  EXPECT_EQ(read(), work);
  settle();
  // Writing the same work again after a commit gives zero operations, so the writer compares with
  // what is stored rather than rewriting it.
  doc_write_agent_work(doc, message, work);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(DocAgentWorkTest, OnlyTheChangedPartIsRewritten) {
  doc_write_agent_work(doc, message, base());
  settle();
  AgentWork done = base();
  // Only the state differs from what was stored; since, reasoning and both steps must stay
  // untouched.
  done.state = State{State::Done{"read"}};
  doc_write_agent_work(doc, message, done);
  EXPECT_EQ(writes(), 1u) << "the transition alone";
  settle();

  AgentWork applied = done;
  // Only the first step's outcome changes; the transition and the other step add nothing to the
  // count checked below.
  applied.trace[0].outcome = Outcome{Outcome::Applied{}};
  doc_write_agent_work(doc, message, applied);
  EXPECT_EQ(writes(), 2u) << "present and outcome of that step";
  EXPECT_EQ(read(), applied);

  AgentWork relabelled = applied;
  relabelled.trace[1].label = "new label";
  relabelled.trace[1].sequence = 9;
  doc_write_agent_work(doc, message, relabelled);
  EXPECT_EQ(read(), applied) << "an existing step keeps its first sequence and label";
}

TEST_F(DocAgentWorkTest, StepsAreHiddenNotDeletedAndShownAgain) {
  AgentWork w = base();
  w.trace.push_back(step("", 3));          // never stored
  w.trace.push_back(step("12345678", 4));  // stored, then hidden as a legacy key
  doc_write_agent_work(doc, message, w);
  const ObjId trace = *get_map(doc, work_map(), "trace");
  // There are three keys, not four. read() ignores the entry that is not present, so the result
  // equals base().
  EXPECT_EQ(doc.keys(trace), (std::vector<std::string>{"12345678", "s_a", "s_b"}));
  EXPECT_FALSE(get_bool(doc, step_map("12345678"), "present"));
  EXPECT_EQ(read(), base());

  // A step the new work no longer lists stays as it was; hiding is by the present flag.
  put(step_map("s_b"), "present", false);
  // A step whose present flag is false is dropped on reading, so the expected work is base()
  // without its last step.
  AgentWork only_a = base();
  only_a.trace.pop_back();
  EXPECT_EQ(read(), only_a);
  AgentWork again = base();
  again.trace[1].outcome = Outcome{Outcome::NoChange{}};
  // s_b is missing from read() yet listed in the new work, so the write sets its present flag back
  // to true instead of adding a second entry.
  doc_write_agent_work(doc, message, again);
  EXPECT_TRUE(get_bool(doc, step_map("s_b"), "present"));
  EXPECT_EQ(read(), again);
}

TEST_F(DocAgentWorkTest, StepsSortBySequenceThenId) {
  AgentWork w = base();
  // Two steps share sequence 5, so their ids decide the order: a comes before b even though b is
  // listed first.
  w.trace = {step("s_x", 2), step("s_y", 1), step("b", 5), step("a", 5)};
  doc_write_agent_work(doc, message, w);
  std::vector<std::string> ids;
  const auto work = read();
  for (const AgentStep& s : work->trace) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s_y", "s_x", "a", "b"}));
}

// Builds by hand an older shape: state as a map with kind and app, since as an integer, and
// reasoning with its own present flag.
TEST_F(DocAgentWorkTest, OlderStoredForms) {
  const ObjId work = map_at(message, "work");
  const ObjId state = map_at(work, "state");
  put(state, "kind", std::string("waiting"));
  put(state, "app", std::string("editor"));
  put(work, "since", std::int64_t{55});
  const ObjId reasoning = map_at(work, "reasoning");
  put(reasoning, "present", true);
  put(reasoning, "route", std::string("model"));
  put(reasoning, "why", std::string("asked to"));
  const ObjId trace = map_at(work, "trace");
  const ObjId legacy = map_at(trace, "00000007");
  put(legacy, "present", true);
  // The negative sequence reads as 0, and the eight-digit key comes back with the id legacy_step_
  // followed by the key.
  put(legacy, "sequence", std::int64_t{-3});
  put(legacy, "resource", std::string("r"));
  put(legacy, "label", std::string("l"));
  put(legacy, "outcome", std::string("refused"));
  put(legacy, "why", std::string("not allowed"));
  // A step with no present flag counts as hidden, and an outcome word in a different case makes a
  // step unreadable; neither appears in the expected trace.
  const ObjId no_present = map_at(trace, "s_hidden");
  put(no_present, "outcome", std::string("asked"));
  const ObjId bad = map_at(trace, "s_bad");
  put(bad, "present", true);
  put(bad, "outcome", std::string("Applied"));

  const AgentWork expected{
      State{State::Waiting{"editor"}},
      55,
      AgentReasoning{ReasoningRoute::Model, "asked to"},
      {AgentStep{"legacy_step_00000007", 0, "r", "l", Outcome{Outcome::Refused{"not allowed"}}}}};
  EXPECT_EQ(read(), expected);

  struct Kind {
    const char* kind;
    std::optional<State> state;
  };
  // Each stored kind word gives its state with empty fields. A word that differs only in case
  // makes the whole work unreadable, not just the state.
  for (const Kind& k :
       {Kind{"taken", State{State::Taken{}}}, Kind{"doing", State{State::Doing{"", ""}}},
        Kind{"done", State{State::Done{""}}}, Kind{"refused", State{State::Refused{}}},
        Kind{"Taken", std::nullopt}}) {
    put(state, "kind", std::string(k.kind));
    auto w = read();
    EXPECT_EQ(w.has_value(), k.state.has_value()) << k.kind;
    if (w && k.state) {
      EXPECT_EQ(w->state, *k.state) << k.kind;
    }
  }
  put(state, "kind", std::string("taken"));
  // Reasoning reads as none when its present flag is false, and again when the route word is
  // unknown; the rest of the work still reads.
  put(reasoning, "present", false);
  EXPECT_FALSE(read()->reasoning);
  put(reasoning, "present", true);
  put(reasoning, "route", std::string("sky"));
  EXPECT_FALSE(read()->reasoning);

  // The first modern write replaces the older parts and hides the legacy step.
  doc_write_agent_work(doc, message, base());
  EXPECT_EQ(read(), base());
  // base() has no step 00000007, so the write marks that step not present rather than deleting its
  // map.
  EXPECT_FALSE(get_bool(doc, step_map("00000007"), "present"));
}

TEST_F(DocAgentWorkTest, UnreadableTransitionWithoutStateIsNoWork) {
  const ObjId work = map_at(message, "work");
  // The transition text is not JSON and there is no state map to fall back on, so read() gives no
  // work even though a valid step exists.
  put(work, "transition", std::string("{broken"));
  const ObjId s = map_at(map_at(work, "trace"), "s_a");
  put(s, "present", true);
  put(s, "outcome", std::string("asked"));
  EXPECT_FALSE(read());
  // since comes from the transition JSON, and reasoning stored as the text null reads as none. The
  // step's missing sequence, resource and label read as 0 and empty strings.
  put(work, "transition", std::string(R"({"state":{"state":"taken"},"since":4})"));
  put(work, "reasoning", std::string("null"));
  EXPECT_EQ(read(), (AgentWork{State{State::Taken{}},
                               4,
                               std::nullopt,
                               {AgentStep{"s_a", 0, "", "", Outcome{Outcome::Asked{}}}}}));
}

TEST_F(DocAgentWorkTest, WorkStoredAsOneJsonText) {
  const AgentWork work = base();
  // The whole work is stored as one JSON string instead of a map. An empty string or one that does
  // not parse reads as no work.
  put(message, "work", agent_work_to_json(work));
  EXPECT_EQ(read(), work);
  put(message, "work", std::string(""));
  EXPECT_FALSE(read());
  put(message, "work", std::string("not json"));
  EXPECT_FALSE(read());

  put(message, "work", agent_work_to_json(work));
  AgentWork next = work;
  next.since = 200;
  // A write onto the string form replaces it with the map form, and the new since of 200 reads
  // back.
  doc_write_agent_work(doc, message, next);
  EXPECT_TRUE(get_map(doc, message, "work")) << "the string is replaced by a map";
  EXPECT_EQ(read(), next);
}

}  // namespace
}  // namespace chat::testing
