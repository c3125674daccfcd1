// Agent work records: omitted members, defaults, and the two-pass internally tagged unions.
#include "records/agent_work.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "read_cases.hpp"

namespace chat {
namespace {

using test::ReadCase;
using test::run_read_cases;

// Shorthand for the Doing state with its did and about strings.
AgentWorkState doing(std::string did, std::string about) {
  return AgentWorkState{AgentWorkState::Doing{std::move(did), std::move(about)}};
}

TEST(AgentWorkJson, WritesOnlyPresentMembers) {
  // A missing reasoning and an empty trace are left out of the written object, while since is
  // written.
  AgentWork bare{AgentWorkState{AgentWorkState::Taken{}}, 1700, std::nullopt, {}};
  EXPECT_EQ(agent_work_to_json(bare), R"({"state":{"state":"taken"},"since":1700})");

  // Covers which members are omitted. The first step's empty id and zero sequence drop out, while
  // the second step's are written. The reasoning keeps its empty why, and the negative since is
  // written as is.
  AgentWork full{doing("read", "the doc"),
                 -3,
                 AgentReasoning{ReasoningRoute::Floor, ""},
                 {AgentStep{"", 0, "chat.channel:c1", "Look", {AgentStepOutcome::Applied{}}},
                  AgentStep{"s2", 2, "r", "L", {AgentStepOutcome::Refused{"no"}}}}};
  EXPECT_EQ(
      agent_work_to_json(full),
      R"({"state":{"state":"doing","did":"read","about":"the doc"},"since":-3,)"
      R"("reasoning":{"route":"floor","why":""},"trace":[)"
      R"({"resource":"chat.channel:c1","label":"Look","outcome":{"outcome":"applied"}},)"
      R"({"id":"s2","sequence":2,"resource":"r","label":"L","outcome":{"outcome":"refused","why":"no"}}]})");
  // Reading the written text back gives an equal record.
  auto back = agent_work_from_json(agent_work_to_json(full));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
  // The value form dumps to the very same text, so both writers agree on member order and on what
  // they omit.
  EXPECT_EQ(to_value(full).dump(), agent_work_to_json(full));
}

TEST(AgentWorkJson, Reads) {
  AgentWork bare{AgentWorkState{AgentWorkState::Taken{}}, 1700, std::nullopt, {}};
  // This is the value expected from the three-element array, where the Done state and the
  // reasoning are themselves arrays.
  AgentWork reasoned{AgentWorkState{AgentWorkState::Done{"x"}},
                     5,
                     AgentReasoning{ReasoningRoute::Model, "why"},
                     {}};
  // Absent, null and empty optional members read the same. The array form is positional and may
  // stop after since or after reasoning, but not before since. Trace takes no null, although
  // reasoning does.
  run_read_cases<AgentWork>(
      {
          {"bare", R"({"state":{"state":"taken"},"since":1700})", bare},
          {"null reasoning and empty trace",
           R"({"state":{"state":"taken"},"since":1700,"reasoning":null,"trace":[]})", bare},
          {"array stopping after since", R"([{"state":"taken"},1700])", bare},
          {"array stopping after reasoning", R"([["done","x"],5,["model","why"]])", reasoned},
          {"array too short", R"([{"state":"taken"}])",
           "invalid length 1, expected struct AgentWork with 4 elements"},
          {"no since", R"({"state":{"state":"taken"}})", "missing field `since`"},
          {"trace null", R"({"state":{"state":"taken"},"since":1,"trace":null})",
           "invalid type: null, expected a sequence"},
          {"state as string", R"({"state":"taken","since":1})",
           "invalid type: string \"taken\", expected internally tagged enum AgentWorkState"},
      },
      agent_work_from_json);
}

// Equality compares traces element by element, so the same steps in another order make different
// records.
TEST(AgentWorkJson, StepOrderMatters) {
  AgentStep a{"a", 1, "r", "A", {AgentStepOutcome::Asked{}}};
  AgentStep b{"b", 2, "r", "B", {AgentStepOutcome::NoChange{}}};
  AgentWork w1{AgentWorkState{AgentWorkState::Taken{}}, 0, std::nullopt, {a, b}};
  AgentWork w2{AgentWorkState{AgentWorkState::Taken{}}, 0, std::nullopt, {b, a}};
  EXPECT_NE(w1, w2);
}

// Unit variants accept and drop any payload members, tags match case-sensitively, and a syntax
// error is still reported after the tag has been read.
TEST(AgentWorkStateJson, ReadsInTwoPasses) {
  // The tag may sit anywhere among the members and unknown members are ignored, but a repeated tag
  // or payload key fails. In the array form the first element is the tag and the rest is the
  // payload in order. The lengths in the messages count only the payload: ["done","x","y"] has 2
  // payload elements where 1 is expected.
  run_read_cases<AgentWorkState>({
      {"members reordered", R"({"about":"y","did":"x","state":"doing"})", doing("x", "y")},
      {"extra member", R"({"about":"y","extra":[1,2],"did":"x","state":"doing"})", doing("x", "y")},
      {"tag twice", R"({"state":"doing","did":"x","about":"y","state":"doing"})",
       "duplicate field `state`"},
      {"payload key twice", R"({"state":"doing","did":"x","about":"y","did":"z"})",
       "duplicate field `did`"},
      {"no about", R"({"did":"x","state":"doing"})", "missing field `about`"},
      {"no tag", R"({"did":"x","about":"y"})", "missing field `state`"},
      {"unit ignores members", R"({"x":1,"state":"refused","why":"ignored"})",
       AgentWorkState{AgentWorkState::Refused{}}},
      {"waiting", R"({"state":"waiting","app":"editor"})",
       AgentWorkState{AgentWorkState::Waiting{"editor"}}},
      {"array doing", R"(["doing","x","y"])", doing("x", "y")},
      {"array unit with extra", R"(["taken","x"])",
       "invalid length 1, expected 0 elements in sequence"},
      {"array refused", R"(["refused"])", AgentWorkState{AgentWorkState::Refused{}}},
      {"array short payload", R"(["doing","x"])",
       "invalid length 1, expected struct variant AgentWorkState::Doing with 2 elements"},
      {"array long payload", R"(["done","x","y"])",
       "invalid length 2, expected 1 element in sequence"},
      {"empty array", "[]", "missing field `state`"},
      {"tag not a string", R"({"state":3})",
       "invalid type: integer `3`, expected variant identifier"},
      {"array tag not a string", R"([null,"x"])",
       "invalid type: null, expected variant identifier"},
      {"unknown tag", R"({"state":"Doing"})",
       "unknown variant `Doing`, expected one of `taken`, `waiting`, `doing`, `done`, `refused`"},
      {"payload not a string", R"({"state":"done","did":{"a":1}})",
       "invalid type: map, expected a string"},
      {"a string", R"("taken")",
       "invalid type: string \"taken\", expected internally tagged enum AgentWorkState"},
      {"syntax error after the tag", R"({"state":"taken","x":[1,}})", "expected value"},
  });
}

TEST(AgentStepOutcomeJson, Reads) {
  // Outcome tags are written in snake_case.
  EXPECT_EQ(agent_outcome_to_json({AgentStepOutcome::NoChange{}}), R"({"outcome":"no_change"})");
  // Here Refused carries a why, so ["refused"] fails for lacking it. Tags must be strings and
  // match case-sensitively.
  run_read_cases<AgentStepOutcome>(
      {
          {"no change", R"({"outcome":"no_change"})",
           AgentStepOutcome{AgentStepOutcome::NoChange{}}},
          {"refused", R"({"why":"policy","outcome":"refused"})",
           AgentStepOutcome{AgentStepOutcome::Refused{"policy"}}},
          {"upper-case first letter", R"({"outcome":"No_change"})",
           "unknown variant `No_change`, expected one of `asked`, `applied`, `no_change`, "
           "`refused`"},
          {"tag is a number", R"({"outcome":2})",
           "invalid type: integer `2`, expected variant identifier"},
          {"refused array short", R"(["refused"])",
           "invalid length 0, expected struct variant AgentStepOutcome::Refused with 1 element"},
          {"a number", "2",
           "invalid type: integer `2`, expected internally tagged enum AgentStepOutcome"},
      },
      agent_outcome_from_json);
}

TEST(AgentStepJson, Reads) {
  AgentStep bare{"", 0, "r", "L", {AgentStepOutcome::Asked{}}};
  // An empty id and a zero sequence are left out, as they are inside a trace.
  EXPECT_EQ(to_json(bare), R"({"resource":"r","label":"L","outcome":{"outcome":"asked"}})");
  // In the array form a wrongly typed element fails, and the outcome may itself be an array.
  run_read_cases<AgentStep>({
      {"written form", R"({"resource":"r","label":"L","outcome":{"outcome":"asked"}})", bare},
      {"sequence as a string", R"(["","0"])", "invalid type: string \"0\", expected u64"},
      {"array of all five", R"(["",0,"r","L",["asked"]])", bare},
      {"empty array", "[]", "invalid length 2, expected struct AgentStep with 5 elements"},
      {"no outcome", R"({"resource":"r","label":"L"})", "missing field `outcome`"},
  });
}

TEST(AgentReasoningJson, Reads) {
  // No reasoning is written as a bare null.
  EXPECT_EQ(agent_reasoning_to_json(std::nullopt), "null");
  EXPECT_EQ(agent_reasoning_to_json(AgentReasoning{ReasoningRoute::Model, "fast"}),
            R"({"route":"model","why":"fast"})");
  using R = std::optional<AgentReasoning>;
  // why defaults to empty when absent, and the route is read either from its name or from a
  // one-member object keyed by it.
  run_read_cases<R>(
      {
          {"null", "null", R{}},
          {"route only", R"({"route":"floor"})", R{AgentReasoning{ReasoningRoute::Floor, ""}}},
          {"array route only", R"(["floor"])", R{AgentReasoning{ReasoningRoute::Floor, ""}}},
          {"route as object", R"({"route":{"model":null},"why":"w"})",
           R{AgentReasoning{ReasoningRoute::Model, "w"}}},
          {"route capitalised", R"({"route":"Model"})",
           "unknown variant `Model`, expected one of `model`, `floor`"},
          {"empty array", "[]", "invalid length 0, expected struct AgentReasoning with 2 elements"},
          {"no route", R"({"why":"w"})", "missing field `route`"},
      },
      agent_reasoning_from_json);
}

TEST(StoredAgentTransitionJson, RoundTrips) {
  StoredAgentTransition t{doing("a", "b"), 42};
  EXPECT_EQ(agent_transition_to_json(t),
            R"({"state":{"state":"doing","did":"a","about":"b"},"since":42})");
  auto back = agent_transition_from_json(agent_transition_to_json(t));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
  // A single-element array lacks since and is rejected.
  auto short_array = agent_transition_from_json(R"([["taken"]])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 1, expected struct StoredAgentTransition with 2 elements");
}

// The debug form names unit variants alone, wraps present reasoning in Some(...), and quotes
// strings, even empty ones.
TEST(AgentWorkDebug, UsesVariantNames) {
  AgentWork w{AgentWorkState{AgentWorkState::Taken{}},
              1,
              AgentReasoning{ReasoningRoute::Model, ""},
              {AgentStep{"", 0, "r", "L", {AgentStepOutcome::NoChange{}}}}};
  EXPECT_EQ(
      to_debug_string(w),
      R"(AgentWork { state: Taken, since: 1, reasoning: Some(AgentReasoning { route: Model, why: "" }), )"
      R"(trace: [AgentStep { id: "", sequence: 0, resource: "r", label: "L", outcome: NoChange }] })");
}

}  // namespace
}  // namespace chat
