/*
 * Tests the chat search provider from both ends: the raw index entries built from the seeded demo
 * document or from small hand-made record lists, and the provider built from the same lists. The
 * entry checks cover each kind's title, subtitle, section, code and index text. The provider
 * checks cover query matching, page bounds and cursors, and how a hit's action address resolves to
 * a resource. Lists holds the five record vectors and hands them to both build_search_index and
 * for_each_search_entry, so one input can be checked both ways. Tests that change a Lists must do
 * so before calling provider() or entries().
 */
#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "actions/dispatch.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "search/provider.hpp"
#include "common/case_name.hpp"

namespace chat {
namespace {

using vesk_actions::ActionAddress;

// Each builder sets only the fields these tests read, and every other field keeps its default.
Workspace workspace(std::string id, std::string name) {
  Workspace w;
  w.id = std::move(id);
  w.name = std::move(name);
  return w;
}

Category category(std::string id, std::string ws, std::string name, bool collapsed = false) {
  Category c;
  c.id = std::move(id);
  c.workspace = std::move(ws);
  c.name = std::move(name);
  c.collapsed = collapsed;
  return c;
}

// The agent flag picks the person's subtitle: "Agent" when set, "Person" otherwise.
Person person(std::string id, std::string name, bool agent = false) {
  Person p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.agent = agent;
  return p;
}

struct Lists {
  std::vector<Category> categories;
  std::vector<Channel> channels;
  std::vector<Workspace> workspaces;
  std::vector<Message> messages;
  std::vector<Person> users;

  // Builds a new index from the current vectors on every call, so records pushed after the call
  // are not in the returned provider.
  std::unique_ptr<ChatSearchProvider> provider() const {
    return build_search_index(categories, channels, workspaces, messages, users);
  }
  struct Entry {
    std::string document_id;
    std::string index_text;
    search::SearchResult result;
  };
  // The callback's fields are copied into std::string, so each Entry holds its own text whatever
  // types SearchEntry uses.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for_each_search_entry(
        categories, channels, workspaces, messages, users, [&](const SearchEntry& e) {
          out.push_back({std::string(e.document_id), std::string(e.index_text), e.result});
        });
    return out;
  }
};

// Messages are gathered per channel, so they are read after the channels they belong to.
Lists demo_lists() {
  automerge::Document doc;
  seed_demo_data(doc);
  Lists l;
  l.categories = doc_read_categories(doc);
  l.channels = doc_read_channels(doc);
  l.workspaces = doc_read_workspaces(doc);
  l.messages = all_channel_messages(doc, l.channels);
  l.users = doc_read_people(doc);
  return l;
}

// The literal is split because a single "\x01action" would let the hex escape take the following
// hex-digit letters too; the result is the fixed 8-byte prefix followed by the encoded open
// address, the same text that entries carry in their action field.
std::string action_text(std::string_view path) {
  return std::string(
             "\x01"
             "action\x1f",
             8) +
         ActionAddress{std::string(path), "open"}.encode();
}

