/*
 * Tests the action host's dispatch path. A typed action goes either to a dispatch_typed_action
 * overload found by argument-dependent lookup or to a callable passed in explicitly. A failure is
 * reported as one warning line on spdlog's default logger, which CapturedLog redirects into a
 * string for each case. Further tests cover escaping of log fields, taking the dispatch
 * checkpoint, and bindings that collect typed-action reports only for the documents they are bound
 * to, with nested bindings each following their own document.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "vesk_ui/action_host/action_host.hpp"
#include "vesk_ui/action_host/bound_dispatch.hpp"

namespace va = vesk_actions;
using vesk_ui::action_host::ActionHost;
namespace bd = vesk_ui::bound_dispatch;

namespace sample {

// An application's action type; its dispatch is found by argument-dependent lookup.
struct Ping {
  // When set, the sample dispatch refuses the action instead of recording it.
  bool fail = false;
};

// Counts sample dispatch calls across every test; cases compare it with its value before the call
// rather than with a fixed number.
int dispatched = 0;

// Found by lookup because Ping lives in namespace sample. On success it stores the kind with an
// empty JSON payload as the host's last encoded action, so a test can tell success from refusal by
// that field.
std::expected<void, va::ActionError> dispatch_typed_action(
    ActionHost& host, automerge::Document&, std::string_view kind, const Ping& ping,
    const std::optional<va::ActionContext>&) {
  ++dispatched;
  if (ping.fail) return std::unexpected(va::ActionError::refused("ping refused"));
  host.last_encoded_action = va::EncodedAction{std::string(kind), "{}"};
  return {};
}

}  // namespace sample

namespace {

// Sends the default logger's output to a string while alive.
class CapturedLog {
 public:
  // Keeps the previous default logger for the destructor to restore; the "%l %v" pattern prints
  // only level and message, so tests can compare exact text.
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  // The sink writes into this stream; the destructor restores the old logger before the members,
  // and so this stream, are destroyed.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(ActionHost, LogsFailedDispatchAsOneWarning) {
  struct Case {
    bool fail;
    bool ok;
    const char* log;
  } cases[] = {
      {false, true, ""},
      {true, false,
       "warning action dispatch failed error=\"action refused: ping refused\" "
       "kind=\"chat.action\"\n"},
  };
  // A success logs nothing and sets last_encoded_action. A refusal returns false, logs exactly one
  // warning line carrying the error and kind fields, and leaves that field unset. The dispatch
  // runs once either way.
  for (const auto& c : cases) {
    CapturedLog log;
    ActionHost host;
    automerge::Document doc;
    int before = sample::dispatched;
    bool ok = host.dispatch_with_context(doc, "chat.action", sample::Ping{c.fail}, std::nullopt);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(sample::dispatched, before + 1);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(host.last_encoded_action.has_value(), c.ok);
  }
}

TEST(ActionHost, LogFieldsEscapeControlBytes) {
  CapturedLog log;
  // Quote, backslash and newline get backslash escapes, ESC and DEL become \x escapes, and the
  // UTF-8 bytes of é pass through unchanged.
  vesk_ui::action_host::log_dispatch_failure(
      vesk_actions::ActionError::refused("a\"b\\c\nd\x1b[2J\x7f\xc3\xa9"), "chat.action");
  EXPECT_EQ(log.text(),
            "warning action dispatch failed error=\"action refused: "
            "a\\\"b\\\\c\\nd\\x1b[2J\\x7f\xc3\xa9\" kind=\"chat.action\"\n");
}

TEST(ActionHost, ExplicitDispatchReceivesHostKindAndContext) {
  CapturedLog log;
  ActionHost host;
  automerge::Document doc;
  va::ActionContext context{"Send message", std::nullopt, std::nullopt};
  std::optional<va::ActionContext> seen;
  // The explicit callable takes the place of the lookup and receives the same host, document,
  // kind, value and context; its decode error is still logged as a warning.
  bool ok = host.dispatch_with_context(
      doc, "chat.action", 7, context,
      [&](ActionHost& h, automerge::Document& d, std::string_view kind, const int& value,
          const std::optional<va::ActionContext>& ctx) -> std::expected<void, va::ActionError> {
        EXPECT_EQ(&h, &host);
        EXPECT_EQ(&d, &doc);
        EXPECT_EQ(kind, "chat.action");
        EXPECT_EQ(value, 7);
        seen = ctx;
        return std::unexpected(va::ActionError::decode("chat.action", "bad"));
      });
  EXPECT_FALSE(ok);
  EXPECT_EQ(seen, context);
  EXPECT_NE(log.text().find("cannot decode \\\"chat.action\\\" action: bad"), std::string::npos)
      << log.text();
}

TEST(ActionHost, TakeDispatchCheckpointEmptiesIt) {
  ActionHost host;
  EXPECT_FALSE(host.take_dispatch_checkpoint());
  // A checkpoint of one hash is stored; taking it returns that hash and resets the field to empty.
  host.dispatch_checkpoint = std::vector<automerge::ChangeHash>{automerge::ChangeHash{}};
  auto taken = host.take_dispatch_checkpoint();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_FALSE(host.dispatch_checkpoint);
}

TEST(BoundDispatch, FollowsOnlyBoundDocuments) {
  automerge::Document doc, other;
  // Without a binding, typed_action_before returns nothing and reports are dropped.
  EXPECT_FALSE(bd::typed_action_before(doc));
  bd::report_typed_action(doc, {}, {});  // nobody listens: nothing happens

  bd::Binding outer(doc);
  {
    bd::Binding inner(other);
    EXPECT_TRUE(bd::typed_action_before(doc));
    EXPECT_TRUE(bd::typed_action_before(other));
    automerge::ChangeHash h{};
    h.bytes[0] = 1;
    // Each report lands only in the binding for its own document, its two lists kept in argument
    // order.
    bd::report_typed_action(doc, {}, {h});
    bd::report_typed_action(other, {h}, {});
    ASSERT_EQ(outer.reports().size(), 1u);
    EXPECT_EQ(outer.reports()[0], (bd::TypedActionReport{{}, {h}}));
    ASSERT_EQ(inner.reports().size(), 1u);
    EXPECT_EQ(inner.reports()[0], (bd::TypedActionReport{{h}, {}}));
  }
  // Once inner is gone, other is no longer followed; doc still is through outer, and
  // typed_action_before then gives its current heads.
  EXPECT_FALSE(bd::typed_action_before(other));
  EXPECT_EQ(bd::typed_action_before(doc), doc.get_heads());
}

}  // namespace
