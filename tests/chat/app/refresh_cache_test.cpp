// A large workspace's channels are read a slice per turn; once read, they hold what a full read
// of the document gives, whatever happened to it between the slices.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/turn/refresh_cache.hpp"
#include "doc/apply.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"

namespace chat {
namespace {

// Sends through apply_chat_action, the same path a user's send takes. Author, timestamp and text
// all follow from the channel and id, so two messages differ only in id and parent. The action's
// result is thrown away, so a refused send leaves the document as it was and does not fail the
// test.
void send(Document& doc, const std::string& channel, const std::string& id,
          std::optional<std::string> parent = std::nullopt) {
  chat_action::SendMessage s;
  s.channel = channel;
  s.id = id;
  s.author = "u_" + channel;
  s.ts = 1;
  s.text = "text of " + id;
  s.parent = std::move(parent);
  (void)apply_chat_action(ChatAction{s}, doc);
}

// Each case starts a sliced load, stops it partway through c_c, applies one change and then keeps
// turning until loading ends. Every channel still wanted must then equal a fresh read of the
// document.
TEST(RefreshCache, ChannelsReadInSlicesEndAsAFullRead) {
  // A deadline already past, so each load_queued call reads only its minimum slice and the slice
  // boundaries do not depend on timing.
  const auto past = std::chrono::steady_clock::time_point::min();
  const std::vector<std::string> all = {"c_a", "c_b", "c_c", "c_d"};
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    // The channels asked for after the change. Any channel left out must be gone from the cache
    // (nullptr), even if it was read before.
    std::vector<std::string> wanted_after;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Document&) {}, all},
      {"send to the open channel", [](Document& d) { send(d, "c_a", "m_new"); }, all},
      {"send to a channel read already", [](Document& d) { send(d, "c_b", "m_new"); }, all},
      {"reply in the channel being read",
       [](Document& d) { send(d, "c_c", "m_new", "m_c_1"); }, all},
      {"send to a channel not read yet", [](Document& d) { send(d, "c_d", "m_new"); }, all},
      {"delete in the channel being read",
       [](Document& d) {
         (void)apply_chat_action(ChatAction{chat_action::DeleteMessage{"c_c", "m_c_3"}}, d);
       },
       all},
      {"edit in the channel being read",
       [](Document& d) {
         (void)apply_chat_action(ChatAction{chat_action::EditMessage{"c_c", "m_c_40", "edited", 2}},
                                 d);
       },
       all},
      {"the channel being read replaced",
       [](Document& d) {
         // Puts a new, empty list under c_c in place of the one being sliced. The cache must
         // notice that its partial read belongs to an object that is no longer there.
         ASSERT_TRUE(d.put_object(get_map(d, ROOT, "messages").value(), "c_c",
                                  automerge::ObjType::List)
                         .has_value());
       },
       all},
      {"the channel being read no longer wanted", [](Document&) {}, {"c_a", "c_b", "c_d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    for (const auto& ch : all) {
      doc_write_channel(doc, ch, "ws", "", ch, "", ChannelKind::Text, 0);
      // Ids such as m_c_0 … m_c_99 (ch.substr(2) drops "c_"); the cases refer to m_c_1, m_c_3 and
      // m_c_40 in c_c.
      for (int i = 0; i < 100; ++i) send(doc, ch, "m_" + ch.substr(2) + "_" + std::to_string(i));
    }
    doc.commit();

    RefreshCache cache;
    cache.update(doc);
    // c_a is passed as the open channel; the next line checks that it is read in this call, before
    // any slice runs.
    cache.keep_channels(doc, all, "c_a");
    ASSERT_NE(cache.messages("c_a"), nullptr);  // the open channel, at once
    EXPECT_EQ(cache.messages("c_b"), nullptr);
    EXPECT_TRUE(cache.loading());
    // 32 messages a slice once the clock has run out: c_b whole, then 32 of c_c.
    for (int i = 0; i < 5; ++i) cache.load_queued(doc, past, 0);
    ASSERT_NE(cache.messages("c_b"), nullptr);
    ASSERT_EQ(cache.messages("c_c"), nullptr);

    c.change(doc);
    doc.commit();
    int turns = 0;
    // Turns in the order the app runs them: update, keep_channels, load_queued. The 100-turn cap
    // turns a cache that never finishes into a failure instead of a hang.
    do {
      ASSERT_LT(++turns, 100);
      cache.update(doc);
      cache.keep_channels(doc, c.wanted_after, "c_a");
      cache.load_queued(doc, past, 0);
    } while (cache.loading());
    for (const auto& ch : all) {
      SCOPED_TRACE(ch);
      const auto* kept = cache.messages(ch);
      if (std::find(c.wanted_after.begin(), c.wanted_after.end(), ch) == c.wanted_after.end()) {
        EXPECT_EQ(kept, nullptr);
        continue;
      }
      ASSERT_NE(kept, nullptr);
      // Both the message list and the top-level count must match a direct read, so stale slices
      // from before the change would show here.
      EXPECT_EQ(kept->messages, doc_read_messages(doc, ch));
      EXPECT_EQ(kept->top_level, doc_count_top_level_messages(doc, ch));
    }
  }
}

// A small workspace is read whole in the turn that asks, whatever the clock says.
TEST(RefreshCache, ASmallWorkspaceIsReadInOneTurn) {
  Document doc;
  for (std::string ch : {"c_a", "c_b", "c_c"}) {
    doc_write_channel(doc, ch, "ws", "", ch, "", ChannelKind::Text, 0);
    for (int i = 0; i < 50; ++i) send(doc, ch, ch + "_" + std::to_string(i));
  }
  doc.commit();
  RefreshCache cache;
  cache.update(doc);
  const std::vector<std::string> all = {"c_a", "c_b", "c_c"};
  cache.keep_channels(doc, all, "c_a");
  // No third argument here. With 150 messages in all, one call reads everything even though the
  // deadline has already passed, and it returns true.
  EXPECT_TRUE(cache.load_queued(doc, std::chrono::steady_clock::time_point::min()));
  EXPECT_FALSE(cache.loading());
  for (const auto& ch : all) ASSERT_EQ(cache.messages(ch)->messages.size(), 50u) << ch;
}

}  // namespace
}  // namespace chat
