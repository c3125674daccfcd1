// Fluent resources: parsing, lookups, revisions, fallback and the pseudo-locale.
#include <gtest/gtest.h>

#include <thread>

#include "vesk_ui/text/i18n.hpp"

namespace {

using vesk_ui::i18n::I18nManager;
using vesk_ui::i18n::parse_fluent;

// Nine entries, of which -brand is a term and the other eight are messages. A "###" resource
// comment and "##" group comments attach to nothing, while the "#" comment before a message
// becomes that entry's comment. The multi value's lines are indented by 4, 6 and 4 spaces.
constexpr const char* kResource = R"(### Strings of the chat window.

## Mention picker
# Tag beside an agent in the mention picker.
chat-mention-agent-tag = agent

## Identity bar
chat-identity-available = Available
chat-sidebar-add-category = ＋ Category
-brand = Vesk
welcome = Welcome to { -brand }, { $name }!
quoted = Say { "{" }hi{ "}" } and { "\u00e9" }
number = Take { 42 } steps
multi =
    First line
      indented second
    third
ref = Also: { chat-identity-available }
)";

TEST(UiFluent, ParsesMessagesTermsCommentsAndPlaceables) {
  auto res = parse_fluent(kResource);
  ASSERT_TRUE(res) << res.error();
  // Comments are not counted as entries, so the count is nine, with the term -brand at index 3.
  ASSERT_EQ(res->entries.size(), 9u);
  EXPECT_EQ(res->entries[0].id, "chat-mention-agent-tag");
  EXPECT_EQ(res->entries[0].comment, "Tag beside an agent in the mention picker.");
  EXPECT_EQ(res->entries[1].comment, "");  // group comments do not attach
  EXPECT_EQ(res->entries[3].id, "-brand");

  I18nManager m;
  // add_resource reports how many entries it took from this resource.
  ASSERT_EQ(m.add_resource("en-US", kResource).value(), 9u);
  EXPECT_EQ(m.lookup("chat-mention-agent-tag"), "agent");
  EXPECT_EQ(m.lookup("chat-sidebar-add-category"), "＋ Category");
  EXPECT_EQ(m.lookup("welcome", {{"name", std::string("Ada")}}), "Welcome to Vesk, Ada!");
  // Without the argument, the placeable is left in the output as {$name} rather than dropped.
  EXPECT_EQ(m.lookup("welcome"), "Welcome to Vesk, {$name}!");
  EXPECT_EQ(m.lookup("quoted"), "Say {hi} and é");
  EXPECT_EQ(m.lookup("number"), "Take 42 steps");
  // The shared four-space indent is stripped from every line. "indented second" started at six
  // spaces, so it keeps two.
  EXPECT_EQ(m.lookup("multi"), "First line\n  indented second\nthird");
  EXPECT_EQ(m.lookup("ref"), "Also: Available");
  // An integer argument is written in decimal, the same way a string argument is inserted.
  EXPECT_EQ(m.lookup("welcome", {{"name", std::int64_t{7}}}), "Welcome to Vesk, 7!");
  // Unknown ids and terms answer the id itself.
  EXPECT_EQ(m.lookup("no-such-message"), "no-such-message");
  // Terms can be referenced only from inside messages. Looking one up directly falls back to
  // returning the id, like an unknown message.
  EXPECT_EQ(m.lookup("-brand"), "-brand");
  EXPECT_FALSE(m.has_message("-brand"));
  EXPECT_TRUE(m.has_message("welcome"));
}

TEST(UiFluent, UnsupportedOrBrokenSyntaxIsAnErrorWithItsLine) {
  struct Case {
    const char* source;
    const char* error;
  };
  // Each source is paired with the exact error text expected, with lines counted from 1.
  const Case cases[] = {
      {"a = { $n ->\n  *[other] x\n}\n", "line 1: select expressions are not supported"},
      {"a = x\n    .title = y\n", "line 2: attributes are not supported"},
      {"a = { NUMBER($n) }\n", "line 1: functions are not supported"},
      {"a = { -term(x: 1) }\n", "line 1: parameterised terms are not supported"},
      {"a = { msg.attr }\n", "line 1: attributes are not supported"},
      {"a = { $n\n", "line 1: unclosed placeable"},
      {"a = x }\n", "line 1: unbalanced closing brace"},
      {"a = { }\n", "line 1: empty placeable"},
      {"ok = fine\n\nbad line\n", "line 3: expected \"=\" after \"bad\""},
      {"1abc = x\n", "line 1: expected a message identifier"},
      {"a =\n", "line 1: \"a\" has no value"},
      {"#no space\n", "line 1: malformed comment"},
      {"a = { \"unterminated }\n", "line 1: unclosed placeable"},
      {"a = { \"\\q\" }\n", "line 1: bad escape in string literal"},
      {"  x = 1\n", "line 1: indented line outside a message"},
  };
  for (const auto& c : cases) {
    auto r = parse_fluent(c.source);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error(), c.error) << c.source;
  }
  // A refused resource adds nothing and leaves the revision alone.
  I18nManager m;
  auto rev = m.revision();
  // The second line is broken, so the whole resource is refused, and "good" from the first line is
  // not added either.
  EXPECT_FALSE(m.add_resource("en-US", "good = yes\nbad = { $x -> }\n"));
  EXPECT_EQ(m.revision(), rev);
  EXPECT_EQ(m.lookup("good"), "good");
}

