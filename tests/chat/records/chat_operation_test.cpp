// The "chat.operation" payload.
#include "records/chat_operation.hpp"

#include <gtest/gtest.h>

#include "read_cases.hpp"

namespace chat {
namespace {

using test::ReadCase;
using test::run_read_cases;
using O = ChatOperation;

// Adapter so run_read_cases can call the string overload of chat_operation_from_json.
JsonResult<ChatOperation> read_text(const std::string& s) {
  return chat_operation_from_json(s);
}

TEST(ChatOperationJson, WritesEveryVariant) {
  // RevealMessage appears twice to show that an absent parent is written as null, not left out.
  // The ImportAttachment path keeps leading and trailing spaces, which checks that the writer
  // passes the text through untrimmed.
  std::vector<std::pair<O, std::string>> cases = {
      {O{O::OpenWorkspace{"w"}}, R"({"OpenWorkspace":{"workspace":"w"}})"},
      {O{O::OpenChannel{"w", "c"}}, R"({"OpenChannel":{"workspace":"w","channel":"c"}})"},
      {O{O::OpenCategory{"w", "k"}}, R"({"OpenCategory":{"workspace":"w","category":"k"}})"},
      {O{O::RevealMessage{"w", "c", "m", std::nullopt}},
       R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m","parent":null}})"},
      {O{O::RevealMessage{"w", "c", "m", "p"}},
       R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m","parent":"p"}})"},
      {O{O::OpenPerson{"u"}}, R"({"OpenPerson":{"user":"u"}})"},
      {O{O::ImportAttachment{"c", " /tmp/a b.png "}},
       R"({"ImportAttachment":{"channel":"c","path":" /tmp/a b.png "}})"},
  };
  // Each pair is written and compared with its exact text, then that text is read back and
  // compared with the original operation.
  for (const auto& [op, text] : cases) {
    EXPECT_EQ(chat_operation_to_json(op), text);
    auto back = chat_operation_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, op);
  }
}

TEST(ChatOperationJson, Reads) {
  // One expected value serves the null-parent, absent-parent and four-element-array cases.
  O reveal{O::RevealMessage{"w", "c", "m", std::nullopt}};
  // The reader's unknown-variant message lists all six alternatives in variant order.
  std::string six =
      "`OpenWorkspace`, `OpenChannel`, `OpenCategory`, `RevealMessage`, `OpenPerson`, "
      "`ImportAttachment`";
  // Unlike the object form, the array form of RevealMessage needs all four elements: three and
  // five are both refused. Unknown members in a body are ignored, a second outer member is
  // refused, and a non-object body is named by its JSON type.
  run_read_cases<ChatOperation>(
      {
          {"parent null",
           R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m","parent":null}})",
           reveal},
          {"parent absent", R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m"}})",
           reveal},
          {"array with parent", R"({"RevealMessage":["w","c","m",null]})", reveal},
          {"array of three", R"({"RevealMessage":["w","c","m"]})",
           "invalid length 3, expected struct variant ChatOperation::RevealMessage with 4 "
           "elements"},
          {"array of five", R"({"RevealMessage":["w","c","m",null,null]})",
           "invalid length 5, expected struct variant ChatOperation::RevealMessage with 4 "
           "elements"},
          {"person with extra member", R"({"OpenPerson":{"user":"u","from":"search"}})",
           O{O::OpenPerson{"u"}}},
          {"person empty body", R"({"OpenPerson":{}})", "missing field `user`"},
          {"person empty array", R"({"OpenPerson":[]})",
           "invalid length 0, expected struct variant ChatOperation::OpenPerson with 1 element"},
          {"path kept byte for byte", R"({"ImportAttachment":{"channel":"c","path":"  /x\ty  "}})",
           O{O::ImportAttachment{"c", "  /x\ty  "}}},
          {"lower-case variant", R"({"openPerson":{"user":"u"}})",
           "unknown variant `openPerson`, expected one of " + six},
          {"body number", R"({"RevealMessage":4})",
           "invalid type: integer `4`, expected struct variant ChatOperation::RevealMessage"},
          {"bare name", R"("OpenPerson")", "invalid type: unit variant, expected struct variant"},
          {"second member", R"({"OpenPerson":{"user":"u"},"x":1})", "expected `}`"},
      },
      read_text);
}

}  // namespace
}  // namespace chat
