// Only the author rewrites or removes a message, whichever road asks; a change that would be made
// of nothing is turned down with its reason; the inbox's count is of what the inbox lists.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "actions/dispatch.hpp"
#include "actions/resources.hpp"
#include "app/input/app_resources.hpp"
#include "app/input/commands.hpp"
#include "app/input/ui_target.hpp"
#include "doc/readers.hpp"
#include "fixture.hpp"
#include "vesk_actions/executor.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/palette/palette.hpp"
#include "vesk_ui/palette/runner.hpp"

namespace chat {
namespace {

using vesk_ui::palette::RunAnswer;
using vesk_ui::widget::KeyEvent;
using vesk_ui::widget::NamedKey;

// #general holds one message of the local user's and one that Ben wrote (replicated from him).
struct Words : testing::AppFixture {
  vesk_actions::ActionRegistry registry;

  Words() {
    register_chat_action_kind(registry, app.asker());
    state.set_action_registry(&registry);
    workspace("ws_a", "Acme");
    text_channel("c_general", "ws_a", "general");
    user("u_me", "Me Myself");
    user("u_ben", "Ben Ode");
    message("c_general", "m_mine", "u_me", "my own words");
    message("c_general", "m_ben", "u_ben", "words of Ben");
    app.selected_workspace = "ws_a";
    app.current_channel = "c_general";
    app.sync(state);
  }
  std::optional<Message> read(std::string_view id) {
    for (auto& m : doc_read_messages(doc(), "c_general"))
      if (m.id == id) return m;
    return std::nullopt;
  }
};

// What a road answered: whether it reported the change made, and the reason it gave otherwise.
struct Answer {
  bool done = false;
  std::string reason;
};

enum class Change { Edit, Delete };

ChatAction change_of(Change change, std::string_view id) {
  return change == Change::Edit
             ? edit_message_action("c_general", std::string(id), "rewritten", 1700000100)
             : delete_message_action("c_general", std::string(id));
}

// The message's edit or delete spec as a window would offer it to the message's author: a
// palette left open across a change, or a tree built for someone else, holds such a spec.
vesk_actions::ActionSpec authors_spec(Words& f, Change change, std::string_view id) {
  const auto found = find_message_in_document(f.doc(), id);
  EXPECT_TRUE(found);
  const ViewerContext author{found->second.author, "ws_a", {}};
  const auto resource = message_resource(author, "ws_a", found->second, {});
  const auto* spec = resource.find_action(change == Change::Edit ? "edit" : "delete");
  EXPECT_TRUE(spec);
  return *spec;
}

Answer from_run(const RunAnswer& a) {
  return {a.kind == RunAnswer::Kind::Handled, a.text};
}

struct Road {
  const char* name;
  std::function<Answer(Words&, Change, std::string_view)> run;
};

const Road kRoads[] = {
    {"palette",
     [](Words& f, Change change, std::string_view id) {
       const auto spec = authors_spec(f, change, id);
       return from_run(vesk_ui::palette::run_action_spec(
           f.app, f.state, {"chat.message:" + std::string(id), "chat.message", "Message"}, spec,
           "rewritten"));
     }},
    // The desktop's search activates what its hits name; it is asked here for the change itself.
    {"desktop search",
     [](Words& f, Change change, std::string_view id) {
       auto provider = vesk_ui::palette::first_search_provider(f.app);
       EXPECT_TRUE(provider);
       return from_run(vesk_ui::palette::run_search_hit(
           f.app, f.state, *provider,
           {"chat.message:" + std::string(id), change == Change::Edit ? "edit" : "delete"}));
     }},
    // The host's executor with the decoder the program registers for "chat.action".
    {"executor",
     [](Words& f, Change change, std::string_view id) {
       const auto spec = authors_spec(f, change, id);
       auto payload = spec.payload(vesk_actions::ActionArgs().with_text("value", "rewritten"));
       EXPECT_TRUE(payload);
       auto typed = f.registry.decode(payload->kind, payload->payload);
       EXPECT_TRUE(typed);
       vesk_actions::LocalTransport transport;
       auto done = vesk_actions::dispatch_by(f.doc(), **typed, *payload, transport,
                                             f.state.actor_id().bytes());
       return Answer{done.has_value(), done ? "" : done.error().display()};
     }},
    // A change the host hands the app to make.
    {"host",
     [](Words& f, Change change, std::string_view id) {
       auto status = f.app.perform_app_action(encode_chat_action(change_of(change, id)), f.state);
       return Answer{status.code == vesk_ui::widget::kOperationHandled,
                     status.error.value_or("")};
     }},
    {"dispatch",
     [](Words& f, Change change, std::string_view id) {
       const auto before = f.doc().get_heads();
       f.app.dispatch(f.state, change_of(change, id));
       f.app.refresh_from_document(f.state);
       return Answer{f.doc().get_heads() != before, f.app.action_host.last_failure.value_or("")};
     }},
    // The window: the message's menu items, chosen whether or not the menu was shown.
    {"window menu",
     [](Words& f, Change change, std::string_view id) {
       const auto before = f.doc().get_heads();
       const MenuSubject subject{MenuSubject::Kind::Message, std::string(id)};
       run_menu_command(f.app, f.state, subject,
                        change == Change::Edit ? MenuItemKind::EditMessage
                                               : MenuItemKind::DeleteMessage);
       if (change == Change::Edit && f.app.edited_message == id) {
         f.app.edit_field.set_text("rewritten");
         save_edit(f.app, f.state);
       }
       return Answer{f.doc().get_heads() != before, f.app.action_host.last_failure.value_or("")};
     }},
};

TEST(OnlyTheAuthor, RewritesOrRemovesAMessageOnEveryRoad) {
  for (const Road& road : kRoads) {
    for (Change change : {Change::Edit, Change::Delete}) {
      const char* what = change == Change::Edit ? "edit" : "delete";
      {
        SCOPED_TRACE(std::string(road.name) + ", " + what + " of Ben's message");
        Words f;
        const auto before = f.doc().get_heads();
        const Answer a = road.run(f, change, "m_ben");
        EXPECT_FALSE(a.done);
        EXPECT_EQ(f.doc().get_heads(), before) << "nothing changed";
        ASSERT_TRUE(f.read("m_ben"));
        EXPECT_EQ(f.read("m_ben")->text, "words of Ben");
        // The desktop's search offers only to open a message: what it was asked is no hit of
        // its, and it says so; the window's menu is not shown over another's message at all.
        if (std::string_view(road.name) == "desktop search")
          EXPECT_FALSE(a.reason.empty());
        else if (std::string_view(road.name) == "window menu")
          EXPECT_FALSE(f.app.edited_message) << "no edit box opens";
        else
          EXPECT_NE(a.reason.find(kOnlyAuthorRewrites), std::string::npos) << a.reason;
      }
      if (std::string_view(road.name) == "desktop search") continue;
      {
        SCOPED_TRACE(std::string(road.name) + ", " + what + " of one's own message");
        Words f;
        const Answer a = road.run(f, change, "m_mine");
        EXPECT_TRUE(a.done) << a.reason;
        if (change == Change::Edit) {
          ASSERT_TRUE(f.read("m_mine"));
          EXPECT_EQ(f.read("m_mine")->text, "rewritten");
        } else {
          EXPECT_FALSE(f.read("m_mine"));
        }
      }
    }
  }
}

// The palette's list: the author's message offers its edit and delete, another's does not.
TEST(OnlyTheAuthor, IsOfferedTheEditAndDeleteOfAMessage) {
  Words f;
  for (const auto& [id, own] : {std::pair{"m_mine", true}, std::pair{"m_ben", false}}) {
    SCOPED_TRACE(id);
    auto resource = resolve_app_resource(f.app, f.state, std::string("chat.message:") + id);
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->find_action("edit") != nullptr, own);
    EXPECT_EQ(resource->find_action("delete") != nullptr, own);
    EXPECT_TRUE(resource->find_action("react"));
    EXPECT_TRUE(resource->find_action("open"));
  }
  // Under an id the local user went by earlier in the run, the message is still theirs.
  f.app.local_aliases = {"u_me"};
  f.app.local_identity.id = "u_me_now";
  auto resource = resolve_app_resource(f.app, f.state, "chat.message:m_mine");
  ASSERT_TRUE(resource);
  EXPECT_TRUE(resource->find_action("edit"));
  f.app.dispatch(f.state, delete_message_action("c_general", "m_mine"));
  EXPECT_FALSE(f.read("m_mine"));
}

// "Add reaction" run from the palette with nothing typed: the palette says why, not "Done", and
// the message has no reaction.
TEST(EmptyArgument, AReactionWithoutAnEmojiIsRefusedWithItsReason) {
  Words f;
  vesk_ui::palette::Palette palette{[] {}};
  auto key = [&](KeyEvent k, vesk_ui::widget::Modifiers mods = 0) {
    palette.handle_event(vesk_ui::widget::Event{std::move(k)}, mods, f.app, f.state, 1.0);
  };
  key(KeyEvent{std::nullopt, "k", true}, vesk_ui::widget::kControl);
  palette.handle_event(vesk_ui::widget::Event{vesk_ui::widget::TextEvent{"words of Ben"}}, 0,
                       f.app, f.state, 1.0);
  for (int i = 0; i < 2500 && palette.searching(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    palette.before_turn(f.app, f.state);
  }
  for (int guard = 0; guard < 32; ++guard) {
    const auto* e = palette.model().selected_entry();
    ASSERT_TRUE(e);
    if (e->under_hit && e->title == "Add reaction") break;
    key(KeyEvent{NamedKey::ArrowDown, "", true});
  }
  ASSERT_EQ(palette.model().selected_entry()->title, "Add reaction");
  const auto before = f.doc().get_heads();
  key(KeyEvent{NamedKey::Enter, "", true});
  ASSERT_TRUE(palette.awaiting_parameter());
  palette.handle_event(vesk_ui::widget::Event{vesk_ui::widget::TextEvent{"  "}}, 0, f.app,
                       f.state, 1.0);
  key(KeyEvent{NamedKey::Enter, "", true});
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, RunAnswer::Kind::Refused);
  EXPECT_EQ(f.doc().get_heads(), before);
  EXPECT_TRUE(f.read("m_ben")->reactions.empty());
  auto tree = palette.accessibility();
  ASSERT_TRUE(tree);
  std::string status;
  for (const auto& child : tree->children)
    if (child.role == vesk_ui::a11y::Role::StaticText) status = child.label;
  EXPECT_EQ(status, "Add reaction failed: action refused: " + std::string(kReactionNeedsEmoji));
}

// An unread message in an archived channel, or in a voice channel, is nowhere in the inbox, so
// the inbox's count leaves it out; a text channel's unread is counted.
TEST(InboxCount, IsOfWhatTheInboxLists) {
  Words f;
  f.text_channel("c_old", "ws_a", "old", 1);
  f.voice_channel("v_talk", "ws_a", "talk", 2);
  f.message("c_old", "m_old", "u_ben", "in an archived channel");
  f.message("v_talk", "m_talk", "u_ben", "in a voice channel");
  doc_set_channel_archived(f.doc(), "c_old", true);
  doc_mark_read(f.doc(), "c_general", "u_me", 2);
  f.refresh();
  auto inbox_label = [&] {
    auto control = synthetic_control(f.app, {vesk_ui::Rect{0, 0, 10, 10}, ui_target::Inbox{}});
    return control ? control->label : std::string();
  };
  EXPECT_EQ(inbox_label(), "Inbox");
  f.text_channel("c_new", "ws_a", "new", 3);
  f.message("c_new", "m_new", "u_ben", "where it can be found");
  f.refresh();
  EXPECT_EQ(inbox_label(), "Inbox, 1 unread");
}

}  // namespace
}  // namespace chat
