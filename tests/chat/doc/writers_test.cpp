/*
 * Exercises apply_chat_action and the doc_* writers behind it, one action kind per test, by
 * applying actions to a DocTest document and reading it back through the doc_read_* readers. Three
 * checks recur. An action aimed at a missing channel, message or category creates nothing. A value
 * equal to the stored one is not rewritten, shown by writes() being 0 after settle(). And channel
 * orders are picked, swapped and renumbered within one workspace and category.
 */
#include "doc_fixture.hpp"

namespace chat::testing {
namespace {

using A = ChatAction;

class DocWritersTest : public DocTest {
 protected:
  // Returns (id, order) for the channels of one workspace and category, in the order
  // doc_read_channels yields them, so expectations check both membership and sequence.
  std::vector<std::pair<std::string, std::uint32_t>> orders(std::string_view workspace,
                                                            std::string_view category) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const Channel& c : doc_read_channels(doc)) {
      if (c.workspace == workspace && c.category == category) out.emplace_back(c.id, c.order);
    }
    return out;
  }
  // Records a failure unless the channel holds exactly one message. When it holds none, it returns
  // a default Message, so the caller's field checks still run without indexing an empty vector.
  Message only_message(std::string_view channel) {
    auto messages = doc_read_messages(doc, channel);
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? Message{} : messages[0];
  }
};

TEST_F(DocWritersTest, SendMessageStoresEveryField) {
  channel("c");
  const std::string blob(64, 'f');
  // Every optional field is set, so a read-back equal to the input shows each one round-trips
  // through the document.
  apply(A{A::SendMessage{
      .channel = "c",
      .id = "m_1",
      .author = "u_a",
      .ts = 77,
      .text = "hi @bo",
      .parent = std::string(""),
      .attachment = Attachment{Attachment::Video{"v.webm", blob, 0, 0, 5}},
      .mentions = {Mention{"u_bo", 3, 3, true}},
      .reference = ResourceRef{"doc", "d", "Doc", Span{1, 2, SpanUnit::Bytes}},
  }});
  const Message m = only_message("c");
  EXPECT_EQ(m.id, "m_1");
  EXPECT_EQ(m.author, "u_a");
  EXPECT_EQ(m.ts, 77);
  EXPECT_EQ(m.text, "hi @bo");
  EXPECT_FALSE(m.parent) << "an empty parent is stored as top-level";
  EXPECT_FALSE(m.edited);
  EXPECT_FALSE(m.pinned);
  EXPECT_TRUE(m.reactions.empty());
  EXPECT_TRUE(m.history.empty());
  EXPECT_FALSE(m.work);
  EXPECT_EQ(m.mentions, (std::vector<Mention>{{"u_bo", 3, 3, true}}));
  EXPECT_EQ(m.reference, (ResourceRef{"doc", "d", "Doc", Span{1, 2, SpanUnit::Bytes}}));
  EXPECT_EQ(m.attachment, (Attachment{Attachment::Video{"v.webm", blob, 0, 0, 5}}));
  // At the map level, pinned is left out on insert and history starts as an empty list. The
  // reference is stored as one JSON string, with the span unit written by name.
  const ObjId map = *doc_find_message(doc, "c", "m_1");
  EXPECT_FALSE(doc.get(map, "pinned")) << "insert never writes pinned";
  EXPECT_TRUE(get_list(doc, map, "history"));
  EXPECT_EQ(get_string(doc, map, "reference"),
            R"({"kind":"doc","id":"d","label":"Doc","span":{"start":1,"end":2,"unit":"Bytes"}})");
}