std::vector<std::string> hit_ids(const std::vector<search::SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.document_id);
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The expected total is 3 + 13 + 5 + 12 + 6 = 39 entries, one per demo object.
TEST(ChatSearchDemo, IndexesEveryObjectOfTheDemoInOrder) {
  const Lists l = demo_lists();
  const auto entries = l.entries();
  ASSERT_EQ(entries.size(), 3u + 13u + 5u + 12u + 6u);
  std::vector<std::string> sections;
  // A section is recorded only when it differs from the previous entry's, so a kind split into two
  // runs would show up twice and fail the comparison below; this proves each kind is contiguous
  // and in this order.
  for (const auto& e : entries)
    if (sections.empty() || sections.back() != e.result.section)
      sections.push_back(e.result.section);
  EXPECT_EQ(sections, (std::vector<std::string>{"Workspaces", "Conversations", "Categories",
                                                "Messages", "People"}));
  // Every entry's action must decode back to an "open" address on its own document id, and none
  // carries a number or a detail.
  for (const auto& e : entries) {
    auto address = search::action_address_of(e.result.action);
    ASSERT_TRUE(address) << e.document_id;
    EXPECT_EQ(address->resource_path, e.document_id);
    EXPECT_EQ(address->action_id, "open");
    EXPECT_EQ(e.result.number, 0u);
    EXPECT_FALSE(e.result.detail);
  }

  auto provider = l.provider();
  EXPECT_EQ(provider->search_provider_name(), "Chat");
  // The stats count equals the number of entries, 39 for the demo.
  EXPECT_EQ(provider->search_stats(), std::optional<std::uint64_t>(entries.size()));
  EXPECT_FALSE(provider->search_provider_id());

  std::map<std::string, search::SearchResult> by_id;
  for (const auto& e : entries) by_id.emplace(e.document_id, e.result);
  const auto& crit = by_id.at("chat.channel:c_crit");
  EXPECT_EQ(crit.title, "#design-crit");
  // A text channel's subtitle is its workspace name followed by its topic.
  EXPECT_EQ(crit.subtitle, "Acme Design · Share work, get sharp feedback");
  EXPECT_EQ(crit.code, kConversationCode);
  const auto& huddle = by_id.at("chat.channel:c_huddle");
  // A voice channel takes the speaker mark in place of "#", and with no topic its subtitle is the
  // workspace name alone.
  EXPECT_EQ(huddle.title, "🔊Design Huddle");
  EXPECT_EQ(huddle.subtitle, "Acme Design");
  const auto& concept_msg = by_id.at("chat.message:m_concept");
  EXPECT_EQ(concept_msg.subtitle, "Mara Lindqvist · #design-crit · Acme Design");
  EXPECT_EQ(concept_msg.section, "Messages");
  EXPECT_EQ(concept_msg.code, kConversationCode);
  // With collapsed false, a category's subtitle ends in "expanded".
  EXPECT_EQ(by_id.at("chat.category:cat_vesk_eng").subtitle, "Vesk Core · expanded");
  EXPECT_EQ(by_id.at("chat.person:u_theo").subtitle, "Person");
  EXPECT_FALSE(by_id.at("chat.person:u_theo").code);
}

// The test only checks that expected_first is somewhere in the first page, not that it ranks
// first.
struct QueryCase {
  const char* query;
  std::string expected_first;
};

class ChatSearchQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ChatSearchQuery, FindsByWordsAndFragments) {
  // Being static, the provider is built once and shared by every query case in this process.
  static const auto provider = demo_lists().provider();
  const auto hits = provider->search_first_page(GetParam().query);
  ASSERT_FALSE(hits.empty()) << GetParam().query;
  EXPECT_TRUE(contains(hit_ids(hits), GetParam().expected_first)) << GetParam().query;
}

// Case names come from the query through case_identifier, so "transport notes" is listed as
// transport_notes and "design-crit" as design_crit.
INSTANTIATE_TEST_SUITE_P(Demo, ChatSearchQuery,
                         ::testing::Values(QueryCase{"crit", "chat.channel:c_crit"},
                                           QueryCase{"design-crit", "chat.channel:c_crit"},
                                           QueryCase{"MARA", "chat.person:u_mara"},
                                           QueryCase{"lindq", "chat.message:m_open"},
                                           QueryCase{"overlay", "chat.message:m_concept"},
                                           QueryCase{"call-overlay-v3", "chat.message:m_concept"},
                                           QueryCase{"transport notes", "chat.message:m_notes"},
                                           QueryCase{"vesk core", "chat.workspace:ws_vesk"},
                                           QueryCase{"engineering", "chat.category:cat_vesk_eng"},
                                           QueryCase{"u_priya", "chat.person:u_priya"}),
    test_common::NameBy<&QueryCase::query>{});

// A query of only spaces finds nothing, just as a word that matches nothing does.
TEST(ChatSearchDemo, MissesAndBlankQueriesFindNothing) {
  const auto provider = demo_lists().provider();
  EXPECT_TRUE(provider->search_first_page("zzzzq").empty());
  EXPECT_TRUE(provider->search_first_page("   ").empty());
}

