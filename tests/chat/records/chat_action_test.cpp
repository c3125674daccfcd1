// The "chat.action" payload: every variant's text form, value tree and reader.
#include "records/chat_action.hpp"

#include <gtest/gtest.h>

#include "read_cases.hpp"

namespace chat {
namespace {

using test::ReadCase;
using test::run_read_cases;
using A = ChatAction;

// Adapter that gives run_read_cases a reader taking std::string. It forwards to the text overload
// of chat_action_from_json, so every case in the Reads test goes through that overload and not the
// byte-span one.
JsonResult<ChatAction> read_text(const std::string& s) {
  return chat_action_from_json(s);
}

// One action of every variant, in variant order.
std::vector<ChatAction> every_variant() {
  // The work record fills every part: a Doing state, a reasoning entry and one step with an
  // Applied outcome. This exercises the nested work record with its optional parts present. The
  // Reads test covers the Taken state with them absent.
  AgentWork work{
      AgentWorkState{AgentWorkState::Doing{"drafted", "the summary"}},
      1700000000,
      AgentReasoning{ReasoningRoute::Model, "asked by name"},
      {AgentStep{"s1", 1, "chat.channel:c_1", "Read the thread", {AgentStepOutcome::Applied{}}}}};
  // Element order must follow the variant's alternative order, because the round-trip test expects
  // element i to hold variant index i. A new variant needs its example at the matching position
  // and a higher expected count. The SendMessage fills every optional member and carries multibyte
  // UTF-8 text, so the writer and the reader both handle non-ASCII bytes.
  return {
      A{A::SendMessage{"c_1",
                       "m_1",
                       "u_ada",
                       1700000000,
                       "hi @Bob \xF0\x9F\x91\x8B",
                       "m_0",
                       Attachment{Attachment::Image{"cat.png", std::string(64, 'a'), 640, 480}},
                       {Mention{"u_bob", 3, 4, false}},
                       ResourceRef{"doc", "d_1", "Spec", Span{0, 5, SpanUnit::Chars}}}},
      A{A::EditMessage{"c_1", "m_1", "edited", 1700000100}},
      A{A::DeleteMessage{"c_1", "m_1"}},
      A{A::AddReaction{"c_1", "m_1", "\xF0\x9F\x91\x8D", "u_ada"}},
      A{A::RemoveReaction{"c_1", "m_1", "\xF0\x9F\x91\x8D", "u_ada"}},
      A{A::PinMessage{"c_1", "m_1", true}},
      A{A::CreateChannel{"w_1", "cat_1", "c_2", "voice room", ChannelKind::Voice}},
      A{A::CreateCategory{"w_1", "cat_2", "Projects"}},
      A{A::RenameCategory{"cat_2", "Archive"}},
      A{A::DeleteCategory{"cat_2"}},
      A{A::SetCategoryCollapsed{"cat_1", true}},
      A{A::ReorderChannel{"c_2", false}},
      A{A::RenameChannel{"c_2", "lounge"}},
      A{A::DeleteChannel{"c_2"}},
      A{A::ArchiveChannel{"c_1", true}},
      A{A::MarkRead{"c_1", "u_ada", 12}},
      A{A::SetAgentWork{"c_1", "m_1", work, "On it."}},
      A{A::JoinCall{"c_v", "u_ada"}},
      A{A::LeaveCall{"c_v", "u_ada"}},
      A{A::SetCallState{"c_v", "u_ada", true, false, false, true}},
      A{A::SetScreenShare{"c_v", "u_ada", true}},
      A{A::SetCallTicket{"c_v", "u_ada", R"({"node":"k","addrs":[]})"}},
  };
}

// Each example goes through three paths that must agree: the text writer, the value-tree writer,
// and the reader fed both a string and raw bytes.
TEST(ChatActionJson, EveryVariantRoundTripsAndMatchesItsValueTree) {
  auto actions = every_variant();
  // Together with the per-element index check, this fixes the list at one example per alternative
  // for 22 alternatives. If a variant is added without an example, the test fails here.
  ASSERT_EQ(actions.size(), 22u);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    // The debug form names the failing variant in gtest's output, so a broken variant can be found
    // without counting indexes.
    SCOPED_TRACE(to_debug_string(a));
    EXPECT_EQ(a.value.index(), i);
    std::string text = chat_action_to_json(a);
    nlohmann::ordered_json tree = chat_action_to_value(a);
    // The externally tagged form is an object with exactly one member, the variant name, whose
    // value is the body. A second member here would mean the writer's shape has changed.
    ASSERT_TRUE(tree.is_object());
    ASSERT_EQ(tree.size(), 1u);
    // ordered_json keeps insertion order, so its dump matches the text writer only if both writers
    // use the same key order, names and value forms.
    EXPECT_EQ(tree.dump(), text);  // same names, order and values
    auto back = chat_action_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, a);
    // Viewing the same text as bytes checks that the byte-span overload of the reader decodes
    // exactly as the string overload does. The span borrows text's storage, and text lives until
    // the end of the loop body.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size());
    auto from_bytes = chat_action_from_json(bytes);
    ASSERT_TRUE(from_bytes) << from_bytes.error();
    EXPECT_EQ(*from_bytes, a);
  }
}

