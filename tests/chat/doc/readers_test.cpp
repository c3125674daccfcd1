/*
 * Checks how the document readers turn stored maps into channels, workspaces, people, messages,
 * attachments, call participants, unread counts and drafts. The focus is on values other writers
 * may leave behind: wrong types, negative or oversized numbers, words in a different case, and
 * scalars where maps are expected. Most tests build raw maps with the fixture's helpers instead of
 * the writers, so each fallback is reached directly. Signed 64-bit stored numbers read into
 * unsigned fields, and the expected values show how each one is converted.
 */
#include "doc/drafts.hpp"
#include "doc_fixture.hpp"

namespace chat::testing {
namespace {

class DocReadersTest : public DocTest {
 protected:
  // A raw message map appended to messages[channel].
  ObjId raw_message(std::string_view channel, std::string_view id, std::string_view parent = "") {
    // Creates the messages map and the channel's list when they are missing, so tests can append
    // without a channel record. The parent is always written, empty for a top-level message.
    const ObjId list = ensure_list(doc, ensure_map(doc, ROOT, "messages"), channel);
    const ObjId m = append_map(list);
    put(m, "id", std::string(id));
    put(m, "parent", std::string(parent));
    return m;
  }
  // Appends one emoji and user pair as given, with no checks; duplicates and empty values are left
  // for the reader to handle.
  void reaction(const ObjId& list, std::string_view emoji, std::string_view user) {
    const ObjId e = append_map(list);
    put(e, "emoji", std::string(emoji));
    put(e, "user", std::string(user));
  }
};

TEST_F(DocReadersTest, ChannelsSortStablyByUnsignedOrder) {
  const ObjId channels = map_at(ROOT, "channels");
  struct Row {
    const char* id;
    std::int64_t order;
    const char* kind;
  };
  // Order -1 reads as its low 32 bits, so c_d sorts last with 4294967295. c_a and c_b tie on 2.
  for (const Row& r : {Row{"c_d", -1, "voice"}, Row{"c_b", 2, "Voice"}, Row{"c_a", 2, nullptr},
                       Row{"c_c", 1, "text"}}) {
    const ObjId c = map_at(channels, r.id);
    put(c, "order", r.order);
    if (r.kind) put(c, "kind", std::string(r.kind));
  }
  // A scalar next to the channel maps is skipped, which is why four channels come back, not five.
  put(channels, "c_scalar", std::string("not a map"));
  const auto read = doc_read_channels(doc);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].id, "c_c");
  EXPECT_EQ(read[1].id, "c_a") << "equal orders keep key order";
  EXPECT_EQ(read[2].id, "c_b");
  EXPECT_EQ(read[3].id, "c_d");
  EXPECT_EQ(read[3].order, 4294967295u);
  EXPECT_EQ(read[3].kind, ChannelKind::Voice);
  EXPECT_EQ(read[2].kind, ChannelKind::Text) << "kind words are exact";
  EXPECT_EQ(read[1].kind, ChannelKind::Text) << "missing kind is text";
  EXPECT_EQ(read[0].unread, 0u);
}

TEST_F(DocReadersTest, CollectionsReadEveryField) {
  doc_write_workspace(doc, "ws_b", "B", "BB", -3, 1);
  doc_write_workspace(doc, "ws_a", "A", "AA", 7, 2);
  doc_write_category(doc, "cat", "ws_a", "Cat", 0);
  doc_set_category_collapsed(doc, "cat", true);
  doc_write_channel(doc, "c_v", "ws_a", "", "Voice", "topic", ChannelKind::Voice, 3);
  doc_set_channel_archived(doc, "c_v", true);

  // Each expected struct lists every field given to the writers, plus the collapsed and archived
  // flags set afterwards, so a field the reader misses fails the comparison.
  EXPECT_EQ(doc_read_workspaces(doc),
            (std::vector<Workspace>{{"ws_b", "B", "BB", -3, 1}, {"ws_a", "A", "AA", 7, 2}}));
  EXPECT_EQ(doc_read_categories(doc), (std::vector<Category>{{"cat", "ws_a", "Cat", 0, true}}));
  EXPECT_EQ(doc_read_channels(doc), (std::vector<Channel>{{"c_v", "ws_a", "", "Voice", "topic", 3,
                                                           0, ChannelKind::Voice, true}}));
  Channel text_channel;
  text_channel.workspace = "w";
  text_channel.category = "c";
  // A default Channel with a matching workspace and category counts as a text channel. The voice
  // channel below fails even though its workspace and empty category match, so the kind decides.
  EXPECT_TRUE(is_text_channel_in(text_channel, "w", "c"));
  EXPECT_FALSE(is_text_channel_in(doc_read_channels(doc)[0], "ws_a", ""));
}

