/*
 * An ActionAddress encodes as "path#id", with '#', '%', control characters and DEL percent-escaped
 * in upper-case hex. Other characters, including ':' and non-ASCII UTF-8, stay literal. parse
 * reverses this, accepts lower-case escapes and refuses bad structure, escapes, raw control
 * characters or invalid UTF-8, each with its own message.
 */
#include <gtest/gtest.h>

#include "vesk_actions/address.hpp"

using vesk_actions::ActionAddress;

TEST(ActionAddress, RoundTripsThroughItsTextForm) {
  struct Case {
    ActionAddress address;
    const char* text;
  } cases[] = {
      {{"chat.channel:c_1", "open"}, "chat.channel:c_1#open"},
      {{"chat.reaction:m_1:👍", "remove"}, "chat.reaction:m_1:👍#remove"},
      {{"chat.reaction:m_1::smile:", "add"}, "chat.reaction:m_1::smile:#add"},
      {{"odd#path", "a%b"}, "odd%23path#a%25b"},
      {{"line\nbreak", "tab\tid"}, "line%0Abreak#tab%09id"},
      {{"del\x7f", "x"}, "del%7F#x"},
      {{"chat.people", "open"}, "chat.people#open"},
  };
  // Each address must encode to the text and parse back to an equal address.
  for (const auto& c : cases) {
    EXPECT_EQ(c.address.encode(), c.text);
    auto parsed = ActionAddress::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.address);
  }
  // Lower-case escapes are read too.
  EXPECT_EQ(ActionAddress::parse("a%2fb#c"), (ActionAddress{"a/b", "c"}));
}

// A missing '#' is reported before emptiness, so "" gets that message. UTF-8 is checked after
// unescaping, so "%FF" fails as invalid UTF-8 rather than as an escape.
TEST(ActionAddress, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"chat.people", "action address has no '#' between path and id"},
      {"a#b#c", "action address has more than one '#'"},
      {"#open", "action address has an empty path"},
      {"chat.people#", "action address has an empty action id"},
      {"a%2#b", "action address has a malformed escape in its path"},
      {"a%#b", "action address has a malformed escape in its path"},
      {"a#b%zz", "action address has a malformed escape in its action id"},
      {"a#b%4", "action address has a malformed escape in its action id"},
      {"a\nb#c", "action address has a control character in its path"},
      {"a%FF#c", "action address path is not valid UTF-8"},
      {"a#\xc3", "action address action id is not valid UTF-8"},
      {"", "action address has no '#' between path and id"},
  };
  for (const auto& c : cases) {
    auto parsed = ActionAddress::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}