// A message with no optional parts is still written with all nine members in declaration order.
// Absent optionals appear as null and the empty mention list appears as [], so none of them is
// left out.
TEST(ChatActionJson, WritesEveryFieldOfABareMessage) {
  A bare{A::SendMessage{
      "c_1", "m_1", "u_1", 5, "hello", std::nullopt, std::nullopt, {}, std::nullopt}};
  EXPECT_EQ(chat_action_to_json(bare),
            R"({"SendMessage":{"channel":"c_1","id":"m_1","author":"u_1","ts":5,"text":"hello",)"
            R"("parent":null,"attachment":null,"mentions":[],"reference":null}})");
  EXPECT_EQ(chat_action_to_json(A{A::DeleteChannel{"c_2"}}), R"({"DeleteChannel":{"id":"c_2"}})");
  // A negative count is written unchanged: count is signed, and the writer does not clamp it.
  EXPECT_EQ(chat_action_to_json(A{A::MarkRead{"c", "u", -2}}),
            R"({"MarkRead":{"channel":"c","user":"u","count":-2}})");
}

// The exact text of each variant, written by hand from the table of key names: a misspelt key,
// a key out of order or a value in another form, in the writer or the reader, fails its row.
TEST(ChatActionJson, EachVariantsExactText) {
  // Pairs an action with its expected text, written by hand rather than produced by the writer
  // under test.
  struct Row {
    ChatAction action;
    std::string text;
  };
  // A Taken state with no reasoning and no steps. In the expected text, the work record leaves
  // these out entirely rather than writing null, unlike a message's members. The state is written
  // as an object whose "state" key holds the lower-case name.
  const AgentWork taken{AgentWorkState{AgentWorkState::Taken{}}, 1700, std::nullopt, {}};
  // The rows vary from every_variant on purpose: a negative ts, a File attachment instead of an
  // Image, a reference with no span, an agent mention, and the opposite booleans.
  const Row rows[] = {
      {A{A::SendMessage{"c",
                        "m",
                        "u",
                        -7,
                        "hi",
                        "p",
                        Attachment{attachment::File{"a.pdf", "ab", 77}},
                        {Mention{"u_b", 6, 4, true}},
                        ResourceRef{"doc", "d1", "Notes", std::nullopt}}},
       R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":-7,"text":"hi","parent":"p",)"
       R"("attachment":{"File":{"name":"a.pdf","blob":"ab","size":77}},)"
       R"("mentions":[{"user":"u_b","start":6,"len":4,"is_agent":true}],)"
       R"("reference":{"kind":"doc","id":"d1","label":"Notes","span":null}}})"},
      {A{A::EditMessage{"c", "m", "t", 9}},
       R"({"EditMessage":{"channel":"c","id":"m","text":"t","ts":9}})"},
      {A{A::DeleteMessage{"c", "m"}}, R"({"DeleteMessage":{"channel":"c","id":"m"}})"},
      {A{A::AddReaction{"c", "m", "e", "u"}},
       R"({"AddReaction":{"channel":"c","msg":"m","emoji":"e","user":"u"}})"},
      {A{A::RemoveReaction{"c", "m", "e", "u"}},
       R"({"RemoveReaction":{"channel":"c","msg":"m","emoji":"e","user":"u"}})"},
      {A{A::PinMessage{"c", "m", true}},
       R"({"PinMessage":{"channel":"c","msg":"m","pinned":true}})"},
      {A{A::CreateChannel{"w", "k", "c", "n", ChannelKind::Voice}},
       R"({"CreateChannel":{"workspace":"w","category":"k","id":"c","name":"n","kind":"Voice"}})"},
      {A{A::CreateCategory{"w", "k", "n"}},
       R"({"CreateCategory":{"workspace":"w","id":"k","name":"n"}})"},
      {A{A::RenameCategory{"k", "n"}}, R"({"RenameCategory":{"id":"k","name":"n"}})"},
      {A{A::DeleteCategory{"k"}}, R"({"DeleteCategory":{"id":"k"}})"},
      {A{A::SetCategoryCollapsed{"k", false}},
       R"({"SetCategoryCollapsed":{"id":"k","collapsed":false}})"},
      {A{A::ReorderChannel{"c", true}}, R"({"ReorderChannel":{"id":"c","up":true}})"},
      {A{A::RenameChannel{"c", "n"}}, R"({"RenameChannel":{"id":"c","name":"n"}})"},
      {A{A::DeleteChannel{"c"}}, R"({"DeleteChannel":{"id":"c"}})"},
      {A{A::ArchiveChannel{"c", true}}, R"({"ArchiveChannel":{"id":"c","archived":true}})"},
      {A{A::MarkRead{"c", "u", 12}}, R"({"MarkRead":{"channel":"c","user":"u","count":12}})"},
      {A{A::SetAgentWork{"c", "m", taken, "s"}},
       R"({"SetAgentWork":{"channel":"c","msg":"m",)"
       R"("work":{"state":{"state":"taken"},"since":1700},"say":"s"}})"},
      {A{A::JoinCall{"c", "u"}}, R"({"JoinCall":{"channel":"c","user":"u"}})"},
      {A{A::LeaveCall{"c", "u"}}, R"({"LeaveCall":{"channel":"c","user":"u"}})"},
      {A{A::SetCallState{"c", "u", true, false, true, false}},
       R"({"SetCallState":{"channel":"c","user":"u","talking":true,"muted":false,)"
       R"("deafened":true,"audio_only":false}})"},
      {A{A::SetScreenShare{"c", "u", false}},
       R"({"SetScreenShare":{"channel":"c","user":"u","sharing":false}})"},
      {A{A::SetCallTicket{"c", "u", "t"}},
       R"({"SetCallTicket":{"channel":"c","user":"u","ticket":"t"}})"},
  };
  // Compile-time guard: adding an alternative to the variant without adding a row stops the build.
  static_assert(std::size(rows) == std::variant_size_v<decltype(A::value)>);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.action.value.index(), i);  // one row per variant, in table order
    // Both writers are checked against the hand-written text, not only against each other as in
    // the round-trip test.
    EXPECT_EQ(chat_action_to_json(row.action), row.text);
    EXPECT_EQ(chat_action_to_value(row.action).dump(), row.text);
    auto back = chat_action_from_json(row.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, row.action);
  }
}