TEST_F(DocReadersTest, PeopleInKeyOrderWithStatusWords) {
  const ObjId users = map_at(ROOT, "users");
  struct Row {
    const char* id;
    const char* status;
    PresenceStatus expected;
  };
  // "Idle" with a capital reads as Online, the same as a missing status; only the exact lower-case
  // words give the other states.
  const Row rows[] = {{"u_e", "Idle", PresenceStatus::Online},
                      {"u_a", nullptr, PresenceStatus::Online},
                      {"u_b", "idle", PresenceStatus::Idle},
                      {"u_c", "dnd", PresenceStatus::Dnd},
                      {"u_d", "offline", PresenceStatus::Offline}};
  for (const Row& r : rows) {
    const ObjId u = map_at(users, r.id);
    if (r.status) put(u, "status", std::string(r.status));
  }
  // The agent flag is set only on u_c, so every other person must read false.
  put(*get_map(doc, users, "u_c"), "agent", true);
  const auto people = doc_read_people(doc);
  ASSERT_EQ(people.size(), 5u);
  // People come back in key order, whatever order their maps were created in.
  const char* order[] = {"u_a", "u_b", "u_c", "u_d", "u_e"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(people[i].id, order[i]);
  for (const Row& r : rows) {
    auto p =
        std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == r.id; });
    EXPECT_EQ(p->status, r.expected) << r.id;
    EXPECT_EQ(p->agent, std::string_view(r.id) == "u_c");
  }
  for (PresenceStatus s : {PresenceStatus::Online, PresenceStatus::Idle, PresenceStatus::Dnd,
                           PresenceStatus::Offline}) {
    // Each status name parses back to the same status.
    EXPECT_EQ(parse_presence(presence_status_name(s)), s);
  }
}

TEST_F(DocReadersTest, ReactionsGroupByEmojiAndSortByCountThenEmoji) {
  const ObjId m = raw_message("c", "m_1");
  const ObjId rx = list_at(m, "reactions");
  // u_b reacts with 👍 twice but is listed once, in first-seen order before u_a. The group counts
  // 2, which puts it first.
  reaction(rx, "👍", "u_b");
  reaction(rx, "🔥", "u_a");
  reaction(rx, "👍", "u_a");
  reaction(rx, "👍", "u_b");
  reaction(rx, "", "u_c");   // dropped
  reaction(rx, "🎉", "");     // counts, with the empty user
  reaction(rx, "🅰", "u_c");  // sorts before 🎉 by bytes although it came later
  put(m, "edited", true);
  auto messages = doc_read_messages(doc, "c");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].reactions,
            (std::vector<ReactionGroup>{
                {"👍", {"u_b", "u_a"}}, {"🅰", {"u_c"}}, {"🎉", {""}}, {"🔥", {"u_a"}}}));
  EXPECT_TRUE(messages[0].edited);
}

