/*
 * Table-driven and single tests for the chat action builders and helpers. extract_mentions is
 * checked on mention boundaries, case folding, byte offsets, longest-name choice and invalid
 * UTF-8. Generated channel, category and message ids must be prefixed version-4 UUIDs. The clock
 * helpers must track the system clock. The builders, set_call_state_action among them, must fill
 * each field of their ChatAction variant in the expected order.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "actions/builders.hpp"

namespace chat {
namespace {

// One row of the mention table: the label that names the generated test, the input text, the
// candidates to match against, and the mentions expected back in text order.
struct MentionCase {
  const char* what;
  std::string text;
  std::vector<MentionCandidate> candidates;
  std::vector<Mention> expected;
};

// Two candidates where one name is a prefix of the other, so most rows also check that the longer
// name wins when both fit.
const std::vector<MentionCandidate> kAnnAnna = {{"u_ann", "Ann", false}, {"u_anna", "Anna", false}};

class ExtractMentionsTest : public ::testing::TestWithParam<MentionCase> {};

// The label is streamed into the failure message, so a failing row can be found in the table.
TEST_P(ExtractMentionsTest, FindsTheExpectedMentions) {
  const MentionCase& c = GetParam();
  EXPECT_EQ(extract_mentions(c.text, c.candidates), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractMentionsTest,
    ::testing::Values(
        MentionCase{"longest name wins", "@anna hi", kAnnAnna, {{"u_anna", 0, 5, false}}},
        MentionCase{"shorter name alone", "@ann hi", kAnnAnna, {{"u_ann", 0, 4, false}}},
        MentionCase{"at sign after a letter", "mail x@anna", kAnnAnna, {}},
        MentionCase{"at sign after a blank", "hi @Anna", kAnnAnna, {{"u_anna", 3, 5, false}}},
        MentionCase{"after a tab and a newline",
                    "a\t@ann\n@anna",
                    kAnnAnna,
                    {{"u_ann", 2, 4, false}, {"u_anna", 7, 5, false}}},
        MentionCase{"after a no-break space", "x\u00a0@ann", kAnnAnna, {{"u_ann", 3, 4, false}}},
        MentionCase{"name followed by a letter", "@annax", kAnnAnna, {}},
        MentionCase{"name followed by a digit", "@anna2", kAnnAnna, {}},
        MentionCase{"name followed by a non-ASCII letter", "@annaé", kAnnAnna, {}},
        MentionCase{"name followed by a comma", "@anna, hi", kAnnAnna, {{"u_anna", 0, 5, false}}},
        MentionCase{"name followed by an emoji", "@anna🎉", kAnnAnna, {{"u_anna", 0, 5, false}}},
        MentionCase{"name at the end", "ping @ann", kAnnAnna, {{"u_ann", 5, 4, false}}},
        MentionCase{
            "capitals match through lower-casing", "@ANNA!", kAnnAnna, {{"u_anna", 0, 5, false}}},
        MentionCase{
            "non-ASCII capitals", "@ÉMILE", {{"u_e", "Émile", false}}, {{"u_e", 0, 7, false}}},
        MentionCase{"a length-changing capital makes case exact",
                    "\u0130 @ANNA @Anna",
                    kAnnAnna,
                    {{"u_anna", 9, 5, false}}},
        MentionCase{"a name whose lower case changes length is passed over when folding",
                    "@i\u0307x",
                    {{"u_dot", "\u0130x", false}},
                    {}},
        MentionCase{"a length-changing name matches as written in exact mode",
                    "\u0130 @\u0130x",
                    {{"u_dot", "\u0130x", false}},
                    {{"u_dot", 3, 4, false}}},
        MentionCase{"offsets count bytes", "é @ann", kAnnAnna, {{"u_ann", 3, 4, false}}},
        MentionCase{"two mentions in text order",
                    "@anna and @ann",
                    kAnnAnna,
                    {{"u_anna", 0, 5, false}, {"u_ann", 10, 4, false}}},
        MentionCase{"agent flag carried",
                    "@Helper go",
                    {{"u_bot", "Helper", true}},
                    {{"u_bot", 0, 7, true}}},
        MentionCase{"multi-word names",
                    "@Mara Lindqvist ok",
                    {{"u_m", "Mara", false}, {"u_ml", "Mara Lindqvist", false}},
                    {{"u_ml", 0, 15, false}}},
        MentionCase{"empty name never matches", "@ x @", {{"u_empty", "", false}}, {}},
        MentionCase{"no at sign", "anna", kAnnAnna, {}},
        MentionCase{"doubled at sign", "@@anna", kAnnAnna, {}},
        MentionCase{"equal lengths keep the given order",
                    "@abc",
                    {{"u_1", "abc", false}, {"u_2", "ABC", false}},
                    {{"u_1", 0, 4, false}}},
        MentionCase{"invalid UTF-8 before the at sign", "\xff@ann", kAnnAnna, {}},
        MentionCase{"invalid UTF-8 after the name ends it",
                    "@Ann\xff",
                    kAnnAnna,
                    {{"u_ann", 0, 4, false}}}),
    [](const ::testing::TestParamInfo<MentionCase>& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so every other
      // character of the label becomes an underscore. Two labels that map to the same name would
      // make the suite fail to register, so labels must stay distinct after this mapping.
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Lower-casing U+1E9E shrinks by a byte and lower-casing U+0130 grows by one: the totals agree
// but offsets between them move, and matching the folded text at the written offsets would
// report "@Xann" as a mention of Anna. Matching must stay exact as to case.
TEST(ExtractMentions, OffsetsThatMoveInsideTheTextKeepCaseExact) {
  // With the length-changing characters on both sides, "@Xanna" must yield no mention at all.
  EXPECT_EQ(extract_mentions("\u1e9e @Xanna \u0130", kAnnAnna), std::vector<Mention>{});
  // Here the match is exact as to case, and the offset is 3: two bytes for the leading capital
  // plus one for the blank.
  EXPECT_EQ(extract_mentions("\u0130 @Anna \u1e9e", kAnnAnna),
            (std::vector<Mention>{{"u_anna", 3, 5, false}}));
}

// Each of the 50 rounds makes one id of each kind. After its prefix, an id must be exactly 32
// lowercase hex digits.
TEST(CreatedIds, ArePrefixedVersion4Uuids) {
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The pairs bind each fresh id to the prefix its generator must use. The single `seen` set
    // spans all three kinds, so a repeat anywhere in the 150 ids fails.
    for (auto [id, prefix] : {std::pair{new_channel_id(), std::string("c_")},
                              std::pair{new_category_id(), std::string("cat_")},
                              std::pair{new_message_id(), std::string("m_")}}) {
      ASSERT_TRUE(id.starts_with(prefix)) << id;
      const std::string digits = id.substr(prefix.size());
      ASSERT_TRUE(std::regex_match(digits, hex)) << id;
      // In the 32-digit form with no dashes, index 12 is the first digit of the third UUID group,
      // where the version nibble lives. Index 16 starts the fourth group, whose top bits mark the
      // variant.
      EXPECT_EQ(digits[12], '4') << id;                                          // version
      EXPECT_NE(std::string("89ab").find(digits[16]), std::string::npos) << id;  // variant
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
  // The prefix plus 32 digits gives the total length: 2+32 for "c_" and "m_", and 4+32 for "cat_".
  EXPECT_EQ(new_channel_id().size(), 34u);
  EXPECT_EQ(new_category_id().size(), 36u);
  EXPECT_EQ(new_message_id().size(), 34u);
}

// Both helpers return whole Unix seconds. A tolerance of 2 seconds absorbs the moment the test
// crosses a second boundary.
TEST(Clocks, ReadTheSystemTime) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(static_cast<double>(unix_now()), static_cast<double>(now), 2.0);
  EXPECT_NEAR(static_cast<double>(unix_now_or_zero()), static_cast<double>(now), 2.0);
}

// The three flags passed to set_call_state_action land in the last three fields of SetCallState in
// order. The field before them is set to the negation of the first flag. So (true, false, true)
// becomes (false, true, false, true).
TEST(SetCallStateAction, TalkingIsTheNegationOfMuted) {
  EXPECT_EQ(set_call_state_action("c", "u", true, false, true),
            (ChatAction{ChatAction::SetCallState{"c", "u", false, true, false, true}}));
  EXPECT_EQ(set_call_state_action("c", "u", false, true, false),
            (ChatAction{ChatAction::SetCallState{"c", "u", true, false, true, false}}));
}

TEST(Builders, FillExactlyTheirVariantsFields) {
  Mention m{"u", 0, 2, false};
  // send_message_action takes no argument for the variant's last field, which must come out as
  // nullopt.
  EXPECT_EQ(send_message_action("c", "m", "u", 5, "hi", std::string("p"), std::nullopt, {m}),
            (ChatAction{ChatAction::SendMessage{
                "c", "m", "u", 5, "hi", std::string("p"), std::nullopt, {m}, std::nullopt}}));
  EXPECT_EQ(create_channel_action("ws", "cat", "c", "n", ChannelKind::Voice),
            (ChatAction{ChatAction::CreateChannel{"ws", "cat", "c", "n", ChannelKind::Voice}}));
  EXPECT_EQ(mark_read_action("c", "u", 7), (ChatAction{ChatAction::MarkRead{"c", "u", 7}}));
  EXPECT_EQ(edit_message_action("c", "m", "t", 9),
            (ChatAction{ChatAction::EditMessage{"c", "m", "t", 9}}));
  EXPECT_EQ(remove_reaction_action("c", "m", "👍", "u"),
            (ChatAction{ChatAction::RemoveReaction{"c", "m", "👍", "u"}}));
}

}  // namespace
}  // namespace chat
