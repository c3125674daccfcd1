/*
 * Tests for describing, encoding, dispatching, decoding and registering chat actions.
 * describe_chat_action is checked for every variant, title and resource alike.
 * dispatch_chat_action must apply an action as a single document change, keep the host's
 * checkpoint and last encoded action, and report to a binding. A failed encode must change nothing
 * and log one warning, which LogCapture captures by swapping spdlog's default logger for the
 * length of a test. The encoders and decoders must produce compact JSON keyed by the variant name.
 * Bad payloads must come back as Decode errors, and a registry keeps only the latest decoder per
 * kind.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <cctype>

#include <memory>
#include <string>
#include <vector>

#include "actions/builders.hpp"
#include "actions/dispatch.hpp"
#include "doc/readers.hpp"
#include "doc/seed.hpp"
#include "vesk_ui/action_host/bound_dispatch.hpp"

namespace chat {
namespace {

using vesk_actions::ActionErrorKind;
using vesk_actions::ActionRegistry;
using vesk_ui::action_host::ActionHost;

// One row of the description table: the action, then the title, resource path, resource kind and
// label that describe_chat_action must produce for it.
struct DescribeCase {
  ChatAction action;
  std::string title;
  std::string path;
  std::string kind;
  std::string label;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

// Every description names the same chat source, whatever the variant.
TEST_P(DescribeTest, TitlesAndPointsAtTheResource) {
  const DescribeCase& c = GetParam();
  const vesk_actions::ActionContext context = describe_chat_action(c.action);
  EXPECT_EQ(context.title, c.title);
  ASSERT_TRUE(context.source);
  EXPECT_EQ(context.source->id, kChatSourceId);
  EXPECT_EQ(context.source->title, "Chat");
  ASSERT_TRUE(context.resource);
  EXPECT_EQ(context.resource->path, c.path);
  EXPECT_EQ(context.resource->kind, c.kind);
  EXPECT_EQ(context.resource->label, c.label);
}

using A = ChatAction;
// The resource paths in the table are these kinds followed by a colon and an id. Message resources
// point at the message id and are labelled "Message". Channel, category and call resources use the
// id itself as the label.
const std::string kMsg = "chat.message", kChan = "chat.channel", kCat = "chat.category",
                  kCall = "chat.call";

INSTANTIATE_TEST_SUITE_P(
    EveryVariant, DescribeTest,
    ::testing::Values(
        DescribeCase{send_message_action("c_1", "m_9", "u", 1, "hi", {}, {}, {}), "Send message",
                     "chat.message:m_9", kMsg, "Message"},
        DescribeCase{edit_message_action("c_1", "m_9", "x", 1), "Edit message", "chat.message:m_9",
                     kMsg, "Message"},
        DescribeCase{delete_message_action("c_1", "m_9"), "Delete message", "chat.message:m_9",
                     kMsg, "Message"},
        DescribeCase{add_reaction_action("c_1", "m_9", "👍", "u"), "Add reaction",
                     "chat.message:m_9", kMsg, "Message"},
        DescribeCase{remove_reaction_action("c_1", "m_9", "👍", "u"), "Remove reaction",
                     "chat.message:m_9", kMsg, "Message"},
        DescribeCase{pin_message_action("c_1", "m_9", true), "Pin message", "chat.message:m_9",
                     kMsg, "Message"},
        DescribeCase{pin_message_action("c_1", "m_9", false), "Unpin message", "chat.message:m_9",
                     kMsg, "Message"},
        DescribeCase{create_channel_action("ws", "", "c_new", "n", ChannelKind::Text),
                     "Create channel", "chat.channel:c_new", kChan, "c_new"},
        DescribeCase{create_category_action("ws", "cat_new", "n"), "Create category",
                     "chat.category:cat_new", kCat, "cat_new"},
        DescribeCase{rename_category_action("cat_1", "n"), "Rename category", "chat.category:cat_1",
                     kCat, "cat_1"},
        DescribeCase{delete_category_action("cat_1"), "Delete category", "chat.category:cat_1",
                     kCat, "cat_1"},
        DescribeCase{set_category_collapsed_action("cat_1", true), "Collapse category",
                     "chat.category:cat_1", kCat, "cat_1"},
        DescribeCase{set_category_collapsed_action("cat_1", false), "Expand category",
                     "chat.category:cat_1", kCat, "cat_1"},
        DescribeCase{reorder_channel_action("c_1", true), "Move channel up", "chat.channel:c_1",
                     kChan, "c_1"},
        DescribeCase{reorder_channel_action("c_1", false), "Move channel down", "chat.channel:c_1",
                     kChan, "c_1"},
        DescribeCase{rename_channel_action("c_1", "n"), "Rename channel", "chat.channel:c_1", kChan,
                     "c_1"},
        DescribeCase{delete_channel_action("c_1"), "Delete channel", "chat.channel:c_1", kChan,
                     "c_1"},
        DescribeCase{archive_channel_action("c_1", true), "Archive channel", "chat.channel:c_1",
                     kChan, "c_1"},
        DescribeCase{archive_channel_action("c_1", false), "Unarchive channel", "chat.channel:c_1",
                     kChan, "c_1"},
        DescribeCase{mark_read_action("c_1", "u", 3), "Mark channel read", "chat.channel:c_1",
                     kChan, "c_1"},
        DescribeCase{ChatAction{A::SetAgentWork{"c_1", "m_9", {}, std::nullopt}},
                     "Update agent work", "chat.message:m_9", kMsg, "Message"},
        DescribeCase{join_call_action("c_v", "u"), "Join call", "chat.call:c_v", kCall, "c_v"},
        DescribeCase{leave_call_action("c_v", "u"), "Leave call", "chat.call:c_v", kCall, "c_v"},
        DescribeCase{set_call_state_action("c_v", "u", true, false, false), "Update call state",
                     "chat.call:c_v", kCall, "c_v"},
        DescribeCase{ChatAction{A::SetScreenShare{"c_v", "u", true}}, "Start presenting",
                     "chat.call:c_v", kCall, "c_v"},
        DescribeCase{ChatAction{A::SetScreenShare{"c_v", "u", false}}, "Stop presenting",
                     "chat.call:c_v", kCall, "c_v"},
        DescribeCase{ChatAction{A::SetCallTicket{"c_v", "u", "t"}}, "Update call connection",
                     "chat.call:c_v", kCall, "c_v"}),
    [](const ::testing::TestParamInfo<DescribeCase>& info) {
      // Names come from the titles, so every title in the table must be distinct. This is why each
      // flag of the paired variants needs its own wording.
      std::string name;
      for (char c : info.param.title) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Captures the default logger's events for one test.
class LogCapture {
 public:
  // previous_ is read in the initializer list, before the body replaces the default logger. The
  // destructor can therefore put the original back.
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)),
        previous_(spdlog::default_logger()) {
    // With "%l %v", each captured line is the level name, a space, and the message. The tests
    // depend on that in checks such as "warning action dispatch failed".
    sink_->set_pattern("%l %v");
    // Any logging that goes through spdlog's default logger now reaches the ring buffer, which
    // keeps only the last 16 formatted lines.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  // Returns the captured lines oldest first, as formatted by the pattern set in the constructor.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

class DispatchTest : public ::testing::Test {
 protected:
  // The commit makes the seed its own change. The change counts and heads that the tests take
  // afterwards then measure only the dispatches.
  void SetUp() override {
    seed_demo_data(doc);
    doc.commit();
  }

  std::vector<Channel> channels() { return doc_read_channels(doc); }
  // The returned pointer points into `all`, which each call refills. A pointer is only good until
  // the next call to channel(), so the tests call it again rather than keep one.
  const Channel* channel(std::string_view id) {
    all = channels();
    for (const Channel& c : all)
      if (c.id == id) return &c;
    return nullptr;
  }

  automerge::Document doc;
  ActionHost host;
  std::vector<Channel> all;
};

TEST_F(DispatchTest, AppliesTheActionAsOneChangeAndRemembersIt) {
  // The capture starts before the dispatch, so an empty log shows the successful path wrote
  // nothing.
  LogCapture log;
  const auto before = doc.get_heads();
  const auto changes_before = doc.change_count();
  const ChatAction rename = rename_channel_action("c_general", "announcements");
  dispatch_chat_action(host, doc, rename, Asker{{"u_me"}});

  ASSERT_NE(channel("c_general"), nullptr);
  EXPECT_EQ(channel("c_general")->name, "announcements");
  EXPECT_EQ(doc.change_count(), changes_before + 1);
  // A fresh host has no checkpoint, so the first dispatch records the heads from before its
  // change.
  EXPECT_EQ(host.dispatch_checkpoint, before);
  ASSERT_TRUE(host.last_encoded_action);
  EXPECT_EQ(host.last_encoded_action->kind, "chat.action");
  EXPECT_EQ(host.last_encoded_action->payload, chat_action_to_json(rename));
  EXPECT_TRUE(log.lines().empty()) << "a successful dispatch logs nothing";
}

TEST_F(DispatchTest, CheckpointHoldsTheHeadsFromBeforeTheFirstDispatchUntilTaken) {
  const auto first_before = doc.get_heads();
  // Only the first dispatch sets the checkpoint. The second overwrites the last encoded action but
  // leaves the checkpoint alone.
  dispatch_chat_action(host, doc, rename_channel_action("c_general", "one"), Asker{{"u_me"}});
  const auto after_first = doc.get_heads();
  dispatch_chat_action(host, doc, rename_channel_action("c_general", "two"), Asker{{"u_me"}});
  EXPECT_EQ(host.dispatch_checkpoint, first_before) << "later dispatches leave it alone";
  EXPECT_EQ(host.last_encoded_action->payload,
            chat_action_to_json(rename_channel_action("c_general", "two")));

  // take_dispatch_checkpoint hands back the stored heads and empties the slot, so the next
  // dispatch starts a new checkpoint.
  EXPECT_EQ(host.take_dispatch_checkpoint(), first_before);
  EXPECT_FALSE(host.dispatch_checkpoint);
  const auto before_third = doc.get_heads();
  // The second dispatch added a change, so the heads have moved on since after_first.
  EXPECT_NE(before_third, after_first);
  dispatch_chat_action(host, doc, rename_channel_action("c_general", "three"), Asker{{"u_me"}});
  EXPECT_EQ(host.dispatch_checkpoint, before_third);
}

TEST_F(DispatchTest, UnencodableActionTouchesNothingAndIsLogged) {
  // A good dispatch first, so there is a checkpoint and a last action that the failing one must
  // leave as they are.
  dispatch_chat_action(host, doc, rename_channel_action("c_general", "ok"), Asker{{"u_me"}});
  const auto checkpoint = host.dispatch_checkpoint;
  const auto last = host.last_encoded_action;
  const auto heads = doc.get_heads();

  // The capture starts only now, so the single expected line belongs to the failing dispatch.
  LogCapture log;
  // The new name cannot be encoded. The action is refused before it touches the document.
  dispatch_chat_action(host, doc, rename_channel_action("c_general", "bad \xff name"),
                       Asker{{"u_me"}});
  EXPECT_EQ(doc.get_heads(), heads);
  EXPECT_EQ(channel("c_general")->name, "ok");
  EXPECT_EQ(host.dispatch_checkpoint, checkpoint);
  EXPECT_EQ(host.last_encoded_action, last);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning action dispatch failed")) << lines[0];
  EXPECT_NE(lines[0].find("chat.action"), std::string::npos) << lines[0];
}

TEST_F(DispatchTest, DirectDispatchAnswersEncodeErrors) {
  // dispatch_typed_action returns an expected instead of logging, and its last argument is an
  // optional context. On a fresh host a failed encode leaves both the checkpoint and the last
  // encoded action empty.
  auto result = dispatch_typed_action(host, doc, kChatActionKind,
                                      rename_channel_action("c_general", "\xc3"), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ActionErrorKind::Encode);
  EXPECT_FALSE(host.dispatch_checkpoint);
  EXPECT_FALSE(host.last_encoded_action);
}

TEST_F(DispatchTest, ReportsToABindingWithTheHeadsAroundTheChange) {
  // The binding is created on the document before the dispatch, so it sees exactly the one change,
  // with heads before and after it.
  vesk_ui::bound_dispatch::Binding binding(doc);
  const auto before = doc.get_heads();
  dispatch_chat_action(host, doc, archive_channel_action("c_random", true), Asker{{"u_me"}});
  ASSERT_EQ(binding.reports().size(), 1u);
  EXPECT_EQ(binding.reports()[0].before, before);
  EXPECT_EQ(binding.reports()[0].after, doc.get_heads());
  EXPECT_NE(binding.reports()[0].after, before);
  EXPECT_TRUE(channel("c_random")->archived);
  EXPECT_EQ(host.dispatch_checkpoint, before);
}

TEST_F(DispatchTest, DispatchWorksWithABaseContextAndWithoutAContext) {
  // A host-wide base context is set first. The dispatches then run with no per-call context, with
  // an explicit one, and with neither, and each must still apply.
  host.base_context = vesk_actions::ActionContext{"Base", std::nullopt, std::nullopt};
  ASSERT_TRUE(dispatch_typed_action(host, doc, kChatActionKind,
                                    rename_channel_action("c_general", "a"), std::nullopt));
  ASSERT_TRUE(dispatch_typed_action(host, doc, kChatActionKind,
                                    rename_channel_action("c_music", "b"),
                                    describe_chat_action(rename_channel_action("c_music", "b"))));
  host.base_context.reset();
  ASSERT_TRUE(dispatch_typed_action(host, doc, kChatActionKind,
                                    rename_channel_action("c_ideas", "c"), std::nullopt));
  EXPECT_EQ(channel("c_general")->name, "a");
  EXPECT_EQ(channel("c_music")->name, "b");
  EXPECT_EQ(channel("c_ideas")->name, "c");
}

TEST(Encoding, WritesTheCompactJsonUnderTheKind) {
  const ChatAction action = pin_message_action("c_1", "m_1", true);
  auto encoded = encode_typed_payload("chat.action", action);
  ASSERT_TRUE(encoded);
  // Compact JSON: the variant name is the only key, with its fields inside and no whitespace.
  // encode_chat_action must give the same result with the kind filled in.
  EXPECT_EQ(encoded->payload, R"({"PinMessage":{"channel":"c_1","msg":"m_1","pinned":true}})");
  EXPECT_EQ(encode_chat_action(action), *encoded);

  auto op =
      encode_operation_payload("chat.operation", ChatOperation{ChatOperation::OpenPerson{"u_1"}});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->kind, "chat.operation");
  EXPECT_EQ(op->payload, R"({"OpenPerson":{"user":"u_1"}})");
  auto bad =
      encode_operation_payload("chat.operation", ChatOperation{ChatOperation::OpenPerson{"\x80"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ActionErrorKind::Encode);
}

TEST(Decoding, ChatActionRoundTripsAndAppliesAsTyped) {
  const ChatAction action = mark_read_action("c_general", "u_me", 4);
  // The JSON round trip yields a boxed typed action. The dynamic_cast below checks that it is the
  // chat implementation.
  auto typed = decode_chat_action(chat_action_to_json(action));
  ASSERT_TRUE(typed);
  auto* chat = dynamic_cast<TypedChatAction*>(typed->get());
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->action(), action);
  EXPECT_FALSE(chat->is_read_only());
  EXPECT_NE(chat->debug_text().find("MarkRead"), std::string::npos) << chat->debug_text();
  // Applying to a new, empty document still writes the read marker, and doc_read_marker returns it
  // as 4.
  automerge::Document doc;
  ASSERT_TRUE(chat->apply(doc));
  EXPECT_EQ(doc_read_marker(doc, "c_general", "u_me"), 4);
}

// One payload that decode_chat_action must refuse, with a label for the test name.
struct BadPayload {
  const char* what;
  std::string payload;
};

class DecodeRefusalTest : public ::testing::TestWithParam<BadPayload> {};

// Every refusal is a Decode error carrying the chat action kind and a message that is not empty.
TEST_P(DecodeRefusalTest, AnswersDecodeWithTheKind) {
  auto typed = decode_chat_action(GetParam().payload);
  ASSERT_FALSE(typed) << GetParam().what;
  EXPECT_EQ(typed.error().kind, ActionErrorKind::Decode);
  EXPECT_EQ(typed.error().type_id, "chat.action");
  EXPECT_FALSE(typed.error().message.empty());
}

// Among the refusals: a valid operation payload is not a ChatAction, trailing text after valid
// JSON is rejected, and 200 nested arrays must be refused rather than parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRefusalTest,
    ::testing::Values(BadPayload{"an operation payload", R"({"OpenPerson":{"user":"u_1"}})"},
                      BadPayload{"trailing data", R"({"DeleteChannel":{"id":"c"}} x)"},
                      BadPayload{"empty", ""}, BadPayload{"not JSON", "DeleteChannel"},
                      BadPayload{"deep nesting", std::string(200, '[') + std::string(200, ']')},
                      BadPayload{"invalid UTF-8", "{\"DeleteChannel\":{\"id\":\"\xff\"}}"}),
    [](const ::testing::TestParamInfo<BadPayload>& info) {
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// decode_operation returns an expected wrapping an optional. For a kind it does not handle it
// succeeds with an empty optional, so other decoders can try. For "chat.operation" it either
// yields the operation or fails with a message.
TEST(Decoding, OperationDecoderAnswersPerKind) {
  const std::string action_payload = chat_action_to_json(delete_channel_action("c_1"));
  auto not_ours = decode_operation("chat.action", action_payload);
  ASSERT_TRUE(not_ours);
  EXPECT_FALSE(*not_ours);

  auto op =
      decode_operation("chat.operation", R"({"OpenChannel":{"workspace":"w","channel":"c"}})");
  ASSERT_TRUE(op);
  ASSERT_TRUE(*op);
  EXPECT_EQ(**op, (ChatOperation{ChatOperation::OpenChannel{"w", "c"}}));

  // An action payload under the operation kind is an error, not an empty optional, because the
  // kind is claimed.
  auto broken = decode_operation("chat.operation", action_payload);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  EXPECT_FALSE(decode_operation("chat.operation", "{"));
}

TEST(Registry, RegisteringAgainKeepsOnlyTheLaterDecoder) {
  ActionRegistry registry;
  const std::string payload = chat_action_to_json(delete_channel_action("c_1"));
  // A decoder already registered under the chat kind; register_chat_action_kind must replace it,
  // not stack beside it.
  registry.register_decoder("chat.action", [](std::string_view) {
    return std::expected<vesk_actions::BoxedTypedAction, vesk_actions::ActionError>(
        std::unexpected(vesk_actions::ActionError::refused("old")));
  });
  // Registering twice still leaves one entry, and decoding then yields the chat implementation.
  register_chat_action_kind(registry, Asker{{"u_me"}});
  register_chat_action_kind(registry, Asker{{"u_me"}});
  EXPECT_EQ(registry.size(), 1u);
  auto decoded = registry.decode("chat.action", payload);
  ASSERT_TRUE(decoded);
  EXPECT_NE(dynamic_cast<TypedChatAction*>(decoded->get()), nullptr);

  // "[]" is valid JSON but not a ChatAction, so the chat decoder refuses it under its own type id.
  auto refused = registry.decode("chat.action", "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().type_id, "chat.action");

  // Any later registration replaces the earlier one, so the "new" refusal comes back for a payload
  // that decoded a moment ago.
  registry.register_decoder("chat.action", [](std::string_view) {
    return std::expected<vesk_actions::BoxedTypedAction, vesk_actions::ActionError>(
        std::unexpected(vesk_actions::ActionError::refused("new")));
  });
  auto replaced = registry.decode("chat.action", payload);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "new");
  // A kind with no registered decoder answers UnknownType, not Decode.
  EXPECT_EQ(registry.decode("chat.operation", payload).error().kind, ActionErrorKind::UnknownType);
}

}  // namespace
}  // namespace chat
