/*
 * Builds, once and on first use, a fixed chat snapshot for the search benchmarks: 4 workspaces, 40
 * channels shared round-robin among them, 8 categories, one person per sample name, and
 * kChatMessages messages. The messages are drawn from the sample vocabulary by a fixed-seed
 * generator. Every caller gets the same static snapshot.
 */
#include "chat_search/chat_sample.hpp"

#include <random>
#include <string>

#include "common/search_sample.hpp"

namespace bench {

using namespace chat;

const ChatSnapshot& chat_snapshot() {
  static const ChatSnapshot s = [] {
    const auto words = bench::sample_words();
    const auto names = bench::sample_names();
    ChatSnapshot s;
    for (int w = 0; w < 4; ++w) {
      Workspace ws;
      ws.id = "ws_" + std::to_string(w);
      ws.name = "Workspace " + std::to_string(w);
      s.workspaces.push_back(std::move(ws));
    }
    for (int c = 0; c < 40; ++c) {
      Channel ch;
      ch.id = "c_" + std::to_string(c);
      // Channel c belongs to ws_(c % 4), so c_0, c_4, c_8 and so on share ws_0.
      ch.workspace = "ws_" + std::to_string(c % 4);
      // Indexing needs at least 42 sample words. The topic is empty when c % 3 == 0 (c_0, c_3, …),
      // and c_9, c_19, c_29 and c_39 are voice channels.
      ch.name = std::string(words[c]) + "-" + std::to_string(c);
      ch.topic = c % 3 ? std::string(words[c + 1]) + " " + words[c + 2] : "";
      ch.kind = c % 10 == 9 ? ChannelKind::Voice : ChannelKind::Text;
      s.channels.push_back(ch);
    }
    for (int c = 0; c < 8; ++c)
      s.categories.push_back(
          Category{"cat_" + std::to_string(c), "ws_" + std::to_string(c % 4), words[c + 10]});
    for (std::size_t u = 0; u < names.size(); ++u) {
      Person p;
      p.id = "u_" + std::to_string(u);
      // Each person is a name plus the word at the same index. Every fifth person (u_4, u_9, …) is
      // marked as an agent.
      p.name = std::string(names[u]) + " " + words[u];
      p.agent = u % 5 == 4;
      s.users.push_back(p);
    }
    // The fixed seed makes the messages repeat from run to run under the same standard library.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> nwords(4, 18);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<std::size_t> name(0, names.size() - 1);
    s.messages.reserve(kChatMessages);
    for (int i = 0; i < kChatMessages; ++i) {
      Message m;
      m.id = "m_" + std::to_string(i);
      // The channel comes straight from raw generator output modulo 40, not from a distribution.
      m.channel = "c_" + std::to_string(rng() % 40);
      m.author = "u_" + std::to_string(name(rng));
      const int n = nwords(rng);
      for (int w = 0; w < n; ++w) {
        if (w) m.text += ' ';
        m.text += words[word(rng)];
        // About one word in 13 is followed by a comma.
        if (rng() % 13 == 0) m.text += ",";
      }
      // About one message in 7 ends with an @-mention of a random name, and about one in 20
      // carries a file named report-<i>.pdf.
      if (rng() % 7 == 0) m.text += " @" + std::string(names[name(rng)]);
      if (rng() % 20 == 0)
        m.attachment = Attachment{Attachment::File{"report-" + std::to_string(i) + ".pdf", "b", 1}};
      s.messages.push_back(std::move(m));
    }
    return s;
  }();
  return s;
}

}  // namespace bench