// The fixture holds one workspace, a voice channel whose topic is only spaces, a text channel
// whose workspace ws_gone does not exist, a collapsed category, one person and one agent; tests
// add messages themselves.
class ChatSearchTable : public ::testing::Test {
 protected:
  ChatSearchTable() {
    l.workspaces = {workspace("ws_d", "Design")};
    Channel lounge;
    lounge.id = "c_lounge";
    lounge.workspace = "ws_d";
    lounge.name = "Lounge";
    lounge.topic = "  ";
    lounge.kind = ChannelKind::Voice;
    Channel text;
    text.id = "c_text";
    text.workspace = "ws_gone";
    text.name = "notes";
    text.topic = "café talk";
    l.channels = {lounge, text};
    l.categories = {category("cat_1", "ws_d", "Rooms", true)};
    l.users = {person("u_anna", "Anna Chloé"), person("u_bot", "Helper", true)};
  }
  // Entries are rebuilt on each call, so messages a test pushes into l are seen.
  std::optional<search::SearchResult> result_of(std::string_view id) {
    for (const auto& e : l.entries())
      if (e.document_id == id) return e.result;
    return std::nullopt;
  }
  std::optional<std::string> index_of(std::string_view id) {
    for (const auto& e : l.entries())
      if (e.document_id == id) return e.index_text;
    return std::nullopt;
  }
  // Every message is written by u_anna unless a test changes the author afterwards.
  Message message(std::string id, std::string channel, std::string text) {
    Message m;
    m.id = std::move(id);
    m.channel = std::move(channel);
    m.author = "u_anna";
    m.text = std::move(text);
    return m;
  }
  Lists l;
};

TEST_F(ChatSearchTable, WorkspaceEntry) {
  auto expected = search::SearchResult{"Design",
                                       "Workspaces",
                                       action_text("chat.workspace:ws_d"),
                                       std::string("Workspace"),
                                       std::nullopt,
                                       0,
                                       std::nullopt};
  ASSERT_TRUE(result_of("chat.workspace:ws_d"));
  EXPECT_TRUE(search_result_eq(*result_of("chat.workspace:ws_d"), expected));
  EXPECT_EQ(index_of("chat.workspace:ws_d"), "Design");
}

TEST_F(ChatSearchTable, VoiceChannelWithBlankTopic) {
  auto r = result_of("chat.channel:c_lounge");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "🔊Lounge");
  EXPECT_EQ(r->subtitle, "Design");
  EXPECT_EQ(r->section, "Conversations");
  EXPECT_EQ(r->code, 83);
  // The index text is name, topic and workspace name joined by single spaces, and the blank topic
  // is kept as it is: "Lounge" + " " + "  " + " " + "Design" gives four spaces.
  EXPECT_EQ(index_of("chat.channel:c_lounge"), "Lounge    Design");
}

TEST_F(ChatSearchTable, ChannelOfAnUnknownWorkspace) {
  auto r = result_of("chat.channel:c_text");
  EXPECT_EQ(r->title, "#notes");
  // The missing workspace is replaced by the word "Workspace" in both the subtitle and the index
  // text.
  EXPECT_EQ(r->subtitle, "Workspace · café talk");
  EXPECT_EQ(index_of("chat.channel:c_text"), "notes café talk Workspace");
}

TEST_F(ChatSearchTable, CollapsedCategory) {
  auto r = result_of("chat.category:cat_1");
  EXPECT_EQ(r->title, "Rooms");
  // A collapsed category's subtitle ends in "collapsed", and categories carry no code.
  EXPECT_EQ(r->subtitle, "Design · collapsed");
  EXPECT_FALSE(r->code);
  EXPECT_EQ(index_of("chat.category:cat_1"), "Rooms Design");
}

TEST_F(ChatSearchTable, PeopleAreSubtitledByKind) {
  EXPECT_EQ(result_of("chat.person:u_bot")->subtitle, "Agent");
  EXPECT_EQ(result_of("chat.person:u_anna")->subtitle, "Person");
  // A person's index text is the name followed by the id, which is why a query such as "u_priya"
  // finds people.
  EXPECT_EQ(index_of("chat.person:u_anna"), "Anna Chloé u_anna");
}

