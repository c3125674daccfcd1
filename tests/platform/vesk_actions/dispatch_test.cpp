/*
 * These tests run typed actions through dispatch_by against an automerge document with a
 * LocalTransport. The action's edits are committed as one change authored by the given actor. The
 * transport then receives the encoded action, the heads before and after, the change hash, any
 * context and the actor. The fixture skips every test when test_actions::store_writes() is false.
 */
#include <gtest/gtest.h>

#include "test_actions.hpp"
#include "vesk_actions/executor.hpp"

namespace va = vesk_actions;
using test_actions::PutKey;

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_actions::store_writes()) GTEST_SKIP() << "the document store cannot write yet";
  }

  // The document's own actor, passed where a test has no reason to author as anyone else.
  std::span<const uint8_t> actor() const { return doc.actor().bytes(); }

  automerge::Document doc;
  va::LocalTransport transport;
  va::EncodedAction encoded{"test.action", R"({"PutKey":{}})"};
};

// Gives the string at a root key, or nullopt if the key is missing, is not a scalar or holds
// another type.
std::optional<std::string> string_at(const automerge::Document& doc, std::string_view key) {
  auto v = doc.get(automerge::ROOT, key);
  if (!v) return std::nullopt;
  auto* s = automerge::as_scalar(*v);
  if (!s || !std::holds_alternative<std::string>(*s)) return std::nullopt;
  return std::get<std::string>(*s);
}

}  // namespace

TEST_F(Dispatch, OneChangePerActionBracketedByHeads) {
  for (int i = 0; i < 3; ++i) {
    auto changes_before = doc.change_count();
    auto heads_before = doc.get_heads();
    PutKey action("k" + std::to_string(i), "v");
    // Each dispatch must add exactly one change, leave nothing pending, and send heads whose
    // "after" is just the new change's hash.
    ASSERT_TRUE(va::dispatch_by(doc, action, encoded, transport, actor()));
    EXPECT_EQ(doc.change_count(), changes_before + 1);
    EXPECT_EQ(doc.pending_ops(), 0u);
    const auto& sent = transport.sent().back();
    EXPECT_EQ(sent.heads_before, heads_before);
    EXPECT_EQ(sent.heads_after, doc.get_heads());
    ASSERT_TRUE(sent.change);
    EXPECT_EQ(sent.heads_after, std::vector<automerge::ChangeHash>{*sent.change});
    EXPECT_EQ(sent.action, encoded);
    EXPECT_FALSE(sent.context);
  }
  EXPECT_EQ(transport.sent().size(), 3u);
  EXPECT_EQ(string_at(doc, "k2"), "v");
}

TEST_F(Dispatch, OpenEditsAreCommittedSeparatelyFirst) {
  // This put is left uncommitted, so dispatch must first commit it as its own change, giving two
  // new changes in all.
  ASSERT_TRUE(doc.put(automerge::ROOT, "draft", automerge::ScalarValue{std::string("typing")}));
  auto changes_before = doc.change_count();
  PutKey action("sent", "yes");
  va::ActionContext context{"Send message", va::ActionSource{"org.example", "Chat"}, std::nullopt};
  ASSERT_TRUE(va::dispatch_by_with_context(doc, action, encoded, transport, actor(), context));
  EXPECT_EQ(doc.change_count(), changes_before + 2);
  const auto& sent = transport.sent().back();
  EXPECT_NE(sent.heads_before, sent.heads_after);
  EXPECT_EQ(sent.context, context);
}

TEST_F(Dispatch, FailuresAnswerTheErrorAndSendNothing) {
  struct Case {
    const char* what;
    std::unique_ptr<va::TypedAction> action;
    va::ActionError error;
  };
  // PutKey would edit the document, so marking it read-only must turn the dispatch into a refusal.
  auto read_only = std::make_unique<PutKey>("k", "v");
  read_only->read_only = true;
  Case cases[] = {
      {"apply fails", std::make_unique<test_actions::PutThenFail>(),
       va::ActionError::refused("channel does not exist")},
      {"read-only action edits", std::move(read_only),
       va::ActionError::refused("read-only action edited the document")},
  };
  for (auto& c : cases) {
    auto r = va::dispatch_by(doc, *c.action, encoded, transport, actor());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // What the action wrote before failing is committed, not left open for the next dispatch.
    EXPECT_EQ(doc.pending_ops(), 0u) << c.what;
  }
  EXPECT_TRUE(transport.sent().empty());
}

// An action that edits nothing still sends a record, with equal heads and no change hash.
TEST_F(Dispatch, ActionThatEditsNothingMakesNoChange) {
  PutKey action("", "");
  auto changes_before = doc.change_count();
  ASSERT_TRUE(va::dispatch_by(doc, action, encoded, transport, actor()));
  EXPECT_EQ(doc.change_count(), changes_before);
  ASSERT_EQ(transport.sent().size(), 1u);
  EXPECT_EQ(transport.sent()[0].heads_before, transport.sent()[0].heads_after);
  EXPECT_FALSE(transport.sent()[0].change);
}

TEST_F(Dispatch, ChangeIsAuthoredByTheGivenActor) {
  auto own = doc.actor();
  auto other = automerge::ActorId::random();
  PutKey action("k", "v");
  // Authoring with another actor must not change the document's own actor afterwards.
  ASSERT_TRUE(va::dispatch_by(doc, action, encoded, transport, other.bytes()));
  EXPECT_EQ(doc.actor(), own);
  EXPECT_EQ(transport.sent()[0].actor, other.bytes());
  // An empty actor means the document's own.
  PutKey second("k2", "v");
  ASSERT_TRUE(va::dispatch_by(doc, second, encoded, transport, {}));
  EXPECT_EQ(transport.sent()[1].actor, own.bytes());
}