// The resource opens with a UTF-8 byte order mark and uses CRLF line ends throughout. Neither may
// leak into ids or values: the multi-line value must still come back as "a\nb".
TEST(UiFluent, ByteOrderMarkAndCrLfAreAccepted) {
  I18nManager m;
  ASSERT_TRUE(m.add_resource(
      "en-US", "\xEF\xBB\xBF# comment\r\nhello = Hello\r\nmulti =\r\n    a\r\n    b\r\n"));
  EXPECT_EQ(m.lookup("hello"), "Hello");
  EXPECT_EQ(m.lookup("multi"), "a\nb");
}

TEST(UiFluent, RevisionGrowsOnlyWhenSomethingNewIsTaken) {
  I18nManager m;
  auto r0 = m.revision();
  ASSERT_EQ(m.add_resource("en-US", "a = one\n").value(), 1u);
  auto r1 = m.revision();
  EXPECT_GT(r1, r0);
  // The same resource again is not taken: first text wins, revision unchanged.
  EXPECT_EQ(m.add_resource("en-US", "a = two\n").value(), 0u);
  EXPECT_EQ(m.revision(), r1);
  EXPECT_EQ(m.lookup("a"), "one");
}

TEST(UiFluent, CurrentLocaleFallsBackToEnglish) {
  I18nManager m;
  EXPECT_EQ(m.current_locale(), "en-US");
  ASSERT_TRUE(m.add_resource("en-US", "hello = Hello\nbye = Bye\n"));
  ASSERT_TRUE(m.add_resource("de-DE", "hello = Hallo\n"));
  m.init("de-DE");
  EXPECT_EQ(m.current_locale(), "de-DE");
  EXPECT_EQ(m.lookup("hello"), "Hallo");
  // de-DE has no "bye", so the lookup falls through to the en-US text.
  EXPECT_EQ(m.lookup("bye"), "Bye");
  m.init("en-US");
  EXPECT_EQ(m.lookup("hello"), "Hello");
}

TEST(UiFluent, PseudoLocaleTransformsTextButNotArguments) {
  I18nManager m;
  ASSERT_TRUE(m.add_resource("en-US", "hi = Hi { $who }\n"));
  m.set_pseudo_locale(true);
  EXPECT_TRUE(m.pseudo_locale());
  std::string out = m.lookup("hi", {{"who", std::string("Bob")}});
  // Only the message's own text is transformed and wrapped in brackets. The argument is appended
  // after the bracket unchanged.
  EXPECT_EQ(out, "[Ĥí ·]Bob");
  EXPECT_NE(m.lookup_plain("hi"), "Hi {$who}");
  m.set_pseudo_locale(false);
  EXPECT_EQ(m.lookup_plain("hi"), "Hi {$who}");
  // Unknown ids stay the id, pseudo or not (callers test for that).
  m.set_pseudo_locale(true);
  EXPECT_EQ(m.lookup_plain("missing-id"), "missing-id");
}

TEST(UiFluent, ReferenceCyclesDoNotHang) {
  I18nManager m;
  // a and b reference each other. The test only asks that the output begins with the alternation,
  // so expansion must stop at some depth instead of looping.
  ASSERT_TRUE(m.add_resource("en-US", "a = A{ b }\nb = B{ a }\n"));
  std::string out = m.lookup("a");
  EXPECT_TRUE(out.starts_with("ABABAB")) << out;
}

TEST(UiFluent, ManagerIsSafeAcrossThreads) {
  I18nManager m;
  std::vector<std::thread> threads;
  // Four threads each add 50 distinct messages while looking up. m3-49 is the last one added by
  // the last thread.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&m, i] {
      for (int k = 0; k < 50; ++k) {
        (void)m.add_resource("en-US", "m" + std::to_string(i) + "-" + std::to_string(k) + " = x\n");
        (void)m.lookup("m0-0");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.lookup("m3-49"), "x");
}

}  // namespace
