// The message id index answers exactly as reading every message would, through local sends,
// received changes, deletes and foreign writes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "doc/apply.hpp"
#include "doc/changes.hpp"
#include "doc/message_index.hpp"
#include "doc/readers.hpp"
#include "doc/rules.hpp"
#include "doc/writers.hpp"

namespace chat {
namespace {

void send(Document& doc, std::string_view channel, std::string_view id,
          std::optional<std::string> parent = std::nullopt) {
  chat_action::SendMessage s;
  s.channel = channel;
  s.id = id;
  s.author = "u_a";
  s.ts = 1;
  s.text = "text of " + std::string(id);
  s.parent = std::move(parent);
  (void)apply_chat_action(ChatAction{s}, doc);
}

void remove(Document& doc, std::string_view channel, std::string_view id) {
  (void)apply_chat_action(ChatAction{chat_action::DeleteMessage{std::string(channel),
                                                                std::string(id)}},
                          doc);
}

std::vector<std::string> ids_in(const Document& doc, std::string_view channel) {
  std::vector<std::string> out;
  for (const auto& m : doc_read_messages(doc, channel)) out.push_back(m.id);
  return out;
}

// The index and the full scan agree on every id given.
void expect_agree(const Document& doc, std::initializer_list<std::string_view> ids) {
  for (auto id : ids)
    EXPECT_EQ(doc_message_id_exists(doc, id), doc_message_id_exists_by_scan(doc, id)) << id;
}

struct TwoChannels {
  Document doc;
  TwoChannels() {
    doc_write_channel(doc, "c_a", "ws", "", "a", "", ChannelKind::Text, 0);
    doc_write_channel(doc, "c_b", "ws", "", "b", "", ChannelKind::Text, 1);
    doc.commit();
  }
};

TEST(MessageIdIndex, LocalSendsStoreAnIdOnceInTheWholeDocument) {
  TwoChannels f;
  send(f.doc, "c_a", "m_1");
  send(f.doc, "c_a", "m_1");
  send(f.doc, "c_b", "m_1");
  send(f.doc, "c_b", "m_2");
  EXPECT_EQ(ids_in(f.doc, "c_a"), std::vector<std::string>{"m_1"});
  EXPECT_EQ(ids_in(f.doc, "c_b"), std::vector<std::string>{"m_2"});
  EXPECT_TRUE(doc_message_id_exists(f.doc, "m_1"));
  expect_agree(f.doc, {"m_1", "m_2", "m_3", ""});
}

TEST(MessageIdIndex, DeletedIdsCanBeSentAgain) {
  TwoChannels f;
  send(f.doc, "c_a", "m_1");
  send(f.doc, "c_a", "m_2");
  send(f.doc, "c_a", "m_3");
  remove(f.doc, "c_a", "m_2");
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_2"));
  expect_agree(f.doc, {"m_1", "m_2", "m_3"});
  send(f.doc, "c_b", "m_2");
  EXPECT_EQ(ids_in(f.doc, "c_b"), std::vector<std::string>{"m_2"});
  doc_delete_channel(f.doc, "c_a");
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_1"));
  expect_agree(f.doc, {"m_1", "m_2", "m_3"});
}

TEST(MessageIdIndex, ReceivedChangesCountLikeLocalOnes) {
  TwoChannels f;
  send(f.doc, "c_a", "m_1");
  Document peer = f.doc.fork();
  send(peer, "c_b", "m_peer");
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_peer"));
  ASSERT_TRUE(f.doc.merge(peer).has_value());
  EXPECT_TRUE(doc_message_id_exists(f.doc, "m_peer"));
  send(f.doc, "c_a", "m_peer");
  EXPECT_EQ(ids_in(f.doc, "c_a"), std::vector<std::string>{"m_1"});

  // The same id sent on both sides before they met: both stay, and the id is in use until the
  // last of them is deleted.
  send(f.doc, "c_a", "m_twice");
  send(peer, "c_b", "m_twice");
  ASSERT_TRUE(f.doc.merge(peer).has_value());
  expect_agree(f.doc, {"m_twice", "m_peer", "m_1"});
  remove(f.doc, "c_a", "m_twice");
  EXPECT_TRUE(doc_message_id_exists(f.doc, "m_twice"));
  remove(f.doc, "c_b", "m_twice");
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_twice"));
  expect_agree(f.doc, {"m_twice", "m_peer", "m_1"});

  // Deletes arrive as received changes too.
  ASSERT_TRUE(peer.merge(f.doc).has_value());
  remove(peer, "c_b", "m_peer");
  ASSERT_TRUE(f.doc.merge(peer).has_value());
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_peer"));
  expect_agree(f.doc, {"m_twice", "m_peer", "m_1"});
}

TEST(MessageIdIndex, FollowsForeignWritesToIdsAndLists) {
  TwoChannels f;
  send(f.doc, "c_a", "m_1");
  send(f.doc, "c_a", "m_2");
  EXPECT_TRUE(doc_message_id_exists(f.doc, "m_2"));
  // Another writer renames a message's id, puts a scalar among the messages, replaces a list.
  const ObjId list = get_list(f.doc, get_map(f.doc, ROOT, "messages").value(), "c_a").value();
  put_string(f.doc, get_map_at(f.doc, list, 1).value(), "id", "m_renamed");
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_2"));
  EXPECT_TRUE(doc_message_id_exists(f.doc, "m_renamed"));
  ASSERT_TRUE(f.doc.insert(list, 0, std::string("not a message")).has_value());
  expect_agree(f.doc, {"m_1", "m_2", "m_renamed"});
  send(f.doc, "c_a", "m_3");
  expect_agree(f.doc, {"m_1", "m_3", "m_renamed"});
  ASSERT_TRUE(
      f.doc.put_object(get_map(f.doc, ROOT, "messages").value(), "c_a", automerge::ObjType::List)
          .has_value());
  EXPECT_FALSE(doc_message_id_exists(f.doc, "m_1"));
  expect_agree(f.doc, {"m_1", "m_3", "m_renamed"});
  ASSERT_TRUE(f.doc.put_object(ROOT, "messages", automerge::ObjType::Map).has_value());
  send(f.doc, "c_b", "m_1");
  EXPECT_EQ(ids_in(f.doc, "c_b"), std::vector<std::string>{"m_1"});
  expect_agree(f.doc, {"m_1", "m_3", "m_renamed"});
}

// A first reading spread over many calls (32 ids a call once the clock has run out) answers
// as a full scan, whatever happens to the document between two slices.
TEST(MessageIdIndex, AFirstReadingInSlicesFollowsChangesMadeBetweenThem) {
  const auto past = std::chrono::steady_clock::time_point::min();
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Document&) {}},
      {"send to a channel read already", [](Document& d) { send(d, "c_a", "m_new"); }},
      {"send to the channel being read", [](Document& d) { send(d, "c_b", "m_new"); }},
      {"send to a channel not read yet", [](Document& d) { send(d, "c_c", "m_new"); }},
      {"delete in the channel being read", [](Document& d) { remove(d, "c_b", "m_b_3"); }},
      {"delete in a channel read already", [](Document& d) { remove(d, "c_a", "m_a_70"); }},
      {"rename an id in the channel being read",
       [](Document& d) {
         auto list = get_list(d, get_map(d, ROOT, "messages").value(), "c_b").value();
         put_string(d, get_map_at(d, list, 5).value(), "id", "m_renamed");
       }},
      {"the channel being read replaced",
       [](Document& d) {
         ASSERT_TRUE(d.put_object(get_map(d, ROOT, "messages").value(), "c_b",
                                  automerge::ObjType::List)
                         .has_value());
       }},
      {"a channel read already deleted", [](Document& d) { doc_delete_channel(d, "c_a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    for (std::string ch : {"a", "b", "c"}) {
      doc_write_channel(doc, "c_" + ch, "ws", "", ch, "", ChannelKind::Text, 0);
      for (int i = 0; i < 100; ++i) send(doc, "c_" + ch, "m_" + ch + "_" + std::to_string(i));
    }
    doc.commit();
    MessageIdIndex index;
    // Six slices: all of c_a's 100 ids in four, then the first 64 of c_b's.
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(index.build_some(doc, past, 0));
    c.change(doc);
    doc.commit();
    int calls = 0;
    while (!index.build_some(doc, past, 0)) ASSERT_LT(++calls, 100);
    for (std::string id : {"m_a_0", "m_a_70", "m_b_3", "m_b_5", "m_b_80", "m_c_99", "m_new",
                           "m_renamed", "m_never"})
      EXPECT_EQ(index.contains(id), doc_message_id_exists_by_scan(doc, id)) << id;
    EXPECT_EQ(index.find("c_b", "m_b_80").has_value(), doc_message_id_exists_by_scan(doc, "m_b_80"));
  }
}

// A question to the index while its first reading is under way finishes the reading.
TEST(MessageIdIndex, AQuestionDuringAFirstReadingFinishesIt) {
  TwoChannels f;
  for (int i = 0; i < 200; ++i) send(f.doc, i % 2 ? "c_a" : "c_b", "m_" + std::to_string(i));
  f.doc.commit();
  MessageIdIndex index;
  ASSERT_FALSE(index.build_some(f.doc, std::chrono::steady_clock::time_point::min(), 0));
  index.sync(f.doc);
  EXPECT_TRUE(index.contains("m_199"));
  EXPECT_TRUE(index.contains("m_0"));
  EXPECT_FALSE(index.contains("m_200"));
  EXPECT_TRUE(index.build_some(f.doc, std::chrono::steady_clock::time_point::min(), 0));
}

TEST(MessageIdIndex, ReplyRuleLooksAtTheFirstMessageWithTheParentId) {
  TwoChannels f;
  send(f.doc, "c_a", "m_top");
  send(f.doc, "c_a", "m_reply", "m_top");
  send(f.doc, "c_a", "m_deep", "m_reply");  // a reply to a reply is refused
  send(f.doc, "c_b", "m_other", "m_reply");  // the parent is looked for in the same channel only
  EXPECT_EQ(ids_in(f.doc, "c_a"), (std::vector<std::string>{"m_top", "m_reply"}));
  EXPECT_EQ(ids_in(f.doc, "c_b"), std::vector<std::string>{"m_other"});
  // A peer's top-level message with the same id, appended after the reply: the first one decides.
  Document peer = f.doc.fork();
  Message top;
  top.author = "u_b";
  top.text = "again";
  doc_insert_message_unchecked(peer, "c_a", "m_reply", top);
  ASSERT_TRUE(f.doc.merge(peer).has_value());
  send(f.doc, "c_a", "m_deep2", "m_reply");
  EXPECT_EQ(ids_in(f.doc, "c_a"), (std::vector<std::string>{"m_top", "m_reply", "m_reply"}));
  // Once the first is gone, the second (top-level) one decides.
  remove(f.doc, "c_a", "m_reply");
  send(f.doc, "c_a", "m_deep3", "m_reply");
  EXPECT_EQ(ids_in(f.doc, "c_a"), (std::vector<std::string>{"m_top", "m_reply", "m_deep3"}));
}

// The store names what changed, so a small edit is reported by place instead of "re-read
// everything"; only a mark from another document or none at all asks for a full read.
TEST(DocChanges, ASmallEditIsReportedWhereItHappened) {
  TwoChannels f;
  send(f.doc, "c_a", "m_1");
  DocMark mark;
  EXPECT_TRUE(doc_take_changes(f.doc, mark).everything);
  EXPECT_FALSE(doc_take_changes(f.doc, mark).any());

  send(f.doc, "c_a", "m_2");
  DocChanges sent = doc_take_changes(f.doc, mark);
  EXPECT_FALSE(sent.everything);
  EXPECT_EQ(sent.sections, (std::set<std::string, std::less<>>{"messages"}));
  EXPECT_TRUE(sent.lists.contains("c_a"));
  ASSERT_TRUE(sent.messages.contains("c_a"));
  ASSERT_EQ(sent.messages.at("c_a").size(), 1u);
  EXPECT_EQ(sent.messages.at("c_a")[0].index, 1u);

  (void)apply_chat_action(ChatAction{chat_action::EditMessage{"c_a", "m_1", "changed", 2}}, f.doc);
  DocChanges edited = doc_take_changes(f.doc, mark);
  EXPECT_FALSE(edited.everything);
  EXPECT_FALSE(edited.lists.contains("c_a"));
  ASSERT_TRUE(edited.messages.contains("c_a"));
  EXPECT_EQ(edited.messages.at("c_a")[0].index, 0u);

  // A draft as older versions wrote it into the document.
  (void)f.doc.splice_text(ensure_text(f.doc, ensure_map(f.doc, ROOT, "drafts"), "c_b"), 0, 0,
                          "typing");
  DocChanges typed = doc_take_changes(f.doc, mark);
  EXPECT_FALSE(typed.everything);
  EXPECT_EQ(typed.sections, (std::set<std::string, std::less<>>{"drafts"}));
  EXPECT_TRUE(typed.drafts.contains("c_b"));

  Document other = f.doc.fork();
  EXPECT_TRUE(doc_take_changes(other, mark).everything);
}

}  // namespace
}  // namespace chat