TEST_F(DocReadersTest, MessageFieldsWithTheirFallbacks) {
  const ObjId m1 = raw_message("c", "m_1");
  // A ts stored as a string and a text stored as a plain string both fall back, to 0 and to the
  // empty string.
  put(m1, "ts", std::string("100"));
  put(m1, "text", std::string("a string, not a text object"));
  const ObjId mentions = list_at(m1, "mentions");
  const ObjId good = append_map(mentions);
  put(good, "user", std::string("u_x"));
  // A negative start reads as 0. The mention without a user is dropped entirely.
  put(good, "start", std::int64_t{-5});
  put(good, "len", std::int64_t{3});
  put(good, "agent", true);
  const ObjId nameless = append_map(mentions);
  put(nameless, "start", std::int64_t{1});
  put(m1, "reference", std::string("{not json"));
  const ObjId hist = list_at(m1, "history");
  // The scalar in the history list is skipped; only the map entry becomes an edit record.
  ASSERT_TRUE(doc.insert(hist, 0, std::string("not a map")).has_value());
  const ObjId h = append_map(hist);
  put(h, "ts", std::int64_t{9});
  put(h, "text", std::string("before"));

  const ObjId m2 = raw_message("c", "", "m_1");
  text_at(m2, "text", "reply");
  // A floating-point ts of 2.9 reads as 2, so the value is truncated, not rounded.
  put(m2, "ts", 2.9);
  put(m2, "reference", std::string(R"({"kind":"doc","id":"d1","label":"Doc"})"));
  put(m2, "pinned", true);

  const ObjId list = *get_list(doc, *get_map(doc, ROOT, "messages"), "c");
  ASSERT_TRUE(doc.insert(list, 1, std::int64_t{5}).has_value());  // not a map: skipped

  const auto messages = doc_read_messages(doc, "c");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].ts, 0);
  EXPECT_EQ(messages[0].text, "");
  EXPECT_EQ(messages[0].channel, "c");
  EXPECT_FALSE(messages[0].parent);
  EXPECT_EQ(messages[0].mentions, (std::vector<Mention>{{"u_x", 0, 3, true}}));
  EXPECT_FALSE(messages[0].reference) << "an unreadable reference is none";
  EXPECT_EQ(messages[0].history, (std::vector<EditRecord>{{"before", 9}}));

  EXPECT_EQ(messages[1].id, "") << "an empty id is returned unchanged";
  EXPECT_EQ(messages[1].parent, "m_1");
  EXPECT_EQ(messages[1].text, "reply");
  EXPECT_EQ(messages[1].ts, 2);
  EXPECT_EQ(messages[1].reference, (ResourceRef{"doc", "d1", "Doc", std::nullopt}));
  EXPECT_TRUE(messages[1].pinned);
}

TEST_F(DocReadersTest, AttachmentsByKindWithTheOlderPathKey) {
  // The older path key holds this 64-character value. A file with an empty blob reads it as its
  // blob, while a file that has a blob of its own ignores the path.
  const std::string hex(64, 'a');
  struct Case {
    const char* kind;
    const char* blob;
    const char* path;
    std::optional<Attachment> expected;
  };
  const Case cases[] = {
      {"image", "b1", nullptr, Attachment{Attachment::Image{"n", "b1", 4294967295u, 2}}},
      {"video", "b2", nullptr,
       Attachment{Attachment::Video{"n", "b2", 4294967295u, 2, 0xffffffffffffffffull}}},
      {"file", "", hex.c_str(), Attachment{Attachment::File{"n", hex, 0xffffffffffffffffull}}},
      {"file", "b3", "p", Attachment{Attachment::File{"n", "b3", 0xffffffffffffffffull}}},
      {"Image", "b4", nullptr, std::nullopt},
      {nullptr, "b5", nullptr, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ObjId m = raw_message("c", "m_" + std::to_string(i));
    const ObjId a = map_at(m, "attachment");
    // A kind that differs in case, or no kind at all, gives no attachment.
    if (cases[i].kind) put(a, "kind", std::string(cases[i].kind));
    put(a, "name", std::string("n"));
    put(a, "blob", std::string(cases[i].blob));
    if (cases[i].path) put(a, "path", std::string(cases[i].path));
    // With these values, w = -1 keeps its low 32 bits (4294967295), h = 0x100000002 keeps only 2,
    // and size = -1 becomes the largest 64-bit value. An image carries no size.
    put(a, "w", std::int64_t{-1});
    put(a, "h", std::int64_t{0x100000002});
    put(a, "size", std::int64_t{-1});
  }
  const auto messages = doc_read_messages(doc, "c");
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(messages[i].attachment, cases[i].expected) << i;
  }
}

