// Every spec of every published resource: its payload decodes as the kind it names, and a chat
// action applied through the dispatch has the effect its writer gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "actions/dispatch.hpp"
#include "actions/resources.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "doc/writers.hpp"

namespace chat {
namespace {

using vesk_actions::ActionArgs;
using vesk_actions::ActionSpec;
using vesk_actions::Resource;

template <class T, class Pred>
const T* first(const std::vector<T>& items, Pred pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}

// Looks the id up across every channel; the found pair holds the channel first and the message
// second, and only the message is returned, by value.
std::optional<Message> message_in(const Document& doc, std::string_view id) {
  auto found = find_message_in_document(doc, id);
  if (!found) return std::nullopt;
  return found->second;
}

// Returns a pointer into the message's own reactions vector, so it is only usable while that
// message object is alive.
const ReactionGroup* group(const Message& m, std::string_view emoji) {
  return first(m.reactions, [&](const ReactionGroup& g) { return g.emoji == emoji; });
}

// False both when the message is missing and when no group exists for the emoji, so a missing
// message passes a RemoveReaction check as well.
bool reacted(const Document& doc, std::string_view msg, std::string_view emoji,
             std::string_view user) {
  auto m = message_in(doc, msg);
  if (!m) return false;
  const ReactionGroup* g = group(*m, emoji);
  // The null check on the group comes first and short-circuits, so the user search never runs on a
  // missing group.
  return g && std::find(g->users.begin(), g->users.end(), user) != g->users.end();
}

std::optional<CallParticipant> participant(const Document& doc, std::string_view channel,
                                           std::string_view user) {
  for (const CallParticipant& p : doc_read_call_participants(doc, channel))
    if (p.user == user) return p;
  return std::nullopt;
}

std::optional<Channel> channel_in(const Document& doc, std::string_view id) {
  for (const Channel& c : doc_read_channels(doc))
    if (c.id == id) return c;
  return std::nullopt;
}

std::optional<Category> category_in(const Document& doc, std::string_view id) {
  for (const Category& c : doc_read_categories(doc))
    if (c.id == id) return c;
  return std::nullopt;
}

// The document shows the action's effect.
void expect_applied(const Document& doc, const ChatAction& action) {
  using A = ChatAction;
  // Each alternative of the action variant gets its own branch; any alternative not listed reaches
  // the final branch and fails the test, so a newly published action kind must be given a check
  // here.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::SendMessage>) {
          auto m = message_in(doc, a.id);
          ASSERT_TRUE(m);
          EXPECT_EQ(m->channel, a.channel);
          EXPECT_EQ(m->text, a.text);
          EXPECT_EQ(m->author, a.author);
          EXPECT_EQ(m->mentions, a.mentions);
        } else if constexpr (std::is_same_v<T, A::EditMessage>) {
          auto m = message_in(doc, a.id);
          ASSERT_TRUE(m);
          EXPECT_EQ(m->text, a.text);
          EXPECT_TRUE(m->edited);
        } else if constexpr (std::is_same_v<T, A::DeleteMessage>) {
          // Unlike the other message checks, this one looks the message up in its named channel
          // rather than across the whole document.
          EXPECT_FALSE(doc_find_message(doc, a.channel, a.id));
        } else if constexpr (std::is_same_v<T, A::AddReaction>) {
          EXPECT_TRUE(reacted(doc, a.msg, a.emoji, a.user));
        } else if constexpr (std::is_same_v<T, A::RemoveReaction>) {
          EXPECT_FALSE(reacted(doc, a.msg, a.emoji, a.user));
        } else if constexpr (std::is_same_v<T, A::PinMessage>) {
          auto m = message_in(doc, a.msg);
          ASSERT_TRUE(m);
          EXPECT_EQ(m->pinned, a.pinned);
        } else if constexpr (std::is_same_v<T, A::CreateChannel>) {
          auto c = channel_in(doc, a.id);
          ASSERT_TRUE(c);
          EXPECT_EQ(c->workspace, a.workspace);
          EXPECT_EQ(c->category, a.category);
          EXPECT_EQ(c->name, a.name);
          EXPECT_EQ(c->kind, a.kind);
        } else if constexpr (std::is_same_v<T, A::CreateCategory>) {
          auto c = category_in(doc, a.id);
          ASSERT_TRUE(c);
          EXPECT_EQ(c->name, a.name);
          EXPECT_EQ(c->workspace, a.workspace);
        } else if constexpr (std::is_same_v<T, A::RenameCategory>) {
          EXPECT_EQ(category_in(doc, a.id)->name, a.name);
        } else if constexpr (std::is_same_v<T, A::DeleteCategory>) {
          EXPECT_FALSE(category_in(doc, a.id));
          // Deleting a category must also clear it from every channel that referred to it, not
          // just remove the category.
          for (const Channel& c : doc_read_channels(doc)) EXPECT_NE(c.category, a.id);
        } else if constexpr (std::is_same_v<T, A::SetCategoryCollapsed>) {
          EXPECT_EQ(category_in(doc, a.id)->collapsed, a.collapsed);
        } else if constexpr (std::is_same_v<T, A::RenameChannel>) {
          EXPECT_EQ(channel_in(doc, a.id)->name, a.name);
        } else if constexpr (std::is_same_v<T, A::DeleteChannel>) {
          EXPECT_FALSE(channel_in(doc, a.id));
          // Deleting a channel must take its messages with it.
          EXPECT_TRUE(doc_read_messages(doc, a.id).empty());
        } else if constexpr (std::is_same_v<T, A::ArchiveChannel>) {
          EXPECT_EQ(channel_in(doc, a.id)->archived, a.archived);
        } else if constexpr (std::is_same_v<T, A::MarkRead>) {
          // Marking read stores the action's count as the marker, and after that the viewer must
          // have zero unread in that channel.
          EXPECT_EQ(doc_read_marker(doc, a.channel, a.user), a.count);
          EXPECT_EQ(doc_unread_count(doc, a.channel, a.user), 0u);
        } else if constexpr (std::is_same_v<T, A::JoinCall>) {
          EXPECT_TRUE(participant(doc, a.channel, a.user));
        } else if constexpr (std::is_same_v<T, A::LeaveCall>) {
          EXPECT_FALSE(participant(doc, a.channel, a.user));
        } else if constexpr (std::is_same_v<T, A::SetCallState>) {
          auto p = participant(doc, a.channel, a.user);
          ASSERT_TRUE(p);
          EXPECT_EQ(p->talking, a.talking);
          EXPECT_EQ(p->muted, a.muted);
          EXPECT_EQ(p->deafened, a.deafened);
          EXPECT_EQ(p->audio_only, a.audio_only);
        } else if constexpr (std::is_same_v<T, A::SetScreenShare>) {
          auto p = participant(doc, a.channel, a.user);
          ASSERT_TRUE(p);
          EXPECT_EQ(p->sharing, a.sharing);
        } else {
          // Only reached for an action no resource spec should produce.
          ADD_FAILURE() << "no resource publishes " << action;
        }
      },
      action.value);
}