TEST_F(DocWritersTest, SendMessageNeedsTheChannelAndAnUnusedId) {
  // A send to an unknown channel writes nothing at all, not even the root "messages" map.
  send("c_missing", "m_0");
  EXPECT_FALSE(get_map(doc, ROOT, "messages")) << "dropped without creating anything";
  channel("c");
  channel("c2");
  send("c", "m_1", "first");
  send("c", "m_1", "again");
  // A repeated id is dropped both in its own channel and in another one, and the first text stays.
  send("c2", "m_1", "elsewhere");
  EXPECT_EQ(message_ids("c"), std::vector<std::string>{"m_1"});
  EXPECT_TRUE(doc_read_messages(doc, "c2").empty());
  EXPECT_EQ(only_message("c").text, "first");
  // A direct insert repeats the uniqueness check.
  Message direct;
  direct.text = "direct";
  // Calling doc_insert_message directly, without going through the action, still refuses the taken
  // id.
  doc_insert_message(doc, "c2", "m_1", direct);
  EXPECT_TRUE(doc_read_messages(doc, "c2").empty());
}

TEST_F(DocWritersTest, EditKeepsHistoryOnlyWhenTheTextChanges) {
  channel("c");
  send("c", "m_1", "first");
  settle();
  // The edit repeats the stored text, so there is no write and edited stays false.
  apply(A{A::EditMessage{"c", "m_1", "first", 50}});
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(only_message("c").edited);
  apply(A{A::EditMessage{"c", "m_1", "second", 100}});
  apply(A{A::EditMessage{"c", "m_1", "third", 200}});
  apply(A{A::EditMessage{"c", "m_missing", "x", 300}});
  const Message m = only_message("c");
  EXPECT_EQ(m.text, "third");
  EXPECT_TRUE(m.edited);
  // Each record holds the text being replaced and the timestamp of the edit that replaced it:
  // "first" with 100, "second" with 200. The current text is not in history, and the edit aimed at
  // a missing message changed nothing.
  EXPECT_EQ(m.history, (std::vector<EditRecord>{{"first", 100}, {"second", 200}}));
}

TEST_F(DocWritersTest, DeleteRemovesOnlyTheMessage) {
  channel("c");
  send("c", "m_1");
  send("c", "m_2", "reply", std::string("m_1"));
  send("c", "m_3");
  // Deleting m_1 leaves its reply m_2 pointing at a parent that no longer exists. The delete of an
  // unknown id is ignored.
  apply(A{A::DeleteMessage{"c", "m_1"}});
  apply(A{A::DeleteMessage{"c", "m_nope"}});
  const auto messages = doc_read_messages(doc, "c");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, "m_2");
  EXPECT_EQ(messages[0].parent, "m_1") << "replies keep their parent";
  EXPECT_EQ(messages[1].id, "m_3");
}

TEST_F(DocWritersTest, ReactionsAreAddedOnceAndRemovedOneAtATime) {
  channel("c");
  send("c", "m_1");
  apply(A{A::AddReaction{"c", "m_1", "👍", "u_a"}});
  apply(A{A::AddReaction{"c", "m_1", "👍", "u_a"}});
  apply(A{A::AddReaction{"c", "m_1", "🔥", "u_b"}});
  apply(A{A::AddReaction{"c", "m_missing", "🔥", "u_b"}});
  // The repeated add by u_a is dropped, and reactions group by emoji in first-seen order.
  EXPECT_EQ(only_message("c").reactions,
            (std::vector<ReactionGroup>{{"👍", {"u_a"}}, {"🔥", {"u_b"}}}));

  // Another replica left a duplicate entry: removing takes out only the first.
  const ObjId rx = *get_list(doc, *doc_find_message(doc, "c", "m_1"), "reactions");
  // Worked: the list becomes [👍 u_a, 🔥 u_b, 👍 u_a]. A removal takes index 0, leaving [🔥 u_b, 👍
  // u_a], so the match is then found at index 1, and a second removal clears the last 👍.
  const ObjId dup = append_map(rx);
  put(dup, "emoji", std::string("👍"));
  put(dup, "user", std::string("u_a"));
  EXPECT_EQ(doc.length(rx), 3u);
  apply(A{A::RemoveReaction{"c", "m_1", "👍", "u_a"}});
  EXPECT_EQ(doc.length(rx), 2u);
  EXPECT_EQ(doc_find_reaction(doc, rx, "👍", "u_a"), 1u);
  apply(A{A::RemoveReaction{"c", "m_1", "👍", "u_a"}});
  EXPECT_EQ(only_message("c").reactions, (std::vector<ReactionGroup>{{"🔥", {"u_b"}}}));
}