TEST_F(DocReadersTest, CallParticipantsTalkingFirstThenById) {
  const ObjId members = map_at(map_at(ROOT, "voice"), "c_v");
  struct Row {
    const char* user;
    bool talking;
    const char* ticket;
  };
  // Talking members come first, then ids in ascending order: u_m, u_z, then u_a, u_b.
  for (const Row& r : {Row{"u_a", false, ""}, Row{"u_z", true, "tz"}, Row{"u_b", false, nullptr},
                       Row{"u_m", true, nullptr}}) {
    const ObjId m = map_at(members, r.user);
    put(m, "talking", r.talking);
    if (r.ticket) put(m, "ticket", std::string(r.ticket));
  }
  // A scalar member entry is skipped.
  put(members, "u_scalar", true);
  const auto p = doc_read_call_participants(doc, "c_v");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].user, "u_m");
  EXPECT_EQ(p[1].user, "u_z");
  EXPECT_EQ(p[1].ticket, "tz");
  EXPECT_EQ(p[2].user, "u_a");
  EXPECT_FALSE(p[2].ticket) << "an empty ticket is none";
  EXPECT_EQ(p[3].user, "u_b");
}

TEST_F(DocReadersTest, UnreadCountsFromTopLevelMessagesAndTheMarker) {
  for (int i = 0; i < 4; ++i) raw_message("c", "m_" + std::to_string(i));
  // The reply is not counted, so four top-level messages remain.
  raw_message("c", "m_reply", "m_0");
  EXPECT_EQ(doc_count_top_level_messages(doc, "c"), 4u);
  struct Case {
    std::int64_t marker;
    std::uint32_t unread;
  };
  // Unread is the top-level count minus the marker, clamped. Marker 3 gives 1, 10 gives 0 instead
  // of wrapping, -1 gives 5, and the smallest int64 saturates to the 32-bit maximum.
  for (const Case& c : {Case{0, 4}, Case{3, 1}, Case{4, 0}, Case{10, 0}, Case{-1, 5},
                        Case{std::numeric_limits<std::int64_t>::min(), 4294967295u}}) {
    // The marker is stored and read back unchanged, negatives included.
    doc_mark_read(doc, "c", "u_me", c.marker);
    EXPECT_EQ(doc_read_marker(doc, "c", "u_me"), c.marker);
    EXPECT_EQ(doc_unread_count(doc, "c", "u_me"), c.unread) << c.marker;
  }
  // A user with no marker sees every top-level message as unread.
  EXPECT_EQ(doc_unread_count(doc, "c", "u_other"), 4u);
}

TEST_F(DocReadersTest, AllChannelMessagesFollowsTheListOrder) {
  raw_message("c_1", "a");
  raw_message("c_2", "b");
  raw_message("c_1", "c");
  // Channels are read in the given list order, not the document's key order. c_none has no
  // messages and adds nothing.
  std::vector<Channel> channels(3);
  channels[0].id = "c_2";
  channels[1].id = "c_none";
  channels[2].id = "c_1";
  std::vector<std::string> ids;
  for (const Message& m : all_channel_messages(doc, channels))
    ids.push_back(m.channel + "/" + m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c_2/b", "c_1/a", "c_1/c"}));
}

// A draft lives in the local store, never in the document: one that an older version left in
// the document is read by nobody.
TEST_F(DocReadersTest, DraftsAreLocalAndTheDocumentsAreNotRead) {
  DraftStore local;
  text_at(ensure_map(doc, ROOT, "drafts"), "c", "an old shared draft");
  EXPECT_EQ(doc_read_draft(local, "c"), "");
  doc_set_draft(local, "c", "hello wörld");
  EXPECT_EQ(doc_read_draft(local, "c"), "hello wörld");
  // A key with a thread suffix is a separate draft, so setting it leaves c's own draft as it was.
  doc_set_draft(local, "c::t::m_1", "a reply");
  EXPECT_EQ(doc_read_draft(local, "c"), "hello wörld");
  doc_clear_draft(local, "c");
  EXPECT_EQ(doc_read_draft(local, "c"), "");
  EXPECT_EQ(doc_read_draft(local, "c::t::m_1"), "a reply");
  EXPECT_EQ(get_text_string(doc, *get_map(doc, ROOT, "drafts"), "c"), "an old shared draft")
      << "the document is not touched";
}

}  // namespace
}  // namespace chat::testing
