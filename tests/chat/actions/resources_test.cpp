/*
 * Tests for the chat resource tree and for resolving resource paths against the seeded demo
 * document. resource_tree builds workspaces, channels, categories, calls and people under node
 * budgets. resolve_resource must find each path the tree lists, with the same title and action
 * specs. The specs are checked by id, by flags such as destructiveness, and by the payloads their
 * encoders build from a text argument under the key "value". Those payloads are decoded back into
 * ChatAction or ChatOperation values through action_of and operation_of and then compared.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "actions/builders.hpp"
#include "actions/dispatch.hpp"
#include "actions/resources.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "doc/writers.hpp"

namespace chat {
namespace {

using vesk_actions::ActionArgs;
using vesk_actions::ActionSpec;
using vesk_actions::OperationType;
using vesk_actions::Resource;

// Spec ids in the order the resource lists them, so tests can compare a whole action menu at once.
std::vector<std::string> ids_of(const Resource& r) {
  std::vector<std::string> out;
  for (const ActionSpec& s : r.actions) out.push_back(s.id());
  return out;
}

std::vector<std::string> paths_of(const std::vector<Resource>& rs) {
  std::vector<std::string> out;
  for (const Resource& r : rs) out.push_back(r.path);
  return out;
}

// Depth-first, parent before children. It returns the first node anywhere in the forest with that
// exact path, or nullptr.
const Resource* find_path(const std::vector<Resource>& rs, std::string_view path) {
  for (const Resource& r : rs) {
    if (r.path == path) return &r;
    if (const Resource* c = find_path(r.children, path)) return c;
  }
  return nullptr;
}

// Pre-order walk: the callback sees a node before any of its descendants.
void visit(const Resource& r, const std::function<void(const Resource&)>& f) {
  f(r);
  for (const Resource& c : r.children) visit(c, f);
}

// Runs the spec's encoder with `text` as the "value" argument, expects a chat action payload and
// decodes it. After recording a failure it returns a default ChatAction, so the calling test goes
// on.
ChatAction action_of(const ActionSpec& spec, std::string_view text = "") {
  auto payload = spec.payload(ActionArgs().with_text("value", std::string(text)));
  EXPECT_TRUE(payload) << spec.id();
  EXPECT_EQ(payload->kind, "chat.action") << spec.id();
  auto decoded = chat_action_from_json(payload->payload);
  EXPECT_TRUE(decoded) << payload->payload;
  return decoded ? *decoded : ChatAction{};
}

// Like action_of, but for operation payloads. decode_operation gives an empty optional for kinds
// it does not own, so that counts as a failure here too.
ChatOperation operation_of(const ActionSpec& spec, std::string_view text = "") {
  auto payload = spec.payload(ActionArgs().with_text("value", std::string(text)));
  EXPECT_TRUE(payload) << spec.id();
  auto decoded = decode_operation(payload->kind, payload->payload);
  EXPECT_TRUE(decoded && *decoded) << payload->payload;
  return decoded && *decoded ? **decoded : ChatOperation{};
}

class ResourceTest : public ::testing::Test {
 protected:
  // The seed is not committed here. Tests that edit the document afterwards do so on top of the
  // uncommitted seed.
  void SetUp() override { seed_demo_data(doc); }

  // The viewer is u_me, with ws_acme selected by default. The extra candidate Zed exists only in
  // this context, not among the document's users, which the post-mention test relies on.
  ViewerContext viewer(std::string selected = "ws_acme") {
    return ViewerContext{"u_me", std::move(selected), {{"u_zed", "Zed", false}}};
  }
  std::optional<Resource> resolve(std::string_view path) {
    return resolve_resource(viewer(), doc, path);
  }
  // Adds a message to the channel and returns the id it was stored under, which the tests then
  // resolve.
  std::string message_with(std::string_view channel, const Message& m) {
    return doc_seed_message(doc, channel, m);
  }

  automerge::Document doc;
};

// The selected workspace comes first, the others follow, and the people node closes the list. A
// workspace lists its channels before its categories.
TEST_F(ResourceTest, DemoTreeHoldsWorkspacesChannelsCategoriesAndPeople) {
  const auto tree = resource_tree(viewer("ws_vesk"), doc);
  EXPECT_EQ(paths_of(tree),
            (std::vector<std::string>{"chat.workspace:ws_vesk", "chat.workspace:ws_acme",
                                      "chat.workspace:ws_jam", "chat.people"}));
  EXPECT_EQ(tree[0].title, "Vesk Core");
  EXPECT_EQ(ids_of(tree[0]), (std::vector<std::string>{"open", "new-channel", "new-category"}));
  EXPECT_EQ(paths_of(tree[0].children),
            (std::vector<std::string>{"chat.channel:c_kernel", "chat.channel:c_warroom",
                                      "chat.channel:c_compositor", "chat.channel:c_fssync",
                                      "chat.channel:c_releases", "chat.category:cat_vesk_eng",
                                      "chat.category:cat_vesk_voice"}));
  EXPECT_EQ(tree[1].children.size(), 8u);
  EXPECT_EQ(tree[2].children.size(), 3u);

  const Resource* crit = find_path(tree, "chat.channel:c_crit");
  ASSERT_NE(crit, nullptr);
  EXPECT_EQ(crit->kind, "chat.channel");
  EXPECT_EQ(crit->title, "# design-crit");
  EXPECT_EQ(ids_of(*crit), (std::vector<std::string>{"open", "post", "attach", "rename", "archive",
                                                     "mark-read", "delete"}));
  EXPECT_TRUE(crit->children.empty());

  // A voice channel gets one child: its call, titled "Call: " plus the channel title, with only
  // open and join while the viewer is not in it.
  const Resource* huddle = find_path(tree, "chat.channel:c_huddle");
  ASSERT_NE(huddle, nullptr);
  EXPECT_EQ(huddle->title, "🔊 Design Huddle");
  ASSERT_EQ(huddle->children.size(), 1u);
  EXPECT_EQ(huddle->children[0].path, "chat.call:c_huddle");
  EXPECT_EQ(huddle->children[0].title, "Call: 🔊 Design Huddle");
  EXPECT_EQ(ids_of(huddle->children[0]), (std::vector<std::string>{"open", "join"}));

  const Resource* cat = find_path(tree, "chat.category:cat_acme_voice");
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(cat->title, "Voice");
  EXPECT_EQ(ids_of(*cat), (std::vector<std::string>{"open", "rename", "collapse", "delete"}));

  // The people node has no actions of its own. Its persons come in user-key order, which is why
  // u_me sits between u_mara and u_priya.
  const Resource& people = tree.back();
  EXPECT_EQ(people.title, "People");
  EXPECT_TRUE(people.actions.empty());
  EXPECT_EQ(
      paths_of(people.children),
      (std::vector<std::string>{"chat.person:u_jonas", "chat.person:u_lena", "chat.person:u_mara",
                                "chat.person:u_me", "chat.person:u_priya", "chat.person:u_theo"}));
  EXPECT_EQ(people.children[2].title, "Mara Lindqvist");
  EXPECT_EQ(ids_of(people.children[2]), std::vector<std::string>{"open"});
}

TEST_F(ResourceTest, MarksAndDestructiveSpecsAfterFinalizing) {
  // Tree nodes do not include messages, so the viewer's own message is added to bring its delete
  // spec into the count.
  std::vector<Resource> all = resource_tree(viewer(), doc);
  all.push_back(*resolve("chat.message:m_me1"));  // the viewer's own: it may be deleted
  int deletes = 0;
  for (const Resource& top : all) {
    // Specs under the people node never report that they change the document. Everywhere else a
    // spec changes it exactly when its operation type is Action.
    const bool published_marked = top.path != "chat.people";
    visit(top, [&](const Resource& r) {
      for (const ActionSpec& s : r.actions) {
        const bool action = s.operation_type() == OperationType::Action;
        if (published_marked) {
          EXPECT_EQ(s.changes_document, action) << r.path << " " << s.id();
        } else {
          EXPECT_FALSE(s.changes_document) << r.path << " " << s.id();
        }
        // Exactly the specs with id "delete" are destructive. Effects and other actions never are.
        EXPECT_EQ(s.is_destructive(), s.id() == "delete") << r.path << " " << s.id();
        if (s.id() == "delete") ++deletes;
      }
    });
  }
  EXPECT_EQ(deletes, 13 + 5 + 1);  // channels, categories, the message
}

// Workspace ws_i is named "Wi" with order i, so insertion order and sort order agree.
void add_workspace(automerge::Document& doc, int i) {
  const std::string id = "ws_" + std::to_string(i);
  doc_write_workspace(doc, id, "W" + std::to_string(i), "W", 0, static_cast<std::uint32_t>(i));
}

// With ten workspaces, eight get nodes. The selected ws_9 is placed first, then ws_0 to ws_6 by
// order, so ws_7 and ws_8 are dropped. Nine top-level nodes result, counting people.
TEST(ResourceTreeBudget, TenWorkspacesYieldEightWithTheSelectedFirst) {
  automerge::Document doc;
  for (int i = 0; i < 10; ++i) add_workspace(doc, i);
  const auto tree = resource_tree(ViewerContext{"u", "ws_9", {}}, doc);
  ASSERT_EQ(tree.size(), 9u);
  EXPECT_EQ(tree[0].path, "chat.workspace:ws_9");
  EXPECT_EQ(tree[1].path, "chat.workspace:ws_0");
  EXPECT_EQ(tree[7].path, "chat.workspace:ws_6");
  EXPECT_EQ(tree[8].path, "chat.people");
}

// The budget runs out inside ws_0: it keeps 71 channel children. Neither cat_0 nor ws_1 and its
// channel appear, leaving only ws_0 and people at the top.
TEST(ResourceTreeBudget, AHundredChannelsFillTheBudget) {
  automerge::Document doc;
  add_workspace(doc, 0);
  add_workspace(doc, 1);
  doc_write_category(doc, "cat_0", "ws_0", "Main", 0);
  // Channel i gets order 99-i, so the last one written, c_1099, sorts first.
  for (int i = 0; i < 100; ++i)
    doc_write_channel(doc, "c_" + std::to_string(1000 + i), "ws_0", "cat_0",
                      "ch" + std::to_string(i), "", ChannelKind::Text,
                      static_cast<std::uint32_t>(99 - i));
  doc_write_channel(doc, "c_other", "ws_1", "", "other", "", ChannelKind::Text, 0);
  const auto tree = resource_tree(ViewerContext{"u", "ws_0", {}}, doc);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].path, "chat.workspace:ws_0");
  ASSERT_EQ(tree[0].children.size(), 71u);
  for (const Resource& c : tree[0].children) EXPECT_EQ(c.kind, "chat.channel");
  // Sorted by order: the last channel written has order 0.
  EXPECT_EQ(tree[0].children[0].path, "chat.channel:c_1099");
  EXPECT_EQ(tree[1].path, "chat.people");
}

TEST(ResourceTreeBudget, ThirtyPeopleYieldTwentyThreeInKeyOrder) {
  automerge::Document doc;
  // Users are written from u_29 down to u_00. The zero padding makes key order match numeric
  // order, which is what the expected first and last children show.
  for (int i = 29; i >= 0; --i) {
    const std::string id = (i < 10 ? "u_0" : "u_") + std::to_string(i);
    doc_write_user(doc, id, id, "U", 0, PresenceStatus::Online);
  }
  // An empty selected workspace with no workspaces in the document leaves only the people node.
  const auto tree = resource_tree(ViewerContext{"u", "", {}}, doc);
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(tree[0].children.size(), 23u);
  EXPECT_EQ(tree[0].children.front().path, "chat.person:u_00");
  EXPECT_EQ(tree[0].children.back().path, "chat.person:u_22");
}

TEST_F(ResourceTest, CallResourceFollowsTheViewersMembership) {
  // Only voice channels have a call resource. A text channel and an unknown id both resolve to
  // none.
  EXPECT_FALSE(resolve("chat.call:c_crit")) << "text channel";
  EXPECT_FALSE(resolve("chat.call:c_nowhere"));

  auto outside = resolve("chat.call:c_huddle");
  ASSERT_TRUE(outside);
  EXPECT_EQ(ids_of(*outside), (std::vector<std::string>{"open", "join"}));
  EXPECT_EQ(action_of(outside->actions[1]), join_call_action("c_huddle", "u_me"));
  // Opening a call goes to its channel in the owning workspace.
  EXPECT_EQ(operation_of(outside->actions[0]),
            (ChatOperation{ChatOperation::OpenChannel{"ws_acme", "c_huddle"}}));
  EXPECT_EQ(outside->actions[0].title(), "Open call conversation");

  // Once the viewer is in the call, join gives way to leave and the in-call toggles.
  doc_join_call(doc, "c_huddle", "u_me");
  auto joined = resolve("chat.call:c_huddle");
  ASSERT_TRUE(joined);
  EXPECT_EQ(ids_of(*joined), (std::vector<std::string>{"open", "leave", "mute", "deafen",
                                                        "audio-only", "share-screen"}));
  EXPECT_EQ(joined->actions[5].title(), "Share screen");
  EXPECT_EQ(action_of(joined->actions[5]),
            (ChatAction{ChatAction::SetScreenShare{"c_huddle", "u_me", true}}));
  // The mute spec builds a full SetCallState through the builder, so the talking field is the
  // negation of the muted flag.
  EXPECT_EQ(action_of(joined->actions[2]),
            set_call_state_action("c_huddle", "u_me", true, false, false));

  // muted is resolved before screen sharing starts, so its specs reflect the call state alone. The
  // id check after it resolves again to see stop-sharing.
  doc_set_call_state(doc, "c_huddle", "u_me", false, true, true, true);
  auto muted = resolve("chat.call:c_huddle");
  ASSERT_TRUE(muted);
  doc_set_screen_share(doc, "c_huddle", "u_me", true);
  EXPECT_EQ(ids_of(*resolve("chat.call:c_huddle")),
            (std::vector<std::string>{"open", "leave", "unmute", "undeafen", "enable-camera",
                                      "stop-sharing"}));
  EXPECT_EQ(muted->actions[2].title(), "Unmute");
  // Each toggle flips one flag and copies the others from the current state. Unmute sets talking
  // and clears muted, and keeps the other two flags set.
  EXPECT_EQ(action_of(muted->actions[2]),
            (ChatAction{ChatAction::SetCallState{"c_huddle", "u_me", true, false, true, true}}));
  // Undeafen clears only the second builder flag and keeps the viewer muted.
  EXPECT_EQ(action_of(muted->actions[3]),
            set_call_state_action("c_huddle", "u_me", true, false, true));
  // Enable-camera clears only the third builder flag and keeps muted and deafened.
  EXPECT_EQ(action_of(muted->actions[4]),
            set_call_state_action("c_huddle", "u_me", true, true, false));
}

// Archiving swaps the archive spec for unarchive in the same position; the rest of the menu is
// unchanged.
TEST_F(ResourceTest, ArchivedChannelOffersUnarchiveOnly) {
  doc_set_channel_archived(doc, "c_random", true);
  auto r = resolve("chat.channel:c_random");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"open", "post", "attach", "rename", "unarchive",
                                                  "mark-read", "delete"}));
  EXPECT_EQ(action_of(*r->find_action("unarchive")), archive_channel_action("c_random", false));
}

TEST_F(ResourceTest, MessageTitlesUseAuthorAndPreview) {
  // Text that is only blanks counts as empty, so the title falls back to the attachment's file
  // name.
  Message image;
  image.author = "u_mara";
  image.text = "   ";
  image.attachment = Attachment{Attachment::Image{"photo.png", "b", 1, 1}};
  Message bare;
  // An author not among the document's users shows as the raw user id. With no text and no
  // attachment the preview reads "Attachment".
  bare.author = "u_ghost";
  Message long_text;
  long_text.author = "u_theo";
  // 200 characters alternating a and é. The preview keeps the first 72 characters, not 72 bytes,
  // so no two-byte é is cut in half.
  for (int i = 0; i < 200; ++i) long_text.text += (i % 2 ? "é" : "a");
  const std::string image_id = message_with("c_random", image);
  const std::string bare_id = message_with("c_random", bare);
  const std::string long_id = message_with("c_random", long_text);

  EXPECT_EQ(resolve("chat.message:" + image_id)->title, "Mara Lindqvist: photo.png");
  EXPECT_EQ(resolve("chat.message:" + bare_id)->title, "u_ghost: Attachment");
  std::string expected = "Theo Okafor: ";
  for (int i = 0; i < 72; ++i) expected += (i % 2 ? "é" : "a");
  EXPECT_EQ(resolve("chat.message:" + long_id)->title, expected);

  // Only the author is offered to edit or delete: Mara's message is not the viewer's.
  auto concept_msg = resolve("chat.message:m_concept");
  ASSERT_TRUE(concept_msg);
  EXPECT_EQ(ids_of(*concept_msg), (std::vector<std::string>{"open", "react", "pin"}));
  EXPECT_EQ(ids_of(*resolve("chat.message:m_me1")),
            (std::vector<std::string>{"open", "edit", "react", "pin", "delete"}));
  // A message's children are its attachment first, then one node per reaction emoji. Each reaction
  // is titled with the emoji and its count.
  EXPECT_EQ(paths_of(concept_msg->children),
            (std::vector<std::string>{"chat.attachment:m_concept", "chat.reaction:m_concept:❤️",
                                      "chat.reaction:m_concept:🔥"}));
  EXPECT_EQ(concept_msg->children[0].title, "call-overlay-v3.png");
  EXPECT_EQ(concept_msg->children[1].title, "❤️ · 3");
  // The two reactions get different second specs: one offers remove, the other add.
  EXPECT_EQ(ids_of(concept_msg->children[1]), (std::vector<std::string>{"open-message", "remove"}));
  EXPECT_EQ(ids_of(concept_msg->children[2]), (std::vector<std::string>{"open-message", "add"}));
}

// A reply's open operation reveals it along with its thread parent's id. A top-level message
// passes an empty parent.
TEST_F(ResourceTest, RepliesRevealWithTheirThreadParent) {
  const auto messages = doc_read_messages(doc, "c_crit");
  auto reply = std::find_if(messages.begin(), messages.end(),
                            [](const Message& m) { return m.parent.has_value(); });
  ASSERT_NE(reply, messages.end());
  auto r = resolve("chat.message:" + reply->id);
  ASSERT_TRUE(r);
  EXPECT_EQ(operation_of(r->actions[0]),
            (ChatOperation{ChatOperation::RevealMessage{"ws_acme", "c_crit", reply->id,
                                                        std::string("m_concept")}}));
  EXPECT_EQ(operation_of(resolve("chat.message:m_open")->actions[0]),
            (ChatOperation{ChatOperation::RevealMessage{"ws_acme", "c_crit", "m_open", {}}}));
}

struct PathCase {
  const char* what;
  std::string path;
  bool resolves;
};

class ResolvePathTest : public ResourceTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ResolvePathTest, ResolvesOnlyWhatExists) {
  // The extra reaction has an emoji containing a colon. The "emoji with a colon" row can resolve
  // only because the message id ends at the first colon after the prefix, and everything after it
  // is the emoji.
  doc_add_reaction(doc, "c_crit", "m_me1", ":)", "u_mara");
  auto r = resolve(GetParam().path);
  EXPECT_EQ(r.has_value(), GetParam().resolves) << GetParam().what;
  if (r) {
    EXPECT_EQ(r->path, GetParam().path);
  }
}

// Resolution is exact: an empty emoji, an unknown prefix, an empty path, or text after
// "chat.people" all fail. So does a real emoji that the named message does not have.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolvePathTest,
    ::testing::Values(PathCase{"people", "chat.people", true},
                      PathCase{"workspace", "chat.workspace:ws_jam", true},
                      PathCase{"absent workspace", "chat.workspace:ws_none", false},
                      PathCase{"channel", "chat.channel:c_music", true},
                      PathCase{"category", "chat.category:cat_jam_main", true},
                      PathCase{"person", "chat.person:u_lena", true},
                      PathCase{"absent person", "chat.person:u_none", false},
                      PathCase{"voice call", "chat.call:c_warroom", true},
                      PathCase{"attachment", "chat.attachment:m_notes", true},
                      PathCase{"message without attachment", "chat.attachment:m_me1", false},
                      PathCase{"reaction", "chat.reaction:m_theme:👍", true},
                      PathCase{"emoji with a colon", "chat.reaction:m_me1::)", true},
                      PathCase{"partial emoji", "chat.reaction:m_theme:", false},
                      PathCase{"reaction of another message", "chat.reaction:m_me1:👍", false},
                      PathCase{"message", "chat.message:m_stage", true},
                      PathCase{"absent message", "chat.message:m_none", false},
                      PathCase{"unknown prefix", "chat.thread:m_stage", false},
                      PathCase{"empty", "", false},
                      PathCase{"people with suffix", "chat.people:x", false}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ResourceTest, MessagesOfADeletedWorkspaceResolveToNone) {
  // Removing the workspace entry cuts the chain from a message up to its workspace, so messages
  // and their attachments and reactions stop resolving. The channel itself still resolves.
  delete_key(doc, *get_map(doc, ROOT, "workspaces"), "ws_acme");
  EXPECT_FALSE(resolve("chat.message:m_stage"));
  EXPECT_FALSE(resolve("chat.attachment:m_notes"));
  EXPECT_FALSE(resolve("chat.reaction:m_theme:👍"));
  EXPECT_TRUE(resolve("chat.channel:c_crit"));
}

// The tree's post encoder matches mentions against the document's people. The path-resolved one
// matches against the viewer's candidates, so each text finds a different person.
TEST_F(ResourceTest, PostMentionsDocumentPeopleInTheTreeAndViewerCandidatesByPath) {
  const std::string text = "@Zed and @Mara Lindqvist";
  const auto tree = resource_tree(viewer(), doc);
  const Resource* in_tree = find_path(tree, "chat.channel:c_crit");
  ASSERT_NE(in_tree, nullptr);
  auto from_tree = action_of(*in_tree->find_action("post"), text);
  auto by_path = action_of(*resolve("chat.channel:c_crit")->find_action("post"), text);
  const auto& sent_tree = std::get<ChatAction::SendMessage>(from_tree.value);
  const auto& sent_path = std::get<ChatAction::SendMessage>(by_path.value);
  // "@Mara Lindqvist" starts at byte 9 and is 15 bytes long. "@Zed" is at 0 with length 4.
  EXPECT_EQ(sent_tree.mentions, (std::vector<Mention>{{"u_mara", 9, 15, false}}));
  EXPECT_EQ(sent_path.mentions, (std::vector<Mention>{{"u_zed", 0, 4, false}}));
  EXPECT_EQ(sent_tree.text, text);
  EXPECT_EQ(sent_tree.author, "u_me");
  EXPECT_EQ(sent_tree.channel, "c_crit");
  EXPECT_TRUE(sent_tree.id.starts_with("m_"));
  // Each payload call makes a new message id, so the two posts never share one.
  EXPECT_NE(sent_tree.id, sent_path.id);
  EXPECT_FALSE(sent_tree.parent);
  EXPECT_FALSE(sent_tree.reference);
}

// One encoder row: the resource path, the spec id, the text passed as "value", and a check on the
// decoded action.
struct EncoderCase {
  const char* what;
  std::string path;
  std::string spec;
  std::string text;
  std::function<void(const ChatAction&)> check;
};

class EncoderTest : public ResourceTest, public ::testing::WithParamInterface<EncoderCase> {};

TEST_P(EncoderTest, BuildsThePayloadFromTheText) {
  auto r = resolve(GetParam().path);
  ASSERT_TRUE(r);
  const ActionSpec* spec = r->find_action(GetParam().spec);
  ASSERT_NE(spec, nullptr);
  ASSERT_TRUE(spec->parameter());
  EXPECT_EQ(spec->parameter()->key, "value");
  GetParam().check(action_of(*spec, GetParam().text));
}

// Wraps a check for one variant. The ASSERT fails and returns from the lambda alone when the
// action holds some other variant, so the typed check is skipped.
template <class T>
std::function<void(const ChatAction&)> expect(std::function<void(const T&)> f) {
  return [f](const ChatAction& a) {
    ASSERT_TRUE(std::holds_alternative<T>(a.value)) << a;
    f(std::get<T>(a.value));
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncoderTest,
    ::testing::Values(EncoderCase{"new channel trimmed", "chat.workspace:ws_jam", "new-channel",
                                  "  lab \n", expect<ChatAction::CreateChannel>([](const auto& a) {
                                    EXPECT_EQ(a.workspace, "ws_jam");
                                    EXPECT_EQ(a.category, "");
                                    EXPECT_EQ(a.name, "lab");
                                    EXPECT_EQ(a.kind, ChannelKind::Text);
                                    EXPECT_EQ(a.id.size(), 34u);
                                  })},
                      EncoderCase{"new channel blank", "chat.workspace:ws_jam", "new-channel",
                                  " \u3000 ", expect<ChatAction::CreateChannel>([](const auto& a) {
                                    EXPECT_EQ(a.name, "new-channel");
                                  })},
                      EncoderCase{"new category blank", "chat.workspace:ws_jam", "new-category", "",
                                  expect<ChatAction::CreateCategory>([](const auto& a) {
                                    EXPECT_EQ(a.name, "New Category");
                                    EXPECT_EQ(a.workspace, "ws_jam");
                                    EXPECT_TRUE(a.id.starts_with("cat_"));
                                  })},
                      EncoderCase{"post keeps the text", "chat.channel:c_music", "post", "  hi  ",
                                  expect<ChatAction::SendMessage>([](const auto& a) {
                                    EXPECT_EQ(a.text, "  hi  ");
                                    // The timestamp is compared as Unix seconds taken at encode
                                    // time, so it must be later than that fixed past value.
                                    EXPECT_GT(a.ts, 1700000000);
                                  })},
                      EncoderCase{"rename channel", "chat.channel:c_music", "rename", " tunes ",
                                  expect<ChatAction::RenameChannel>([](const auto& a) {
                                    EXPECT_EQ(a.id, "c_music");
                                    EXPECT_EQ(a.name, "tunes");
                                  })},
                      EncoderCase{"rename channel empty is passed on", "chat.channel:c_music",
                                  "rename", "  ",
                                  expect<ChatAction::RenameChannel>([](const auto& a) {
                                    EXPECT_EQ(a.name, "");
                                  })},
                      EncoderCase{"rename category", "chat.category:cat_jam_main", "rename",
                                  "Lobby ", expect<ChatAction::RenameCategory>([](const auto& a) {
                                    EXPECT_EQ(a.id, "cat_jam_main");
                                    EXPECT_EQ(a.name, "Lobby");
                                  })},
                      EncoderCase{"edit keeps the text", "chat.message:m_me1", "edit", " new ",
                                  expect<ChatAction::EditMessage>([](const auto& a) {
                                    EXPECT_EQ(a.channel, "c_crit");
                                    EXPECT_EQ(a.id, "m_me1");
                                    EXPECT_EQ(a.text, " new ");
                                  })},
                      EncoderCase{"react trimmed", "chat.message:m_me1", "react", " 🎉 ",
                                  expect<ChatAction::AddReaction>([](const auto& a) {
                                    EXPECT_EQ(a.emoji, "🎉");
                                    EXPECT_EQ(a.user, "u_me");
                                    EXPECT_EQ(a.msg, "m_me1");
                                  })}),
    [](const ::testing::TestParamInfo<EncoderCase>& info) {
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ResourceTest, AttachEncoderMakesAnImportOperation) {
  auto r = resolve("chat.channel:c_music");
  const ActionSpec* attach = r->find_action("attach");
  ASSERT_NE(attach, nullptr);
  // Attach builds an operation, not an action: it is an Effect with an operation payload kind.
  EXPECT_EQ(attach->operation_type(), OperationType::Effect);
  EXPECT_EQ(attach->payload_kind(), "chat.operation");
  EXPECT_EQ(operation_of(*attach, " /tmp/a b.pdf "),
            (ChatOperation{ChatOperation::ImportAttachment{"c_music", "/tmp/a b.pdf"}}));
  // A missing argument counts as the empty text.
  auto empty = attach->payload(ActionArgs());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, R"({"ImportAttachment":{"channel":"c_music","path":""}})");
}

// The encoder returns an Encode error through the expected instead of failing hard.
TEST_F(ResourceTest, EncoderWithInvalidTextAnswersAnErrorInsteadOfStopping) {
  auto r = resolve("chat.channel:c_music");
  auto payload = r->find_action("post")->payload(ActionArgs().with_text("value", "\xff"));
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind, vesk_actions::ActionErrorKind::Encode);
}

// The count is 8 because replies are left out of the marker.
TEST_F(ResourceTest, MarkReadCountsTopLevelMessages) {
  auto r = resolve("chat.channel:c_crit");
  EXPECT_EQ(action_of(*r->find_action("mark-read")), mark_read_action("c_crit", "u_me", 8));
}

// Every resolved resource matches its tree node in title and specs (the tree's post encoders
// aside, which differ only in their candidates).
TEST_F(ResourceTest, TreeNodesResolveByPathToTheSameResource) {
  for (const Resource& top : resource_tree(viewer(), doc)) {
    visit(top, [&](const Resource& node) {
      // Each node the tree lists must resolve by its own path to the same title, kind and spec
      // ids.
      auto resolved = resolve(node.path);
      ASSERT_TRUE(resolved) << node.path;
      EXPECT_EQ(resolved->title, node.title);
      EXPECT_EQ(resolved->kind, node.kind);
      EXPECT_EQ(ids_of(*resolved), ids_of(node)) << node.path;
      // Only the tree lists a workspace's channels and categories and the people's persons.
      if (node.kind != "chat.people" && node.kind != "chat.workspace") {
        EXPECT_EQ(paths_of(resolved->children), paths_of(node.children)) << node.path;
      }
    });
  }
}

}  // namespace
}  // namespace chat