TEST(ChatActionJson, Reads) {
  // Expected value for every form of the minimal message below: null members, left-out members,
  // reversed keys, an extra member and the array form.
  A bare{A::SendMessage{
      "c_1", "m_1", "u_1", 5, "hello", std::nullopt, std::nullopt, {}, std::nullopt}};
  // The reader's unknown-variant message lists every alternative in backquotes, in variant order.
  // Adding or renaming a variant changes this expected string.
  std::string all22 =
      "`SendMessage`, `EditMessage`, `DeleteMessage`, `AddReaction`, `RemoveReaction`, "
      "`PinMessage`, `CreateChannel`, `CreateCategory`, `RenameCategory`, `DeleteCategory`, "
      "`SetCategoryCollapsed`, `ReorderChannel`, `RenameChannel`, `DeleteChannel`, "
      "`ArchiveChannel`, `MarkRead`, `SetAgentWork`, `JoinCall`, `LeaveCall`, `SetCallState`, "
      "`SetScreenShare`, `SetCallTicket`";
  // Builds an EditMessage that differs only in ts, for the cases at and beyond the i64 range.
  auto edit = [](std::int64_t ts) { return A{A::EditMessage{"c", "m", "t", ts}}; };
  // Expected work for the array case below, where the record is read from [["taken"],1]. The state
  // is given as a one-element array and since as 1; reasoning and steps are absent.
  AgentWork taken{AgentWorkState{AgentWorkState::Taken{}}, 1, std::nullopt, {}};
  // The cases pin several reader rules. Missing optional members default. Unknown members in a
  // body are ignored. The outer object must hold exactly one member. The array form of SendMessage
  // accepts 7 to 9 elements, and SetAgentWork accepts 3 or 4. Integers past i64 are refused:
  // 9223372036854775808 as an invalid value, and -9223372036854775809 as a floating point. A bare
  // variant name is refused, because every alternative has fields.
  run_read_cases<ChatAction>(
      {
          {"bare message, all written",
           R"({"SendMessage":{"channel":"c_1","id":"m_1","author":"u_1","ts":5,"text":"hello","parent":null,"attachment":null,"mentions":[],"reference":null}})",
           bare},
          {"bare message, four left out",
           R"({"SendMessage":{"channel":"c_1","id":"m_1","author":"u_1","ts":5,"text":"hello"}})",
           bare},
          {"reverse order",
           R"({"SendMessage":{"reference":null,"mentions":[],"attachment":null,"parent":null,"text":"hello","ts":5,"author":"u_1","id":"m_1","channel":"c_1"}})",
           bare},
          {"extra member in body",
           R"({"SendMessage":{"channel":"c_1","id":"m_1","author":"u_1","ts":5,"text":"hello","client":{"v":[1]}}})",
           bare},
          {"whitespace around",
           " \n\t{ \"SendMessage\" : [ \"c_1\",\"m_1\",\"u_1\",5,\"hello\",null,null ] }\r\n",
           bare},
          {"extra member in outer object",
           R"({"DeleteChannel":{"id":"c"},"DeleteCategory":{"id":"c"}})", "expected `}`"},
          {"lower-case variant", R"({"sendMessage":{}})",
           "unknown variant `sendMessage`, expected one of " + all22},
          {"bare string naming a variant", R"("DeleteChannel")",
           "invalid type: unit variant, expected struct variant"},
          {"bare other string", R"("Nope")", "unknown variant `Nope`, expected one of " + all22},
          {"id twice", R"({"DeleteMessage":{"channel":"c","id":"m","id":"n"}})",
           "duplicate field `id`"},
          {"empty DeleteChannel body", R"({"DeleteChannel":{}})", "missing field `id`"},
          {"empty DeleteChannel array", R"({"DeleteChannel":[]})",
           "invalid length 0, expected struct variant ChatAction::DeleteChannel with 1 element"},
          {"message array of seven", R"({"SendMessage":["c_1","m_1","u_1",5,"hello",null,null]})",
           bare},
          {"message array of six", R"({"SendMessage":["c_1","m_1","u_1",5,"hello",null]})",
           "invalid length 6, expected struct variant ChatAction::SendMessage with 9 elements"},
          {"message array of eight",
           R"({"SendMessage":["c_1","m_1","u_1",5,"hello",null,null,[]]})", bare},
          {"message array of ten",
           R"({"SendMessage":["c_1","m_1","u_1",5,"hello",null,null,[],null,1]})",
           "invalid length 10, expected struct variant ChatAction::SendMessage with 9 elements"},
          {"agent work array without say", R"({"SetAgentWork":["c","m",[["taken"],1]]})",
           A{A::SetAgentWork{"c", "m", taken, std::nullopt}}},
          {"agent work array of two", R"({"SetAgentWork":["c","m"]})",
           "invalid length 2, expected struct variant ChatAction::SetAgentWork with 4 elements"},
          {"ts -5", R"({"EditMessage":{"channel":"c","id":"m","text":"t","ts":-5}})", edit(-5)},
          {"ts i64 min", R"({"EditMessage":["c","m","t",-9223372036854775808]})", edit(INT64_MIN)},
          {"ts 1.5", R"({"EditMessage":{"channel":"c","id":"m","text":"t","ts":1.5}})",
           "invalid type: floating point `1.5`, expected i64"},
          {"ts above i64",
           R"({"EditMessage":{"channel":"c","id":"m","text":"t","ts":9223372036854775808}})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"ts below i64", R"({"EditMessage":["c","m","t",-9223372036854775809]})",
           "invalid type: floating point `-9223372036854775809`, expected i64"},
          {"talking as string",
           R"({"SetCallState":{"channel":"c","user":"u","talking":"true","muted":false,"deafened":false,"audio_only":false}})",
           "invalid type: string \"true\", expected a boolean"},
          {"body null", R"({"SendMessage":null})",
           "invalid type: null, expected struct variant ChatAction::SendMessage"},
          {"body string", R"({"JoinCall":"c"})",
           "invalid type: string \"c\", expected struct variant ChatAction::JoinCall"},
          {"mentions null",
           R"({"SendMessage":{"channel":"c_1","id":"m_1","author":"u_1","ts":5,"text":"hello","mentions":null}})",
           "invalid type: null, expected a sequence"},
          {"kind lower case",
           R"({"CreateChannel":{"workspace":"w","category":"c","id":"i","name":"n","kind":"voice"}})",
           "unknown variant `voice`, expected one of `Text`, `Voice`"},
          {"attachment as bare name", R"({"SendMessage":["c","m","u",1,"t",null,"File"]})",
           "invalid type: unit variant, expected struct variant"},
          {"empty outer object", "{}", "expected a variant name"},
          {"outer array", R"([{"DeleteChannel":{"id":"c"}}])", "expected an object or a string"},
          {"outer number", "1", "expected an object or a string"},
          {"empty input", "", "EOF while parsing a value"},
          {"trailing characters", R"({"DeleteChannel":{"id":"c"}} x)", "trailing characters"},
          {"two payloads", R"({"DeleteChannel":{"id":"c"}}{"DeleteChannel":{"id":"c"}})",
           "trailing characters"},
          {"unterminated", R"({"DeleteChannel":{"id":"c)", "EOF while parsing a string"},
          {"missing colon", R"({"DeleteChannel" {"id":"c"}})", "expected `:`"},
      },
      read_text);
}