TEST_F(DocWritersTest, PinWritesOnlyChanges) {
  channel("c");
  send("c", "m_1");
  settle();
  apply(A{A::PinMessage{"c", "m_1", false}});
  EXPECT_EQ(writes(), 0u) << "absent reads as unpinned";
  apply(A{A::PinMessage{"c", "m_1", true}});
  EXPECT_TRUE(only_message("c").pinned);
  settle();
  // Only a change of value writes, so pinning twice writes once.
  apply(A{A::PinMessage{"c", "m_1", true}});
  EXPECT_EQ(writes(), 0u);
  apply(A{A::PinMessage{"c", "m_1", false}});
  EXPECT_FALSE(only_message("c").pinned);
}

TEST_F(DocWritersTest, CreateChannelTakesTheNextOrderOfItsGroup) {
  // A channel's order is one more than the highest order in its workspace and category, or 0 when
  // the group is empty. Here c_first gets 0; with c_four at 4, c_next gets 5; and c_other, in
  // another category, starts at 0.
  apply(A{A::CreateChannel{"ws", "cat", "c_first", "first", ChannelKind::Text}});
  EXPECT_EQ(orders("ws", "cat"),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"c_first", 0}}));
  channel("c_four", "cat", 4);
  apply(A{A::CreateChannel{"ws", "cat", "c_next", "next", ChannelKind::Voice}});
  apply(A{A::CreateChannel{"ws", "other", "c_other", "other", ChannelKind::Text}});
  EXPECT_EQ(orders("ws", "cat"), (std::vector<std::pair<std::string, std::uint32_t>>{
                                     {"c_first", 0}, {"c_four", 4}, {"c_next", 5}}));
  EXPECT_EQ(orders("ws", "other"),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"c_other", 0}}));
  // A voice channel gets its empty member map; a text channel none.
  auto voice = get_map(doc, ROOT, "voice");
  ASSERT_TRUE(voice);
  EXPECT_TRUE(get_map(doc, *voice, "c_next"));
  EXPECT_FALSE(get_map(doc, *voice, "c_first"));
  // Recreating under an existing id keeps the other keys.
  apply(A{A::ArchiveChannel{"c_first", true}});
  // Recreating c_first takes the next order, 6 (after c_next's 5), and the new name, while the
  // archived flag set just before survives.
  apply(A{A::CreateChannel{"ws", "cat", "c_first", "renamed", ChannelKind::Text}});
  const auto all = doc_read_channels(doc);
  auto first =
      std::find_if(all.begin(), all.end(), [](const Channel& c) { return c.id == "c_first"; });
  EXPECT_EQ(first->name, "renamed");
  EXPECT_EQ(first->order, 6u);
  EXPECT_TRUE(first->archived);
}

TEST_F(DocWritersTest, NextOrderWrapsWithin32Bits) {
  // The order is a 32-bit unsigned count, so the highest value 4294967295 plus one wraps to 0.
  channel("c_top", "cat", 4294967295u);
  EXPECT_EQ(next_channel_order(doc, "ws", "cat"), 0u);
}

