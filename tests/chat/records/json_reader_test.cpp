// The strict reader beneath every record: syntax, strings, numbers, nesting and positions.
// Mention is used as the carrier: its "user" text and an ignored extra member take the inputs.
#include <gtest/gtest.h>

#include <string>

#include "read_cases.hpp"
#include "records/chat_records.hpp"

namespace chat {
namespace {

using test::ReadCase;
using test::run_read_cases;

// A mention whose user is given as raw JSON string text (quotes included).
std::string with_user(const std::string& json_string) {
  // The argument is spliced in raw, so it must carry its own quotes. Any fault in it surfaces as
  // an error of the whole Mention.
  return R"({"user":)" + json_string + R"(,"start":0,"len":0,"is_agent":false})";
}
// Expected Mention with the given user and zeros and false elsewhere, matching the fixed members
// that with_user writes.
Mention user(std::string u) {
  return Mention{std::move(u), 0, 0, false};
}

TEST(JsonStrings, DecodeAndValidate) {
  run_read_cases<Mention>({
      {"plain", with_user(R"("ada")"), user("ada")},
      {"escapes", with_user(R"("\"\\\/\b\f\n\r\t")"), user("\"\\/\b\f\n\r\t")},
      {"unicode escape", with_user(R"("\u00e9\u0041\u20AC")"),
       user("\xC3\xA9"
            "A\xE2\x82\xAC")},
      {"nul escape", with_user(R"("a\u0000b")"), user(std::string("a\0b", 3))},
      {"surrogate pair", with_user(R"("\ud83d\ude00")"), user("\xF0\x9F\x98\x80")},
      {"lone leading surrogate", with_user(R"("\ud83d")"), "lone leading surrogate in hex escape"},
      {"leading surrogate then letter", with_user(R"("\ud83dx")"),
       "lone leading surrogate in hex escape"},
      {"two leading surrogates", with_user(R"("\ud83d\ud83d")"),
       "lone leading surrogate in hex escape"},
      {"lone trailing surrogate", with_user(R"("\ude00")"),
       "lone trailing surrogate in hex escape"},
      {"bad hex", with_user(R"("\u12g4")"), "invalid escape"},
      {"unknown escape", with_user(R"("\x41")"), "invalid escape"},
      {"raw line feed", with_user("\"a\nb\""),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"literal UTF-8", with_user("\"\xE6\x97\xA5\xF0\x9F\x98\x80\""),
       user("\xE6\x97\xA5\xF0\x9F\x98\x80")},
      {"invalid byte", with_user("\"a\xFF\""), "invalid UTF-8 in string"},
      {"overlong", with_user("\"\xC0\x80\""), "invalid UTF-8 in string"},
      {"encoded surrogate", with_user("\"\xED\xA0\x80\""), "invalid UTF-8 in string"},
      {"above U+10FFFF", with_user("\"\xF4\x90\x80\x80\""), "invalid UTF-8 in string"},
      {"truncated sequence", with_user("\"\xE6\x97\""), "invalid UTF-8 in string"},
      {"invalid UTF-8 in an ignored member",
       "{\"x\":\"\xC3\",\"user\":\"u\",\"start\":0,\"len\":0,\"is_agent\":false}",
       "invalid UTF-8 in string"},
      {"unterminated", R"({"user":"abc)", "EOF while parsing a string"},
      {"escape at the end", R"({"user":"abc\)", "EOF while parsing a string"},
  });
}

TEST(JsonSyntax, RefusesMalformedInput) {
  // Numbers follow strict JSON grammar. A value that would become infinite is refused as out of
  // range, while one that underflows, like 1e-400, is accepted. An integer too long for i64 still
  // reads in an ignored member, and -0 is accepted as start 0.
  run_read_cases<Mention>({
      {"whitespace around", " \t\r\n" + with_user(R"("a")") + "\n ", user("a")},
      {"trailing characters", with_user(R"("a")") + " 1", "trailing characters"},
      {"missing colon", R"({"user" "a"})", "expected `:`"},
      {"missing comma", R"({"user":"a" "start":0})", "expected `,` or `}`"},
      {"trailing comma in object", R"({"user":"a",})", "trailing comma"},
      {"trailing comma in array", R"(["a",0,0,false,])", "trailing comma"},
      {"missing comma in array", R"(["a" 0])", "expected `,` or `]`"},
      {"non-string key", R"({user:"a"})", "key must be a string"},
      {"bad literal", R"({"x":tru,"user":"a"})", "expected ident"},
      {"bad literal at end", R"({"x":nul)", "EOF while parsing a value"},
      {"leading zero", R"({"x":01})", "invalid number"},
      {"bare minus", R"({"x":-})", "invalid number"},
      {"dot without digits", R"({"x":1.})", "invalid number"},
      {"exponent without digits", R"({"x":1e+})", "invalid number"},
      {"plus sign", R"({"x":+1})", "expected value"},
      {"single quotes", R"({'user':'a'})", "key must be a string"},
      {"unclosed object", R"({"user":"a")", "EOF while parsing an object"},
      {"unclosed array", R"(["a",0)", "EOF while parsing a list"},
      {"nothing after colon", R"({"user":)", "EOF while parsing a value"},
      {"only whitespace", "  ", "EOF while parsing a value"},
      {"huge exponent", R"({"x":1e400})", "number out of range"},
      {"huge exponent after a fraction", R"({"x":-0.0001e313})", "number out of range"},
      {"huge integer", R"({"x":)" + std::string(400, '9') + "}", "number out of range"},
      {"tiny number is fine", R"({"x":1e-400,"user":"a","start":0,"len":0,"is_agent":false})",
       user("a")},
      {"long integer within double range is fine",
       R"({"x":123456789012345678901234567890,"user":"a","start":0,"len":0,"is_agent":false})",
       user("a")},
      {"minus zero is zero", R"(["a",-0,0,false])", user("a")},
  });
}

// `levels` nested arrays inside an ignored member of the Mention object (which is level 1).
std::string nested(int levels) {
  // The Mention object is level 1, so nested(n) reaches n + 1 levels in total. For example,
  // nested(126) reaches 127.
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') +
         R"(,"user":"u","start":0,"len":0,"is_agent":false})";
}

TEST(JsonSyntax, NestingBudget) {
  // 127 levels read and 128 are refused. The unclosed case fails on depth before reaching the end
  // of input, so depth is checked as each level opens.
  run_read_cases<Mention>({
      {"127 levels", nested(126), user("u")},
      {"128 levels", nested(127), "recursion limit exceeded"},
      {"deep unclosed input", R"({"x":)" + std::string(100000, '['), "recursion limit exceeded"},
  });
  // The budget holds for every level, not only ignored members.
  auto deep = from_json<Mention>(std::string(100000, '{'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "key must be a string");
}

TEST(JsonPositions, LineAndColumnOfTheFault) {
  struct Case {
    std::string input;
    std::size_t line, column;
  };
  std::vector<Case> cases = {
      {R"({"user":"a","user":"b"})", 1, 13},  // the second key
      {"{\n\"user\": 7}", 2, 9},              // the value
      {"{\r\n  \"user\":\"a\"\n}", 3, 1},     // missing field, at the closing brace
      {"{\"user\":\"a\xFF\"}", 1, 11},        // the invalid byte
      {"[\"a\",0,0,false,1]", 1, 16},         // the first extra element
      {"{\"user\":\"a\",\"start\":0,\"len\":0,\"is_agent\":false}\n\n  x", 3, 3},
  };
  // Both position numbers are checked for every case, with the full error streamed so a mismatch
  // shows the message too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = from_json<Mention>(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line, c.line) << r.error();
    EXPECT_EQ(r.error().column, c.column) << r.error();
  }
}

}  // namespace
}  // namespace chat