TEST_F(ChatSearchTable, MessageTitlesAndSkippedChannels) {
  std::string long_text;
  // Every third character is "ü", which takes two bytes in UTF-8; the expected 96-character title
  // is 128 bytes long, so the cut is counted in characters, not bytes.
  for (int i = 0; i < 120; ++i) long_text += (i % 3 ? "x" : "ü");
  l.messages.push_back(message("m_long", "c_lounge", long_text));
  // A text of only spaces gives the title "Attachment".
  l.messages.push_back(message("m_bare", "c_lounge", "  "));
  // With empty text the title is the file's name; u_ghost is not among the users, so the raw
  // author id appears in the subtitle and the index text.
  Message file = message("m_file", "c_text", "");
  file.attachment = Attachment{Attachment::File{"plan.pdf", "b", 3}};
  file.author = "u_ghost";
  l.messages.push_back(file);
  l.messages.push_back(message("m_orphan", "c_missing", "hello"));

  std::string first96;
  for (int i = 0; i < 96; ++i) first96 += (i % 3 ? "x" : "ü");
  EXPECT_EQ(result_of("chat.message:m_long")->title, first96);
  EXPECT_EQ(result_of("chat.message:m_long")->subtitle, "Anna Chloé · 🔊Lounge · Design");
  EXPECT_EQ(result_of("chat.message:m_bare")->title, "Attachment");
  EXPECT_EQ(result_of("chat.message:m_file")->title, "plan.pdf");
  EXPECT_EQ(result_of("chat.message:m_file")->subtitle, "u_ghost · #notes · Workspace");
  EXPECT_EQ(index_of("chat.message:m_file"), "u_ghost  plan.pdf");
  // Message index text is author, text and attachment name joined by single spaces: "Anna Chloé" +
  // " " + "  " + " " + "" ends in four spaces.
  EXPECT_EQ(index_of("chat.message:m_bare"), "Anna Chloé    ");
  // A message whose channel is absent gets no entry at all.
  EXPECT_FALSE(result_of("chat.message:m_orphan"));
}

TEST_F(ChatSearchTable, QueriesIgnoreCaseAndAccents) {
  auto provider = l.provider();
  EXPECT_TRUE(contains(hit_ids(provider->search_first_page("anna")), "chat.person:u_anna"));
  // "chloe" matching "Chloé" and "CAFE" matching "café" show that queries fold both case and
  // accents.
  EXPECT_TRUE(contains(hit_ids(provider->search_first_page("chloe")), "chat.person:u_anna"));
  EXPECT_TRUE(contains(hit_ids(provider->search_first_page("CAFE")), "chat.channel:c_text"));
}

TEST_F(ChatSearchTable, PagesAreBoundedAndCursorsFollowTheCatalog) {
  for (int i = 0; i < 300; ++i)
    l.messages.push_back(
        message("m_" + std::to_string(i), "c_lounge", "hello number " + std::to_string(i)));
  auto provider = l.provider();
  // The first page is capped at 256 hits even when 1000 are asked for, while a smaller limit of 10
  // is honoured.
  EXPECT_EQ(provider->search_first_page_limited("hello", 1000).size(), 256u);
  EXPECT_EQ(provider->search_first_page_limited("hello", 10).size(), 10u);
  EXPECT_EQ(provider->search_first_page("hello").size(), 256u);

  // The total counts all 300 matches even though one page holds 100, and with 200 left a next
  // cursor is returned.
  auto page = provider->search_query_page("hello", std::nullopt, 100, 1000);
  EXPECT_EQ(page.hits.size(), 100u);
  EXPECT_EQ(page.total, 300u);
  ASSERT_TRUE(page.next);
  EXPECT_TRUE(provider->search_cursor_is_current(*page.next));
  auto second = provider->search_query_page("hello", page.next, 100, 1000);
  EXPECT_EQ(second.hits.size(), 100u);
  EXPECT_FALSE(second.stale);

  // A rebuilt provider is another catalog: an older cursor does not carry over... unless the
  // revisions agree, which is the catalog's business; the provider only passes it through.
  EXPECT_EQ(provider->search_cursor_is_current(*page.next),
            provider->catalog().cursor_is_current(*page.next));
}

// An empty kind means resolution must fail, and the other expected fields are then unused.
struct HitCase {
  const char* what;
  ActionAddress hit;
  std::optional<std::string> kind;
  std::string title;
  std::string spec_title;
  std::optional<ChatOperation> operation;
};

class ChatSearchHit : public ::testing::TestWithParam<HitCase> {
 protected:
  // m_1 has untrimmed text and a parent; m_2 is a copy placed in a channel whose workspace is
  // missing.
  static Lists lists() {
    Lists l;
    l.workspaces = {workspace("ws_d", "Design")};
    Channel lounge;
    lounge.id = "c_lounge";
    lounge.workspace = "ws_d";
    lounge.name = "Lounge";
    lounge.kind = ChannelKind::Voice;
    Channel orphan;
    orphan.id = "c_orphan";
    orphan.workspace = "ws_gone";
    orphan.name = "old";
    l.channels = {lounge, orphan};
    l.categories = {category("cat_1", "ws_d", "Rooms")};
    l.users = {person("u_anna", "Anna")};
    Message m;
    m.id = "m_1";
    m.channel = "c_lounge";
    m.author = "u_anna";
    m.text = "  the full text, not trimmed  ";
    m.parent = "m_0";
    Message lost = m;
    lost.id = "m_2";
    lost.channel = "c_orphan";
    l.messages = {m, lost};
    return l;
  }
};

