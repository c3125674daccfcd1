/*
 * Checks is_valid_new_message, the rule a new message must pass: id syntax and uniqueness, text
 * length, that the channel exists, one-level threads and attachment fields. Each test either calls
 * valid() directly or sends through the action path and reads the channel back to see whether the
 * message was stored.
 */
#include "doc/rules.hpp"

#include "doc_fixture.hpp"

namespace chat::testing {
namespace {

class DocRulesTest : public DocTest {
 protected:
  void SetUp() override {
    channel("c");
    channel("c2");
  }
  // The defaults describe an acceptable message: a two-byte text, no parent, no attachment, in
  // channel "c". Each case changes one argument, so a false result points at that argument alone.
  bool valid(std::string_view id, std::size_t text_len = 2, std::optional<std::string> parent = {},
             std::optional<Attachment> attachment = {}, std::string_view ch = "c") {
    return is_valid_new_message(doc, ch, id, text_len, parent, attachment);
  }
};

TEST_F(DocRulesTest, MessageIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Ids are 1 to 128 bytes drawn from ASCII letters, digits, '-' and '_'. So 128 'a' passes and
  // 129 fails, and the space, '.', ':' and the two-byte 'é' each fall outside the set.
  const Case cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"m_AZaz09-_", true},
      {"m_0123456789abcdef0123456789abcdef", true},
      {"m 1", false},
      {"m.1", false},
      {"m:1", false},
      {"m_é", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.id), c.ok) << c.id;
}

TEST_F(DocRulesTest, TextLengthInBytes) {
  // The limit is counted in bytes, not characters: 65,536 passes and one byte more fails.
  EXPECT_TRUE(valid("m", 65536));
  EXPECT_FALSE(valid("m", 65537));
  // Through the action: 21,846 three-byte characters are 65,538 bytes.
  std::string wide;
  for (int i = 0; i < 21846; ++i) wide += "€";
  send("c", "m_wide", wide);
  EXPECT_TRUE(doc_read_messages(doc, "c").empty());
  // The exactly-65,536-byte send is stored and is the only message, so the over-long send left
  // nothing behind.
  send("c", "m_full", std::string(65536, 'x'));
  EXPECT_EQ(message_ids("c"), std::vector<std::string>{"m_full"});
}

TEST_F(DocRulesTest, ChannelMustExistAndIdsAreUniqueEverywhere) {
  send("c2", "m_used");
  EXPECT_FALSE(valid("m_used")) << "used in another channel";
  // A channel id with no entry under "channels" refuses every message.
  EXPECT_FALSE(valid("m_x", 1, {}, {}, "c_missing"));
  apply(ChatAction{ChatAction::ArchiveChannel{"c", true}});
  EXPECT_TRUE(valid("m_x")) << "archived channels count";
  // A deleted channel whose list is still readable.
  send("c2", "m_in_c2");
  // Removing c2's key from the root "channels" map makes c2 refuse new messages. Its message list
  // is left in place, though, and doc_message_id_exists still finds ids there, so the ids of a
  // deleted channel stay taken.
  delete_key(doc, *get_map(doc, ROOT, "channels"), "c2");
  EXPECT_FALSE(valid("m_new", 1, {}, {}, "c2"));
  EXPECT_TRUE(doc_message_id_exists(doc, "m_in_c2"));
  EXPECT_FALSE(doc_message_id_exists(doc, "m_nowhere"));
}

TEST_F(DocRulesTest, ThreadsAreOneLevelDeep) {
  send("c", "m_top");
  send("c", "m_reply", "r", std::string("m_top"));
  // An empty parent counts as top-level. A parent that is itself a reply is refused, while a
  // parent id not found in the channel is let through.
  EXPECT_TRUE(valid("m_a", 1, std::string("")));
  EXPECT_TRUE(valid("m_b", 1, std::string("m_top")));
  EXPECT_FALSE(valid("m_c", 1, std::string("m_reply")));
  EXPECT_TRUE(valid("m_d", 1, std::string("m_gone"))) << "an unknown parent is accepted";
  EXPECT_TRUE(valid("m_e", 1, std::string("m_reply"), {}, "c2"))
      << "parents are looked up per channel";
}

TEST_F(DocRulesTest, Attachments) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'F');
  struct Case {
    const char* what;
    Attachment a;
    bool ok;
  };
  // Images need width and height in 1..16384, while videos allow 0 but not 16385. Every size must
  // be 1..33,554,432 bytes (32 × 1024 × 1024). The blob must be exactly 64 hex digits of either
  // case. Names are 1 to 255 bytes of valid UTF-8 with no C0 control, DEL or C1 control such as
  // U+0085; U+00A0 is allowed.
  const Case cases[] = {
      {"image", {Attachment::Image{"a.png", hex, 1, 16384}}, true},
      {"image width 0", {Attachment::Image{"a.png", hex, 0, 10}}, false},
      {"image width 16385", {Attachment::Image{"a.png", hex, 16385, 10}}, false},
      {"image height 0", {Attachment::Image{"a.png", hex, 10, 0}}, false},
      {"video 0x0", {Attachment::Video{"v.mp4", hex, 0, 0, 1}}, true},
      {"video too wide", {Attachment::Video{"v.mp4", hex, 16385, 0, 1}}, false},
      {"video size 0", {Attachment::Video{"v.mp4", hex, 0, 0, 0}}, false},
      {"video 32 MiB + 1", {Attachment::Video{"v.mp4", hex, 0, 0, 33554433}}, false},
      {"file 32 MiB", {Attachment::File{"f", hex, 33554432}}, true},
      {"file 32 MiB + 1", {Attachment::File{"f", hex, 33554433}}, false},
      {"file size 0", {Attachment::File{"f", hex, 0}}, false},
      {"upper-case blob", {Attachment::File{"f", upper, 1}}, true},
      {"63 digits", {Attachment::File{"f", hex.substr(1), 1}}, false},
      {"65 digits", {Attachment::File{"f", hex + "a", 1}}, false},
      {"non-hex letter", {Attachment::File{"f", "g" + hex.substr(1), 1}}, false},
      {"demo blob", {Attachment::File{"f", "demo:notes", 1}}, false},
      {"name 255", {Attachment::File{std::string(255, 'n'), hex, 1}}, true},
      {"name 256", {Attachment::File{std::string(256, 'n'), hex, 1}}, false},
      {"empty name", {Attachment::File{"", hex, 1}}, false},
      {"name with tab", {Attachment::File{"a\tb", hex, 1}}, false},
      {"name with line feed", {Attachment::File{"a\nb", hex, 1}}, false},
      {"name with DEL", {Attachment::File{"a\x7f", hex, 1}}, false},
      {"name with U+0085", {Attachment::File{"a\xc2\x85", hex, 1}}, false},
      {"name with U+00A0", {Attachment::File{"a\xc2\xa0", hex, 1}}, true},
      {"name with spaces and Cyrillic", {Attachment::File{"отчёт за май.pdf", hex, 1}}, true},
      {"name not UTF-8", {Attachment::File{"a\xff", hex, 1}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid("m", 1, {}, c.a), c.ok) << c.what;
}

}  // namespace
}  // namespace chat::testing