// The ids an operation names exist in the document.
void expect_resolvable(const Document& doc, const ChatOperation& operation) {
  using O = ChatOperation;
  // Each call reads the workspaces again, and the pointer from first is only compared with null
  // before the local list goes away.
  auto workspace_exists = [&](std::string_view id) {
    const auto all = doc_read_workspaces(doc);
    return first(all, [&](const Workspace& w) { return w.id == id; }) != nullptr;
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::OpenWorkspace>) {
          EXPECT_TRUE(workspace_exists(o.workspace));
        } else if constexpr (std::is_same_v<T, O::OpenChannel>) {
          // ASSERT stops here when the channel is missing, before the second lookup is
          // dereferenced.
          ASSERT_TRUE(channel_in(doc, o.channel));
          EXPECT_EQ(channel_in(doc, o.channel)->workspace, o.workspace);
        } else if constexpr (std::is_same_v<T, O::OpenCategory>) {
          ASSERT_TRUE(category_in(doc, o.category));
          EXPECT_EQ(category_in(doc, o.category)->workspace, o.workspace);
        } else if constexpr (std::is_same_v<T, O::RevealMessage>) {
          auto found = find_message_in_document(doc, o.message);
          ASSERT_TRUE(found);
          // The first element of the found pair is the containing channel, so the operation's
          // channel, workspace and parent must all match where the message really lives.
          EXPECT_EQ(found->first.id, o.channel);
          EXPECT_EQ(found->first.workspace, o.workspace);
          EXPECT_EQ(found->second.parent, o.parent);
        } else if constexpr (std::is_same_v<T, O::OpenPerson>) {
          const auto people = doc_read_people(doc);
          EXPECT_TRUE(first(people, [&](const Person& p) { return p.id == o.user; }));
        } else if constexpr (std::is_same_v<T, O::ImportAttachment>) {
          EXPECT_TRUE(channel_in(doc, o.channel));
          // The import path is expected to be the "value" text the loop supplies, which is plain
          // "Round trip" for every spec but "post".
          EXPECT_EQ(o.path, "Round trip");
        }
      },
      operation.value);
}

// Depth-first and pre-order: a parent is pushed before its children.
void collect(const Resource& r, std::vector<const Resource*>& out) {
  out.push_back(&r);
  for (const Resource& c : r.children) collect(c, out);
}

class SpecRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(SpecRoundTrip, EverySpecDecodesAndApplies) {
  const bool in_call = GetParam();
  automerge::Document base;
  seed_demo_data(base);
  // The second run builds and applies every spec from a document where the viewer is in the huddle
  // call and the pin, archive and collapse flags are set.
  if (in_call) {
    doc_join_call(base, "c_huddle", "u_me");
    doc_set_call_state(base, "c_huddle", "u_me", false, true, false, true);
    doc_set_pinned(base, "c_crit", "m_theme", true);
    doc_set_channel_archived(base, "c_random", true);
    doc_set_category_collapsed(base, "cat_jam_main", true);
  }
  // Commits the seeded changes before anything reads or forks the base.
  base.commit();

  const ViewerContext viewer{"u_me", "ws_acme", {{"u_mara", "Mara Lindqvist", false}}};
  std::vector<Resource> published = resource_tree(viewer, base);
  // Every message of every channel is also resolved by its "chat.message:" path and added, so each
  // message's specs are exercised; a message that fails to resolve stops the test.
  for (const Channel& c : doc_read_channels(base)) {
    for (const Message& m : doc_read_messages(base, c.id)) {
      auto r = resolve_resource(viewer, base, "chat.message:" + m.id);
      ASSERT_TRUE(r) << m.id;
      published.push_back(std::move(*r));
    }
  }
  std::vector<const Resource*> all;
  // The pointers point into published, so published must not grow or change after this line or
  // they would dangle.
  for (const Resource& r : published) collect(r, all);

  std::set<std::string> kinds_seen;
  std::size_t applied = 0;
  for (const Resource* r : all) {
    kinds_seen.insert(r->kind);
    for (const ActionSpec& spec : r->actions) {
      SCOPED_TRACE(r->path + " " + spec.id());
      // The "post" spec gets text with an @-mention of the person listed in the viewer context, so
      // posting is tried with a mention; every other spec gets plain text.
      const std::string text = spec.id() == "post" ? "Round trip @Mara Lindqvist" : "Round trip";
      auto payload = spec.payload(ActionArgs().with_text("value", text));
      ASSERT_TRUE(payload);
      EXPECT_EQ(payload->kind, spec.payload_kind());
      // An operation must decode as one, name ids that exist, and be rejected by the chat-action
      // decoder; it is never dispatched.
      if (payload->kind == "chat.operation") {
        auto op = decode_operation(payload->kind, payload->payload);
        // The outer value means decoding succeeded and the inner one means the payload really is
        // an operation; both must be present.
        ASSERT_TRUE(op && *op) << payload->payload;
        expect_resolvable(base, **op);
        EXPECT_FALSE(decode_chat_action(payload->payload)) << "an operation is no chat action";
        continue;
      }
      ASSERT_EQ(payload->kind, "chat.action");
      auto typed = decode_chat_action(payload->payload);
      ASSERT_TRUE(typed) << payload->payload;
      // A reference dynamic_cast throws std::bad_cast instead of yielding null, so a decoded
      // object of another type fails the test through the exception.
      const ChatAction action = dynamic_cast<TypedChatAction&>(**typed).action();
      // A chat action given to the operation decoder must decode successfully but yield an empty
      // inner value, i.e. not an operation.
      auto not_op = decode_operation(payload->kind, payload->payload);
      ASSERT_TRUE(not_op);
      EXPECT_FALSE(*not_op);

      // Each action is applied to a fresh fork of base, so a delete or toggle from an earlier spec
      // cannot change what a later spec sees.
      automerge::Document doc = base.fork();
      vesk_ui::action_host::ActionHost host;
      ASSERT_TRUE(
          dispatch_typed_action(host, doc, kChatActionKind, action, describe_chat_action(action)));
      expect_applied(doc, action);
      ++applied;
    }
  }
  // The kinds seen must be exactly these nine, so a kind that stops being published, or a new one,
  // fails here.
  EXPECT_EQ(kinds_seen,
            (std::set<std::string>{"chat.workspace", "chat.channel", "chat.category", "chat.call",
                                   "chat.people", "chat.person", "chat.message", "chat.attachment",
                                   "chat.reaction"}));
  // Guards against the loop passing vacuously because few specs were published.
  EXPECT_GT(applied, 100u);
}

// The test name suffix comes from the parameter, so the two runs show up as Fresh and
// InCallWithToggledFlags.
INSTANTIATE_TEST_SUITE_P(ViewerStates, SpecRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InCallWithToggledFlags")
                                             : std::string("Fresh");
                         });

}  // namespace
}  // namespace chat
