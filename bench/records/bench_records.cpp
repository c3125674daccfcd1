// Reading and writing a batch of realistic "chat.action" payloads with our strict reader and
// writer, against nlohmann::json parsing and dumping the same bytes. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ratio_reporter.hpp"
#include "records/chat_action.hpp"

namespace {

using chat::ChatAction;
using A = ChatAction;

// Builds 40 rounds of 25 actions, 1,000 in all, with every action kind once per round and four
// message sends; the round number is appended to the channel and message ids, so no two rounds'
// payloads are the same bytes.
std::vector<ChatAction> make_batch() {
  std::vector<ChatAction> out;
  // The same 64-character string fills the attachment field of every image, video and file send,
  // so attachments differ only in their metadata.
  const std::string blob(64, 'e');
  for (int round = 0; round < 40; ++round) {
    std::string n = std::to_string(round);
    std::string ch = "c_3f9a0c2b5d7e41a8b6c4d2e0f1a3b5c" + n;
    std::string msg = "m_" + std::string(30, '7') + n;
    std::string user = "u_" + std::string(16, 'a');
    // Messages dominate real traffic: several per round, with mentions, attachments, replies.
    out.push_back(A{A::SendMessage{
        ch,
        msg,
        user,
        1734180000 + round,
        "Hey @Bob and @Helper, the build is green again \xF0\x9F\x8E\x89",
        std::nullopt,
        chat::Attachment{chat::Attachment::Image{"screenshot.png", blob, 1920, 1080}},
        {chat::Mention{"u_bob", 4, 4, false}, chat::Mention{"u_helper", 13, 7, true}},
        std::nullopt}});
    // A reply: the sixth field is the first send's id, and the text holds quotes and a newline, so
    // the writer has to escape them and the reader unescape them.
    out.push_back(A{A::SendMessage{ch,
                                   msg + "r",
                                   "u_bob",
                                   1734180005 + round,
                                   "Thanks! I'll look at the \"flaky\" test\nafter lunch.",
                                   msg,
                                   std::nullopt,
                                   {},
                                   std::nullopt}});
    // The one send per round with a resource reference, including a span in characters.
    out.push_back(A{A::SendMessage{
        ch,
        msg + "v",
        user,
        1734180010 + round,
        "Recording of the demo",
        std::nullopt,
        chat::Attachment{chat::Attachment::Video{"demo.webm", blob, 1280, 720, 48213377}},
        {},
        chat::ResourceRef{"doc", "d_42", "Release plan",
                          chat::Span{10, 42, chat::SpanUnit::Chars}}}});
    out.push_back(
        A{A::SendMessage{ch,
                         msg + "f",
                         user,
                         1734180020 + round,
                         "Minutes attached",
                         std::nullopt,
                         chat::Attachment{chat::Attachment::File{"minutes.pdf", blob, 183552}},
                         {chat::Mention{"u_carol", 0, 6, false}},
                         std::nullopt}});
    // The edit, reaction, pin and mark-read actions below target ids created earlier in the same
    // round.
    out.push_back(A{A::EditMessage{ch, msg, "Hey @Bob, the build is green again", 1734180100}});
    out.push_back(A{A::DeleteMessage{ch, msg + "f"}});
    out.push_back(A{A::AddReaction{ch, msg, "\xF0\x9F\x91\x8D", "u_bob"}});
    out.push_back(A{A::RemoveReaction{ch, msg, "\xF0\x9F\x91\x8D", "u_bob"}});
    out.push_back(A{A::PinMessage{ch, msg, true}});
    out.push_back(
        A{A::CreateChannel{"w_home", "cat_general", ch, "release-" + n, chat::ChannelKind::Text}});
    out.push_back(A{A::CreateCategory{"w_home", "cat_" + n, "Projects"}});
    out.push_back(A{A::RenameCategory{"cat_" + n, "Archive"}});
    out.push_back(A{A::DeleteCategory{"cat_" + n}});
    // Alternates between true and false with the round's parity, so both boolean spellings appear
    // in the batch.
    out.push_back(A{A::SetCategoryCollapsed{"cat_general", round % 2 == 0}});
    out.push_back(A{A::ReorderChannel{ch, true}});
    out.push_back(A{A::RenameChannel{ch, "release-train"}});
    out.push_back(A{A::DeleteChannel{ch}});
    out.push_back(A{A::ArchiveChannel{ch, true}});
    out.push_back(A{A::MarkRead{ch, user, 128 + round}});
    out.push_back(A{A::SetAgentWork{
        ch, msg,
        chat::AgentWork{
            chat::AgentWorkState{chat::AgentWorkState::Doing{"read the thread", "summary"}},
            1734180200,
            chat::AgentReasoning{chat::ReasoningRoute::Model, "mentioned by name"},
            {chat::AgentStep{"s1",
                             1,
                             "chat.channel:" + ch,
                             "Read 40 messages",
                             {chat::AgentStepOutcome::Applied{}}},
             chat::AgentStep{"s2",
                             2,
                             "chat.message:" + msg,
                             "Draft summary",
                             {chat::AgentStepOutcome::Asked{}}}}},
        "Working on it"}});
    out.push_back(A{A::JoinCall{"c_voice", user}});
    out.push_back(A{A::LeaveCall{"c_voice", user}});
    out.push_back(A{A::SetCallState{"c_voice", user, true, false, false, false}});
    out.push_back(A{A::SetScreenShare{"c_voice", user, true}});
    // The ticket is JSON text carried as a string value, so its quotes must be escaped on write
    // and unescaped on read.
    out.push_back(A{A::SetCallTicket{
        "c_voice", user,
        R"({"node_id":"6f1c0d","relay_url":null,"direct_addresses":["192.168.1.20:51820"]})"}});
  }
  return out;
}

// Built on the first call and then shared by every benchmark and by main, so construction never
// falls inside a timed loop.
const std::vector<ChatAction>& batch() {
  static const std::vector<ChatAction> b = make_batch();
  return b;
}

// Our writer's output is what both readers parse, so ours and nlohmann read identical bytes.
const std::vector<std::string>& payloads() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> out;
    for (const auto& a : batch()) out.push_back(chat::chat_action_to_json(a));
    return out;
  }();
  return p;
}

