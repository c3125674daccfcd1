// Channel kinds, attachments, mentions, spans and resource references.
#include "records/chat_records.hpp"

#include <gtest/gtest.h>

#include "read_cases.hpp"

namespace chat {
namespace {

using test::ReadCase;
using test::run_read_cases;

// Shared expected value for the null-span, absent-span and array-ending-in-null cases in the Reads
// test.
const ResourceRef kRefNoSpan{"doc", "d1", "Design notes", std::nullopt};

// An absent span is still written, as null, in the last position.
TEST(ResourceRefJson, WritesNullSpanLast) {
  EXPECT_EQ(resource_ref_to_json(kRefNoSpan),
            R"({"kind":"doc","id":"d1","label":"Design notes","span":null})");
  ResourceRef with{"doc", "d1", "x", Span{3, 9, SpanUnit::Bytes}};
  // A present span is a nested object of start, end and the unit's name.
  EXPECT_EQ(resource_ref_to_json(with),
            R"({"kind":"doc","id":"d1","label":"x","span":{"start":3,"end":9,"unit":"Bytes"}})");
}

TEST(ResourceRefJson, Reads) {
  ResourceRef spanned{"doc", "d1", "Design notes", Span{1, 4, SpanUnit::Chars}};
  // The span may be null, absent or given first in the object. In the array form, ResourceRef
  // needs four elements, and the span itself may be an array.
  run_read_cases<ResourceRef>(
      {
          {"null span", R"({"kind":"doc","id":"d1","label":"Design notes","span":null})",
           kRefNoSpan},
          {"absent span", R"({"kind":"doc","id":"d1","label":"Design notes"})", kRefNoSpan},
          {"span",
           R"({"span":{"start":1,"end":4,"unit":"Chars"},"kind":"doc","id":"d1","label":"Design notes"})",
           spanned},
          {"array of three", R"(["doc","d1","Design notes"])",
           "invalid length 3, expected struct ResourceRef with 4 elements"},
          {"array with null", R"(["doc","d1","Design notes",null])", kRefNoSpan},
          {"array with span array", R"(["doc","d1","Design notes",[1,4,"Chars"]])", spanned},
          {"no label", R"({"kind":"doc","id":"d1"})", "missing field `label`"},
          {"a number", "7", "invalid type: integer `7`, expected struct ResourceRef"},
          {"null", "null", "invalid type: null, expected struct ResourceRef"},
      },
      resource_ref_from_json);
}

TEST(SpanJson, Reads) {
  // A unit may be a bare string or an object mapping the name to null. The largest u64 is read
  // exactly. One more is classified as floating point, so the message names its type rather than
  // its range.
  run_read_cases<Span>({
      {"array", R"([1,2,"Chars"])", Span{1, 2, SpanUnit::Chars}},
      {"object", R"({"unit":"Bytes","end":2,"start":1})", Span{1, 2, SpanUnit::Bytes}},
      {"unit as object", R"([1,2,{"Bytes":null}])", Span{1, 2, SpanUnit::Bytes}},
      {"two elements", "[1,2]", "invalid length 2, expected struct Span with 3 elements"},
      {"four elements", R"([1,2,"Chars",4])",
       "invalid length 4, expected struct Span with 3 elements"},
      {"empty object", "{}", "missing field `start`"},
      {"unit lower case", R"([1,2,"chars"])",
       "unknown variant `chars`, expected one of `Chars`, `Bytes`"},
      {"u64 max", R"([18446744073709551615,0,"Chars"])",
       Span{18446744073709551615ull, 0, SpanUnit::Chars}},
      {"beyond u64", R"([18446744073709551616,0,"Chars"])",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"a string", R"("1..2")", "invalid type: string \"1..2\", expected struct Span"},
  });
}

TEST(MentionJson, Reads) {
  Mention m{"u_ada", 6, 4, true};
  run_read_cases<Mention>({
      {"reverse order with extra",
       R"({"extra":[1,{"a":null}],"is_agent":true,"len":4,"start":6,"user":"u_ada"})", m},
      {"array", R"(["u_ada",6,4,true])", m},
      {"user twice", R"({"user":"u_ada","start":6,"len":4,"is_agent":true,"user":"u_bob"})",
       "duplicate field `user`"},
      {"unknown key twice is fine",
       R"({"x":1,"x":2,"user":"u_ada","start":6,"len":4,"is_agent":true})", m},
      {"no is_agent", R"({"user":"u_ada","start":6,"len":4})", "missing field `is_agent`"},
      {"escaped key", R"({"\u0075ser":"u_ada","start":6,"len":4,"is_agent":true})", m},
      {"is_agent as number", R"({"user":"u_ada","start":6,"len":4,"is_agent":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"user as number", R"({"user":5,"start":6,"len":4,"is_agent":true})",
       "invalid type: integer `5`, expected a string"},
      {"negative start", R"({"user":"u","start":-1,"len":4,"is_agent":true})",
       "invalid value: integer `-1`, expected u64"},
      {"a string", R"("u_ada")", "invalid type: string \"u_ada\", expected struct Mention"},
  });
}

TEST(AttachmentJson, WritesExternallyTagged) {
  // Each attachment is an object with one member, named after its kind. Image carries w and h but
  // no size, and Video carries w, h and size.
  EXPECT_EQ(to_json(Attachment{Attachment::File{"a.pdf", "ab12", 77}}),
            R"({"File":{"name":"a.pdf","blob":"ab12","size":77}})");
  EXPECT_EQ(to_json(Attachment{Attachment::Image{"p.png", "cd", 640, 480}}),
            R"({"Image":{"name":"p.png","blob":"cd","w":640,"h":480}})");
  EXPECT_EQ(to_json(Attachment{Attachment::Video{"v.webm", "ef", 1, 2, 3}}),
            R"({"Video":{"name":"v.webm","blob":"ef","w":1,"h":2,"size":3}})");
}

TEST(AttachmentJson, Reads) {
  Attachment file{Attachment::File{"a.pdf", "ab12", 77}};
  // Builds an Image that varies only in w, for the u32 boundary cases.
  auto image = [](std::uint32_t w) { return Attachment{Attachment::Image{"p", "b", w, 1}}; };
  // w is u32: 4294967295 reads, one more is an invalid value, and -1 is refused. 1.0 and 1e2 are
  // refused as floating point even though both hold whole numbers.
  run_read_cases<Attachment>({
      {"file", R"({"File":{"name":"a.pdf","blob":"ab12","size":77}})", file},
      {"extra inside ignored", R"({"File":{"name":"a.pdf","junk":true,"blob":"ab12","size":77}})",
       file},
      {"payload as array", R"({"File":["a.pdf","ab12",77]})", file},
      {"second member", R"({"File":{"name":"a.pdf","blob":"ab12","size":77},"Image":{}})",
       "expected `}`"},
      {"bare variant name", R"("Image")", "invalid type: unit variant, expected struct variant"},
      {"bare other name", R"("Picture")",
       "unknown variant `Picture`, expected one of `Image`, `Video`, `File`"},
      {"lower-case tag", R"({"file":{}})",
       "unknown variant `file`, expected one of `Image`, `Video`, `File`"},
      {"short payload", R"({"Video":["v","b",1,2]})",
       "invalid length 4, expected struct variant Attachment::Video with 5 elements"},
      {"payload null", R"({"Image":null})",
       "invalid type: null, expected struct variant Attachment::Image"},
      {"w max", R"({"Image":{"name":"p","blob":"b","w":4294967295,"h":1}})", image(4294967295u)},
      {"w too large", R"({"Image":{"name":"p","blob":"b","w":4294967296,"h":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"w negative", R"({"Image":{"name":"p","blob":"b","w":-1,"h":1}})",
       "invalid value: integer `-1`, expected u32"},
      {"w fraction", R"({"Image":{"name":"p","blob":"b","w":1.0,"h":1}})",
       "invalid type: floating point `1.0`, expected u32"},
      {"w exponent", R"({"Image":{"name":"p","blob":"b","w":1e2,"h":1}})",
       "invalid type: floating point `1e2`, expected u32"},
      {"empty object", "{}", "expected a variant name"},
      {"number", "3", "expected an object or a string"},
  });
}

TEST(ChannelKindJson, Reads) {
  // A channel kind is written as a bare string.
  EXPECT_EQ(to_json(ChannelKind::Voice), R"("Voice")");
  // On reading, the object form {"Voice":null} is also accepted, but only with null as its value
  // and only with one member.
  run_read_cases<ChannelKind>({
      {"string", R"("Voice")", ChannelKind::Voice},
      {"object with null", R"({"Voice":null})", ChannelKind::Voice},
      {"text", R"( "Text" )", ChannelKind::Text},
      {"lower case", R"("voice")", "unknown variant `voice`, expected one of `Text`, `Voice`"},
      {"object with value", R"({"Voice":1})", "invalid type: integer `1`, expected unit"},
      {"object with two members", R"({"Voice":null,"Text":null})", "expected `}`"},
      {"number", "1", "invalid type: integer `1`, expected enum ChannelKind"},
  });
}

TEST(TextJson, EscapesAndRoundTrips) {
  // The user text mixes characters with short escapes, two control bytes without one, a slash, and
  // multibyte UTF-8.
  Mention m{"a\"b\\c\nd \xC3\xA9\xF0\x9F\x98\x80 \x01\x1f\t\b\f\r/", 0, 0, false};
  std::string text = to_json(m);
  EXPECT_EQ(text,
            "{\"user\":\"a\\\"b\\\\c\\nd \xC3\xA9\xF0\x9F\x98\x80 \\u0001\\u001f\\t\\b\\f\\r/\","
            "\"start\":0,\"len\":0,\"is_agent\":false}");
  // Reading the text back must restore every byte of the original user text.
  auto back = from_json<Mention>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(RecordsDebug, NamesFieldsInOrder) {
  ResourceRef r{"doc", "d\"1", "L", Span{1, 2, SpanUnit::Bytes}};
  // Quotes inside strings are escaped as \", and a present optional prints as Some(...) around the
  // nested record's own debug form.
  EXPECT_EQ(
      to_debug_string(r),
      R"(ResourceRef { kind: "doc", id: "d\"1", label: "L", span: Some(Span { start: 1, end: 2, unit: Bytes }) })");
  // An attachment prints as its inner variant alone, and an enum prints as its bare name.
  EXPECT_EQ(to_debug_string(Attachment{Attachment::File{"f", "b", 2}}),
            R"(File { name: "f", blob: "b", size: 2 })");
  EXPECT_EQ(to_debug_string(ChannelKind::Text), "Text");
}

}  // namespace
}  // namespace chat