TEST(ChatActionJson, ErrorsCarryLineAndColumn) {
  // The error is in count, which comes before the body's missing channel and user. So the type
  // error is reported, not the missing fields.
  auto r =
      chat_action_from_json(std::string_view("{\n  \"MarkRead\": {\n    \"count\": 1.5\n  }\n}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 14u);
  // to_string appends " at line L column C" to the message.
  EXPECT_EQ(r.error().to_string(),
            "invalid type: floating point `1.5`, expected i64 at line 3 column 14");

  auto missing = chat_action_from_json(std::string_view("{\"DeleteChannel\":{\n}}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `id`");
  EXPECT_EQ(missing.error().line, 2u);
  EXPECT_EQ(missing.error().column, 1u);
}

// The debug form is the variant name followed by braced "field: value" pairs in declaration order.
// Strings are quoted, absent optionals print None and empty lists print [].
TEST(ChatActionDebug, VariantThenFieldsInOrder) {
  EXPECT_EQ(to_debug_string(A{A::SetScreenShare{"c_v", "u_1", true}}),
            R"(SetScreenShare { channel: "c_v", user: "u_1", sharing: true })");
  std::ostringstream os;
  // Streaming an action with operator<< yields the same debug form as to_debug_string.
  os << A{A::SendMessage{"c", "m", "u", 1, "t", std::nullopt, std::nullopt, {}, std::nullopt}};
  EXPECT_EQ(os.str(),
            R"(SendMessage { channel: "c", id: "m", author: "u", ts: 1, text: "t", parent: None, )"
            R"(attachment: None, mentions: [], reference: None })");
}

}  // namespace
}  // namespace chat