// Sums the payload sizes on each call; it is only called after the timed loops, so its cost is
// never measured.
std::size_t batch_bytes() {
  std::size_t n = 0;
  for (const auto& p : payloads()) n += p.size();
  return n;
}

void BM_Read_Ours(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : payloads()) {
      // DoNotOptimize below keeps the result alive, so the read cannot be dropped as unused.
      auto a = chat::chat_action_from_json(std::string_view(p));
      if (!a) state.SkipWithError("payload did not read");
      benchmark::DoNotOptimize(a);
    }
  }
  // Bytes processed is iterations times the batch's JSON size, which gives the bytes-per-second
  // column.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch_bytes()));
  state.counters["payloads"] = static_cast<double>(payloads().size());
}

void BM_Read_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : payloads()) {
      // With a null callback and exceptions turned off, a bad payload returns a discarded value
      // instead of throwing, which the check below catches.
      auto j = nlohmann::json::parse(p, nullptr, false);
      if (j.is_discarded()) state.SkipWithError("payload did not parse");
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch_bytes()));
  state.counters["payloads"] = static_cast<double>(payloads().size());
}

void BM_Write_Ours(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& a : batch()) {
      // A fresh string is built each time, so its allocation counts in the timing just as
      // nlohmann's dump does.
      std::string text = chat::chat_action_to_json(a);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch_bytes()));
}

// The anchor for writing: dumping the same payloads from nlohmann trees already built.
void BM_Write_NlohmannDump(benchmark::State& state) {
  // The trees are parsed outside the timed loop, so only dumping is measured; this parse throws on
  // bad input, since exceptions are left on.
  std::vector<nlohmann::json> trees;
  for (const auto& p : payloads()) trees.push_back(nlohmann::json::parse(p));
  for (auto _ : state) {
    for (const auto& t : trees) {
      std::string text = t.dump();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch_bytes()));
}

BENCHMARK(BM_Read_Ours);
BENCHMARK(BM_Read_NlohmannParse);
BENCHMARK(BM_Write_Ours);
BENCHMARK(BM_Write_NlohmannDump);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  // CPU time per batch: steadier than wall time on a busy machine.
  auto& t = reporter.cpu;
  // With the batch above, the first figure is 1,000 payloads.
  std::printf("\n%zu chat.action payloads, %zu bytes per batch\n", payloads().size(),
              batch_bytes());
  // Takes the CPU time per batch of a benchmark pair from the reporter, keyed by benchmark name.
  auto line = [&](const char* what, const char* ours, const char* anchor) {
    // A benchmark left out of the run, for instance by a filter, leaves no entry, and that line is
    // skipped.
    if (!t.count(ours) || !t.count(anchor)) return;
    // The ratio is anchor over ours, so above 1 means ours is faster: 2,000,000 ns against 500,000
    // ns prints 4.00x.
    std::printf(
        "%-6s ours %10.0f cpu ns/batch   nlohmann %10.0f cpu ns/batch   nlohmann/ours = %.2fx\n",
        what, t[ours], t[anchor], t[anchor] / t[ours]);
  };
  line("read", "BM_Read_Ours", "BM_Read_NlohmannParse");
  line("write", "BM_Write_Ours", "BM_Write_NlohmannDump");
  return 0;
}