TEST_F(DocWritersTest, CategoriesAreCreatedRenamedCollapsedAndDeleted) {
  // Category orders count per workspace: cat_a 0 and cat_b 1 in ws, cat_c 0 in ws2. Rename and
  // collapse of an unknown id are dropped without making a map, and the expected read order is
  // cat_a, cat_c, cat_b.
  apply(A{A::CreateCategory{"ws", "cat_a", "A"}});
  apply(A{A::CreateCategory{"ws", "cat_b", "B"}});
  apply(A{A::CreateCategory{"ws2", "cat_c", "C"}});
  apply(A{A::RenameCategory{"cat_b", "Bee"}});
  apply(A{A::RenameCategory{"cat_missing", "x"}});
  apply(A{A::SetCategoryCollapsed{"cat_a", true}});
  apply(A{A::SetCategoryCollapsed{"cat_missing", true}});
  EXPECT_EQ(doc_read_categories(doc), (std::vector<Category>{{"cat_a", "ws", "A", 0, true},
                                                             {"cat_c", "ws2", "C", 0, false},
                                                             {"cat_b", "ws", "Bee", 1, false}}));
  EXPECT_FALSE(get_map(doc, *get_map(doc, ROOT, "categories"), "cat_missing"));
}

TEST_F(DocWritersTest, DeleteCategoryMovesItsChannelsAfterTheUncategorised) {
  for (std::uint32_t i = 0; i < 4; ++i) channel("c_u" + std::to_string(i), "", i);
  channel("c_x2", "cat_x", 2);
  channel("c_x0", "cat_x", 0);
  channel("c_other_ws", "cat_x", 0, "ws2");
  doc_write_category(doc, "cat_x", "ws", "X", 0);
  // Worked: uncategorised channels in ws hold orders 0..3, so cat_x's channels follow at 4 and 5
  // in their old order (c_x0 from 0, c_x2 from 2). The ws2 channel that named cat_x ends up
  // uncategorised in ws2 at order 0, and the category itself is removed.
  apply(A{A::DeleteCategory{"cat_x"}});
  EXPECT_EQ(orders("ws", ""),
            (std::vector<std::pair<std::string, std::uint32_t>>{
                {"c_u0", 0}, {"c_u1", 1}, {"c_u2", 2}, {"c_u3", 3}, {"c_x0", 4}, {"c_x2", 5}}));
  EXPECT_EQ(orders("ws2", ""),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"c_other_ws", 0}}));
  EXPECT_TRUE(doc_read_categories(doc).empty());
}

TEST_F(DocWritersTest, ReorderSwapsWithTheNeighbourInItsGroup) {
  channel("c_a", "cat", 1);
  channel("c_b", "cat", 4);
  channel("c_c", "cat", 7);
  channel("c_elsewhere", "cat2", 2);
  settle();
  // Moving up swaps order values with the nearest lower-ordered channel of the same group, and
  // moving down swaps with the nearest higher one. At either end, or for an unknown id, nothing is
  // written.
  apply(A{A::ReorderChannel{"c_a", true}});
  apply(A{A::ReorderChannel{"c_c", false}});
  apply(A{A::ReorderChannel{"c_missing", true}});
  EXPECT_EQ(writes(), 0u) << "nothing moves at the ends";
  // Worked: c_b (4) moving up swaps with c_a (1), giving c_b 1 and c_a 4. Then c_a (4) moving down
  // swaps with c_c (7).
  apply(A{A::ReorderChannel{"c_b", true}});
  EXPECT_EQ(orders("ws", "cat"), (std::vector<std::pair<std::string, std::uint32_t>>{
                                     {"c_b", 1}, {"c_a", 4}, {"c_c", 7}}));
  apply(A{A::ReorderChannel{"c_a", false}});
  EXPECT_EQ(orders("ws", "cat"), (std::vector<std::pair<std::string, std::uint32_t>>{
                                     {"c_b", 1}, {"c_c", 4}, {"c_a", 7}}));
  // Equal orders swap to the same values: nothing visibly moves.
  channel("c_e1", "eq", 3);
  channel("c_e2", "eq", 3);
  apply(A{A::ReorderChannel{"c_e2", true}});
  EXPECT_EQ(orders("ws", "eq"),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"c_e1", 3}, {"c_e2", 3}}));
}

