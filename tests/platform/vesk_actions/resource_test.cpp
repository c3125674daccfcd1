/*
 * Tests the action description types. ActionSpec holds an id, a title, an operation type and a
 * payload source: either an already encoded EncodedAction, or an encoder that is run with
 * ActionArgs on each call. Resource groups specs and child resources under a path.
 * enforce_operation_type checks an encoded action against an expected kind. fixed encodes its JSON
 * at construction and so can fail there, while with_text_parameter puts off encoding until each
 * payload call.
 */
#include <gtest/gtest.h>

#include "vesk_actions/resource.hpp"

namespace va = vesk_actions;
using json = nlohmann::ordered_json;

TEST(ActionSpec, FixedPayloadIsEncodedOnce) {
  auto spec = va::ActionSpec::fixed("delete", "Delete channel", va::OperationType::Action,
                                    "chat.action", json{{"DeleteChannel", {{"id", "c_1"}}}});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->id(), "delete");
  EXPECT_EQ(spec->title(), "Delete channel");
  EXPECT_EQ(spec->operation_type(), va::OperationType::Action);
  EXPECT_FALSE(spec->parameter());
  EXPECT_EQ(spec->payload_kind(), "chat.action");
  // A fixed payload ignores its arguments. The text passed here still yields the payload encoded
  // at construction.
  auto payload = spec->payload(va::ActionArgs{}.with_text("value", "ignored"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, (va::EncodedAction{"chat.action", R"({"DeleteChannel":{"id":"c_1"}})"}));
}

TEST(ActionSpec, FixedPayloadEncodingFailureIsAnswered) {
  // The channel string ends in a byte that is not valid UTF-8, so encoding fails inside fixed
  // itself. That is why fixed answers an expected rather than a bare spec.
  auto spec = va::ActionSpec::fixed("x", "X", va::OperationType::View, "chat.operation",
                                    json{{"OpenChannel", {{"channel", "bad\xff"}}}});
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().kind, va::ActionErrorKind::Encode);
}

TEST(ActionSpec, TextParameterRunsTheEncoderPerInvocation) {
  int calls = 0;
  auto spec = va::ActionSpec::with_text_parameter(
      "rename", "Rename channel", "Name", "channel name…", va::OperationType::Action, "chat.action",
      [&calls](const va::ActionArgs& args) {
        ++calls;
        // With no "value" argument, as in the second call below, the encoder falls back to an
        // empty name instead of failing.
        auto text = args.text("value").value_or("");
        return va::encode_action("chat.action", json{{"RenameChannel", {{"name", text}}}});
      });
  ASSERT_TRUE(spec.parameter());
  EXPECT_EQ(*spec.parameter(), (va::ActionParameter{"value", "Name", "channel name…"}));
  // Building the spec runs nothing. The encoder then runs once per payload request, which is two
  // calls here.
  EXPECT_EQ(calls, 0);
  auto first = spec.payload(va::ActionArgs{}.with_text("value", "general"));
  auto second = spec.payload();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(first->payload, R"({"RenameChannel":{"name":"general"}})");
  EXPECT_EQ(second->payload, R"({"RenameChannel":{"name":""}})");
}

TEST(ActionSpec, DestructiveAndMarkAreCopies) {
  auto spec = va::ActionSpec::fixed_encoded("delete", "Delete", va::OperationType::Action,
                                            va::EncodedAction{"chat.action", "{}"});
  // destructive returns a marked copy and leaves spec unmarked. changes_document is a public field
  // copied along with it, so setting it on the copy leaves the original false.
  auto destructive = spec.destructive();
  EXPECT_FALSE(spec.is_destructive());
  EXPECT_TRUE(destructive.is_destructive());
  EXPECT_EQ(destructive.payload()->payload, "{}");
  EXPECT_FALSE(spec.changes_document);
  destructive.changes_document = true;
  EXPECT_FALSE(spec.changes_document);
}

TEST(ActionArgs, TextByKey) {
  // The later with_text for the same key wins, so text answers "two". A missing key, or empty
  // args, answers nullopt.
  auto args = va::ActionArgs{}.with_text("value", "one").with_text("value", "two");
  EXPECT_EQ(args.text("value"), "two");
  EXPECT_EQ(args.text("other"), std::nullopt);
  EXPECT_EQ(va::ActionArgs{}.text("value"), std::nullopt);
}

TEST(Resource, KeepsActionsAndChildrenInOrder) {
  auto open = va::ActionSpec::fixed_encoded("open", "Open", va::OperationType::View,
                                            va::EncodedAction{"chat.operation", "{}"});
  auto post = va::ActionSpec::fixed_encoded("post", "Post", va::OperationType::Action,
                                            va::EncodedAction{"chat.action", "{}"});
  auto call = va::Resource("chat.call:c", "chat.call", "Call: 🔊 lounge");
  // with_action and with_child append, so actions and children keep their chaining order.
  // find_action answers a pointer, which is null for an unknown id.
  auto r = va::Resource("chat.channel:c", "chat.channel", "🔊 lounge")
               .with_action(open)
               .with_action(post)
               .with_child(call);
  EXPECT_EQ(r.path, "chat.channel:c");
  EXPECT_EQ(r.kind, "chat.channel");
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].id(), "open");
  EXPECT_EQ(r.actions[1].id(), "post");
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].path, "chat.call:c");
  EXPECT_EQ(r.find_action("post")->title(), "Post");
  EXPECT_EQ(r.find_action("none"), nullptr);
}

TEST(EnforceOperationType, ChecksKindAndShape) {
  // The one accepted case has the expected kind and an object with exactly one key. Each refused
  // case differs from it by a wrong kind, an empty object, an array, two keys or text that does
  // not parse.
  struct Case {
    va::EncodedAction encoded;
    bool ok;
  } cases[] = {
      {{"chat.operation", R"({"ImportAttachment":{"channel":"c","path":"/x"}})"}, true},
      {{"chat.action", R"({"ImportAttachment":{}})"}, false},
      {{"chat.operation", R"({})"}, false},
      {{"chat.operation", R"([1,2])"}, false},
      {{"chat.operation", R"({"A":{},"B":{}})"}, false},
      {{"chat.operation", "{"}, false},
  };
  for (const auto& c : cases) {
    auto r = va::enforce_operation_type(c.encoded, "chat.operation");
    EXPECT_EQ(r.has_value(), c.ok) << c.encoded.payload;
    if (r) {
      // An accepted action comes back equal to its input, unchanged.
      EXPECT_EQ(*r, c.encoded);
    } else {
      EXPECT_EQ(r.error().kind, va::ActionErrorKind::Refused);
    }
  }
  // An encoder's own error passes through unchanged.
  auto failed =
      va::enforce_operation_type(std::unexpected(va::ActionError::encode("bad")), "chat.operation");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), va::ActionError::encode("bad"));
}
