/*
 * humanize_identifier splits names at underscores, hyphens, dots, spaces and case changes into
 * space-joined words. It capitalises the first word and lower-cases the rest, but keeps
 * all-capital runs. ActionContext::enriched_by fills empty fields from another context, and
 * typed_action_context titles a context from the single variant key of a JSON action, else
 * "Update".
 */
#include <gtest/gtest.h>

#include "vesk_actions/context.hpp"

namespace va = vesk_actions;

TEST(HumanizeIdentifier, MakesReadableTitles) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SendMessage", "Send message"},
      {"send_message", "Send message"},
      {"send-message", "Send message"},
      {"chat.action", "Chat action"},
      {"sendMessage", "Send message"},
      {"SetCallTicket", "Set call ticket"},
      {"HTTPServer", "HTTP server"},
      {"openURL", "Open URL"},
      {"Update2Now", "Update2 now"},
      {"  spaced   out ", "Spaced out"},
      {"x", "X"},
      {"", ""},
      {"__", ""},
  };
  // "HTTPServer" splits before the last capital of a run, since it starts a lower-case word.
  // Digits stay with the word before them, as "Update2 now" shows. Input that is only separators
  // gives "".
  for (const auto& c : cases) EXPECT_EQ(va::humanize_identifier(c.in), c.out) << c.in;
}

// Only given's empty source is taken from base. Its own title and resource win over base's.
TEST(ActionContext, EnrichedByFillsOnlyEmptyFields) {
  va::ActionContext base{"Base", va::ActionSource{"org.example.base", "Base"},
                         va::ResourceReference{"base:1", "base", "one"}};
  va::ActionContext given{"Send message", std::nullopt,
                          va::ResourceReference{"chat.message:m_1", "chat.message", "Message"}};
  auto merged = given.enriched_by(base);
  EXPECT_EQ(merged.title, "Send message");
  EXPECT_EQ(merged.source, base.source);
  EXPECT_EQ(merged.resource, given.resource);

  auto from_empty = va::ActionContext{}.enriched_by(base);
  EXPECT_EQ(from_empty, base);
  EXPECT_EQ(base.enriched_by(va::ActionContext{}), base);
}

TEST(ActionContext, TypedActionContextTitlesByVariant) {
  struct Case {
    const char* json;
    const char* title;
  } cases[] = {
      {R"({"SendMessage":{"channel":"c"}})", "Send message"},
      {R"({"MarkRead":{}})", "Mark read"},
      {R"({})", "Update"},
      {R"({"A":1,"B":2})", "Update"},
      {R"("LeaveCall")", "Update"},
      {"not json", "Update"},
  };
  // Only an object with exactly one key yields a variant title. Empty or multi-key objects, a bare
  // string and invalid JSON all fall back to "Update", and the resource stays empty.
  for (const auto& c : cases) {
    auto ctx = va::typed_action_context("org.example.chat", "Chat", c.json);
    EXPECT_EQ(ctx.title, c.title) << c.json;
    EXPECT_EQ(ctx.source, (va::ActionSource{"org.example.chat", "Chat"}));
    EXPECT_FALSE(ctx.resource);
  }
}