TEST_F(DocWritersTest, RenameArchiveAndDeleteChannel) {
  channel("c");
  send("c", "m_1");
  // A draft an older version kept in the document.
  text_at(ensure_map(doc, ROOT, "drafts"), "c", "draft");
  // A read marker and a call member give the delete below more than messages to clear.
  apply(A{A::MarkRead{"c", "u_a", 1}});
  apply(A{A::JoinCall{"c", "u_a"}});
  apply(A{A::RenameChannel{"c", "renamed"}});
  apply(A{A::RenameChannel{"c_missing", "x"}});
  apply(A{A::ArchiveChannel{"c_missing", true}});
  EXPECT_EQ(doc_read_channels(doc).size(), 1u);
  EXPECT_EQ(doc_read_channels(doc)[0].name, "renamed");
  settle();
  // Unarchiving a channel that is not archived writes nothing.
  apply(A{A::ArchiveChannel{"c", false}});
  EXPECT_EQ(writes(), 0u);
  apply(A{A::ArchiveChannel{"c", true}});
  EXPECT_TRUE(doc_read_channels(doc)[0].archived);

  // Deleting removes the channel, its messages and its call members and empties its draft text,
  // but leaves its read markers alone.
  apply(A{A::DeleteChannel{"c"}});
  EXPECT_TRUE(doc_read_channels(doc).empty());
  EXPECT_TRUE(doc_read_messages(doc, "c").empty());
  EXPECT_EQ(get_text_string(doc, *get_map(doc, ROOT, "drafts"), "c"), "");
  EXPECT_TRUE(doc_read_call_participants(doc, "c").empty());
  EXPECT_EQ(doc_read_marker(doc, "c", "u_a"), 1) << "read markers stay";
}

TEST_F(DocWritersTest, MarkReadWritesOnlyADifferentCount) {
  // MarkRead stores the count as given, creating the marker even for an unknown channel. It writes
  // only when the count differs, including a lower count.
  apply(A{A::MarkRead{"c_any", "u_a", 5}});
  EXPECT_EQ(doc_read_marker(doc, "c_any", "u_a"), 5) << "the channel need not exist";
  settle();
  apply(A{A::MarkRead{"c_any", "u_a", 5}});
  EXPECT_EQ(writes(), 0u);
  apply(A{A::MarkRead{"c_any", "u_a", 2}});
  EXPECT_EQ(doc_read_marker(doc, "c_any", "u_a"), 2) << "a marker may go down";
}

TEST_F(DocWritersTest, CallMembersJoinLeaveAndChangeState) {
  // The ticket can be set before joining; the join then keeps it and starts every flag false.
  apply(A{A::SetCallTicket{"c_v", "u_a", "ticket-a"}});
  apply(A{A::JoinCall{"c_v", "u_a"}});
  auto p = doc_read_call_participants(doc, "c_v");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (CallParticipant{"u_a", "ticket-a", false, false, false, false, false}));

  apply(A{A::SetCallState{"c_v", "u_a", true, true, true, true}});
  apply(A{A::SetScreenShare{"c_v", "u_a", true}});
  settle();
  // After settle, a rejoin, a repeated screen share and the same ticket all write nothing. By then
  // SetCallState plus SetScreenShare have set all five flags.
  apply(A{A::JoinCall{"c_v", "u_a"}});
  apply(A{A::SetScreenShare{"c_v", "u_a", true}});
  apply(A{A::SetCallTicket{"c_v", "u_a", "ticket-a"}});
  EXPECT_EQ(writes(), 0u) << "a rejoin keeps the stored flags; equal values are not rewritten";
  EXPECT_EQ(doc_read_call_participants(doc, "c_v")[0],
            (CallParticipant{"u_a", "ticket-a", true, true, true, true, true}));

  apply(A{A::SetScreenShare{"c_v", "u_b", true}});  // creates the member map
  EXPECT_EQ(doc_read_call_participants(doc, "c_v").size(), 2u);
  // Leaving removes only that member. Leaving as an absent user, or from a channel with no member
  // map, is ignored and creates no map.
  apply(A{A::LeaveCall{"c_v", "u_a"}});
  apply(A{A::LeaveCall{"c_v", "u_never"}});
  apply(A{A::LeaveCall{"c_none", "u_a"}});
  p = doc_read_call_participants(doc, "c_v");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].user, "u_b");
  EXPECT_FALSE(get_map(doc, *get_map(doc, ROOT, "voice"), "c_none"));
}

