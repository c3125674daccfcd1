/*
 * Tests ActionRegistry, which maps a kind string to a decoder callback. decode looks up the kind,
 * runs that decoder on the payload and answers either a boxed typed action or an ActionError.
 * decoder_tagged builds decoders that stamp their PutKey with a tag, so a test can see which
 * decoder ran. decoded_debug turns either outcome into one string the tests can compare.
 */
#include <gtest/gtest.h>

#include <memory>

#include "test_actions.hpp"
#include "vesk_actions/registry.hpp"

namespace va = vesk_actions;

namespace {

// The token is captured only so that its expiry shows when the registry destroys this callback.
va::ActionDecoder decoder_tagged(std::string tag, std::shared_ptr<int> token = nullptr) {
  return [tag,
          token](std::string_view payload) -> std::expected<va::BoxedTypedAction, va::ActionError> {
    // The error's type id is always "k", whatever kind was asked for. That is why the last
    // DecodesByKind case displays "k" rather than "chat.action".
    if (payload == "bad") return std::unexpected(va::ActionError::decode("k", "not JSON"));
    return std::make_unique<test_actions::PutKey>(tag, std::string(payload));
  };
}

std::string decoded_debug(const va::ActionRegistry& registry, std::string_view kind,
                          std::string_view payload) {
  auto r = registry.decode(kind, payload);
  return r ? (*r)->debug_text() : r.error().display();
}

}  // namespace

TEST(ActionRegistry, DecodesByKind) {
  va::ActionRegistry registry;
  registry.register_decoder("chat.action", decoder_tagged("first"));
  registry.register_decoder("other.kind", decoder_tagged("other"));
  struct Case {
    const char* kind;
    const char* payload;
    const char* answer;
  } cases[] = {
      {"chat.action", "p", "PutKey(first=p)"},
      {"other.kind", "q", "PutKey(other=q)"},
      {"chat.operation", "p", "unknown action type \"chat.operation\""},
      {"", "p", "unknown action type \"\""},
      {"chat.action", "bad", "cannot decode \"k\" action: not JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_debug(registry, c.kind, c.payload), c.answer);
  EXPECT_TRUE(registry.contains("chat.action"));
  EXPECT_FALSE(registry.contains("chat"));
}

TEST(ActionRegistry, RegisteringAgainReplacesAndDropsTheEarlierDecoder) {
  va::ActionRegistry registry;
  auto first_token = std::make_shared<int>(1);
  std::weak_ptr<int> first_alive = first_token;
  {
    std::string kind = "chat.action";
    registry.register_decoder(kind, decoder_tagged("first", std::move(first_token)));
    kind = "changed";  // the registry keeps its own copy of the kind
  }
  EXPECT_FALSE(first_alive.expired());
  registry.register_decoder("chat.action", decoder_tagged("second"));
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(decoded_debug(registry, "chat.action", "x"), "PutKey(second=x)");
}
