// A seeded chat-like workspace of a given size, for the tests of the store at scale.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "doc_fixture.hpp"

namespace am_scale {

using ::actor;

// A chat-like workspace: channels of messages (a map with scalars, a text, some reactions),
// committed in batches, until the document holds `target` ops. Seeded: the same every run.
inline Document workspace(std::size_t target) {
  Document d(actor(1));
  std::mt19937 rng(20261214);
  auto channels = *d.put_object(ROOT, "messages", ObjType::Map);
  std::vector<am::ObjId> lists;
  for (int c = 0; c < 10; ++c)
    lists.push_back(*d.put_object(channels, "c_" + std::to_string(c), ObjType::List));
  static const char* words[] = {"the ", "call ", "grid ", "reads ", "calmer ", "pushed ",
                                "mock ", "overlay ", "ok ", "ship ", "it ", "today "};
  for (std::size_t i = 0; d.op_count() < target; ++i) {
    auto& list = lists[rng() % lists.size()];
    auto m = *d.insert_object(list, d.length(list), ObjType::Map);
    (void)d.put(m, "id", "m_" + std::to_string(i));
    (void)d.put(m, "author", "u_" + std::to_string(rng() % 7));
    (void)d.put(m, "ts", std::int64_t{1782471840} + static_cast<std::int64_t>(i));
    (void)d.put(m, "edited", false);
    std::string text;
    while (text.size() < 40 + rng() % 40) text += words[rng() % 12];
    auto t = *d.put_object(m, "text", ObjType::Text);
    (void)d.splice_text(t, 0, 0, text);
    if (rng() % 3 == 0) {
      auto r = *d.put_object(m, "reactions", ObjType::List);
      auto e = *d.insert_object(r, 0, ObjType::Map);
      (void)d.put(e, "emoji", std::string("\xf0\x9f\x91\x8d"));
      (void)d.put(e, "user", "u_" + std::to_string(rng() % 7));
    }
    if (i % 500 == 499) d.commit(std::nullopt, 1782471840 + static_cast<std::int64_t>(i));
  }
  d.commit();
  return d;
}

}  // namespace am_scale