// Builds an AgentWork in the Taken state at the given time with nothing else set, so two calls
// with the same since compare equal.
AgentWork simple_work(std::int64_t since) {
  return AgentWork{AgentWorkState{AgentWorkState::Taken{}}, since, std::nullopt, {}};
}

TEST_F(DocWritersTest, SetAgentWorkWritesChangesAndFillsAnEmptyText) {
  channel("c");
  send("c", "m_empty", "");
  send("c", "m_text", "kept");
  // Work is written only to an existing message, and the text is written only when the stored text
  // is empty: m_empty gets "on it" while m_text keeps "kept".
  apply(A{A::SetAgentWork{"c", "m_missing", simple_work(1), std::string("x")}});
  apply(A{A::SetAgentWork{"c", "m_empty", simple_work(1), std::string("on it")}});
  apply(A{A::SetAgentWork{"c", "m_text", simple_work(1), std::string("ignored")}});
  auto messages = doc_read_messages(doc, "c");
  EXPECT_EQ(messages[0].text, "on it");
  EXPECT_EQ(messages[0].work, simple_work(1));
  EXPECT_EQ(messages[1].text, "kept");
  settle();
  // With the same work already stored, neither an empty text nor no text counts as a change, so
  // both return false and write nothing. A different since does count.
  EXPECT_FALSE(doc_set_agent_work(doc, "c", "m_text", simple_work(1), std::string("")));
  EXPECT_FALSE(doc_set_agent_work(doc, "c", "m_text", simple_work(1), std::nullopt));
  EXPECT_EQ(writes(), 0u);
  EXPECT_TRUE(doc_set_agent_work(doc, "c", "m_text", simple_work(2), std::nullopt));
  EXPECT_EQ(doc_read_messages(doc, "c")[1].work, simple_work(2));
}

TEST_F(DocWritersTest, EveryVariantSucceedsOnAnEmptyDocument) {
  const AgentWork work = simple_work(0);
  // Each listed action names a channel, message or category that does not exist. Each must succeed
  // on the empty document and leave the root map without keys.
  const std::vector<ChatAction> actions = {
      A{A::SendMessage{"c", "m", "u", 0, "t", {}, {}, {}, {}}},
      A{A::EditMessage{"c", "m", "t", 0}},
      A{A::DeleteMessage{"c", "m"}},
      A{A::AddReaction{"c", "m", "e", "u"}},
      A{A::RemoveReaction{"c", "m", "e", "u"}},
      A{A::PinMessage{"c", "m", true}},
      A{A::RenameCategory{"cat", "n"}},
      A{A::DeleteCategory{"cat"}},
      A{A::SetCategoryCollapsed{"cat", true}},
      A{A::ReorderChannel{"c", true}},
      A{A::RenameChannel{"c", "n"}},
      A{A::DeleteChannel{"c"}},
      A{A::ArchiveChannel{"c", true}},
      A{A::SetAgentWork{"c", "m", work, {}}},
      A{A::LeaveCall{"c", "u"}},
  };
  for (const ChatAction& a : actions) {
    EXPECT_TRUE(apply_chat_action(a, doc).has_value());
  }
  EXPECT_TRUE(doc.keys(ROOT).empty()) << "actions on missing objects create nothing";
}

}  // namespace
}  // namespace chat::testing