TEST_P(ChatSearchHit, ResolvesToAResourceWithOneOpenSpec) {
  const HitCase& c = GetParam();
  auto provider = lists().provider();
  auto r = provider->search_resource_for_hit(c.hit);
  ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.what;
  if (!r) return;
  EXPECT_EQ(r->path, c.hit.resource_path);
  EXPECT_EQ(r->kind, *c.kind);
  EXPECT_EQ(r->title, c.title);
  // A resolved hit has no children and exactly one open action of view type that leaves the
  // document unchanged.
  EXPECT_TRUE(r->children.empty());
  ASSERT_EQ(r->actions.size(), 1u);
  const auto& spec = r->actions[0];
  EXPECT_EQ(spec.id(), "open");
  EXPECT_EQ(spec.title(), c.spec_title);
  EXPECT_EQ(spec.operation_type(), vesk_actions::OperationType::View);
  EXPECT_FALSE(spec.changes_document);
  auto payload = spec.payload();
  ASSERT_TRUE(payload);
  // The action's payload must decode back to the operation the case expects.
  auto op = decode_operation(payload->kind, payload->payload);
  ASSERT_TRUE(op && *op);
  EXPECT_EQ(**op, *c.operation);
}

using O = ChatOperation;
// The resource title of a voice channel puts a space after the speaker mark, unlike its entry
// title. A message's title keeps its untrimmed text. Only "open" resolves, and the id is compared
// with case respected. A message in a channel with no workspace does not resolve, although such a
// channel is still indexed.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatSearchHit,
    ::testing::Values(
        HitCase{"workspace",
                {"chat.workspace:ws_d", "open"},
                "chat.workspace",
                "Design",
                "Open workspace",
                O{O::OpenWorkspace{"ws_d"}}},
        HitCase{"channel",
                {"chat.channel:c_lounge", "open"},
                "chat.channel",
                "🔊 Lounge",
                "Open conversation",
                O{O::OpenChannel{"ws_d", "c_lounge"}}},
        HitCase{"category",
                {"chat.category:cat_1", "open"},
                "chat.category",
                "Rooms",
                "Open category",
                O{O::OpenCategory{"ws_d", "cat_1"}}},
        HitCase{"person",
                {"chat.person:u_anna", "open"},
                "chat.person",
                "Anna",
                "Open person",
                O{O::OpenPerson{"u_anna"}}},
        HitCase{"message",
                {"chat.message:m_1", "open"},
                "chat.message",
                "  the full text, not trimmed  ",
                "Reveal message",
                O{O::RevealMessage{"ws_d", "c_lounge", "m_1", std::string("m_0")}}},
        HitCase{"message hit with another action", {"chat.message:m_1", "edit"}, {}, "", "", {}},
        HitCase{"message of a deleted workspace", {"chat.message:m_2", "open"}, {}, "", "", {}},
        HitCase{"absent message", {"chat.message:m_9", "open"}, {}, "", "", {}},
        HitCase{"absent person", {"chat.person:u_x", "open"}, {}, "", "", {}},
        HitCase{"unknown prefix", {"chat.call:c_lounge", "open"}, {}, "", "", {}},
        HitCase{"action id differs in case", {"chat.workspace:ws_d", "Open"}, {}, "", "", {}}),
    [](const ::testing::TestParamInfo<HitCase>& info) {
      // Each character that is not a letter or digit becomes one underscore, one for one, unlike
      // case_identifier, which merges runs; the cast to unsigned char keeps isalnum defined for
      // bytes above 127.
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The demo yields a single provider, and its first hit for "huddle" must resolve back to a
// resource.
TEST(ChatSearchProviders, OfferExactlyOneProvider) {
  const Lists l = demo_lists();
  auto providers = search_providers(l.categories, l.channels, l.workspaces, l.messages, l.users);
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]->search_provider_name(), "Chat");
  auto hits = providers[0]->search_first_page("huddle");
  ASSERT_FALSE(hits.empty());
  auto address = search::action_address_of(hits[0].result.action);
  ASSERT_TRUE(address);
  EXPECT_TRUE(providers[0]->search_resource_for_hit(*address));
}

}  // namespace
}  // namespace chat
