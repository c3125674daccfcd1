// Applying and reading the workspace document at chat scale. Every figure is printed per message;
// the anchor is the budget of a full view-model read: 100,000 messages in 100 ms, 1 us a message.
// The summary at the end times the full read of 100 channels of 1,000 messages against that budget
// and compares the cost per message at 10,000 and 100,000 messages (1.0 is linear growth).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ratio_reporter.hpp"
#include "doc/apply.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"

namespace {

using chat::ChatAction;
using chat::Document;
using chat::Message;

constexpr double kBudgetMs = 100.0;  // a full view-model read of 100,000 messages

std::string message_id(int channel, int i) {
  return "m_" + std::to_string(channel) + "_" + std::to_string(i);
}

// A realistic message: a sentence, every third one with reactions, every tenth with an image,
// every fifth a reply in a thread.
Message sample_message(int i) {
  Message m;
  m.author = "u_" + std::to_string(i % 7);
  m.ts = 1782471840 + i;
  m.text = "Pushed the call overlay mock, the 2x2 grid reads calmer (" + std::to_string(i) + ")";
  if (i % 3 == 0) m.reactions = {{"👍", {"u_1", "u_2"}}, {"🎉", {"u_3"}}};
  if (i % 10 == 0) {
    m.attachment =
        chat::Attachment{chat::Attachment::Image{"shot.png", std::string(64, 'a'), 640, 360}};
  }
  if (i % 5 == 4) m.parent = "m_parent";
  return m;
}

// Builds channels c_0 .. c_{channels-1} of `per_channel` messages each. Ids are unique by
// construction, so the store is filled without the per-insert uniqueness scan.
std::unique_ptr<Document> build(int channels, int per_channel) {
  auto doc = std::make_unique<Document>();
  for (int c = 0; c < channels; ++c) {
    const std::string ch = "c_" + std::to_string(c);
    chat::doc_write_channel(*doc, ch, "ws", "cat", ch, "", chat::ChannelKind::Text,
                            static_cast<std::uint32_t>(c));
    for (int i = 0; i < per_channel; ++i) {
      chat::doc_insert_message_unchecked(*doc, ch, message_id(c, i), sample_message(i));
    }
  }
  doc->commit();
  return doc;
}

const Document& cached(int channels, int per_channel) {
  static std::map<std::pair<int, int>, std::unique_ptr<Document>> docs;
  auto& slot = docs[{channels, per_channel}];
  if (!slot) slot = build(channels, per_channel);
  return *slot;
}

// Time per message (printed with its unit, e.g. "7.1us"); the budget is 1us.
void per_message(benchmark::State& state, double messages) {
  state.counters["per_msg"] = benchmark::Counter(
      messages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ApplySendMessage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Document doc;
    chat::doc_write_channel(doc, "c_0", "ws", "cat", "general", "", chat::ChannelKind::Text, 0);
    std::vector<ChatAction> actions;
    actions.reserve(n);
    for (int i = 0; i < n; ++i) {
      Message m = sample_message(i);
      actions.push_back(ChatAction{ChatAction::SendMessage{
          "c_0", message_id(0, i), m.author, m.ts, m.text, m.parent, m.attachment, {}, {}}});
    }
    state.ResumeTiming();
    for (const ChatAction& a : actions) benchmark::DoNotOptimize(chat::apply_chat_action(a, doc));
    state.PauseTiming();
    if (chat::doc_count_top_level_messages(doc, "c_0") == 0) state.SkipWithError("nothing stored");
    state.ResumeTiming();
  }
  per_message(state, n);
}
BENCHMARK(BM_ApplySendMessage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DocReadMessages(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Document& doc = cached(1, n);
  for (auto _ : state) {
    auto messages = chat::doc_read_messages(doc, "c_0");
    benchmark::DoNotOptimize(messages.data());
  }
  per_message(state, n);
}
BENCHMARK(BM_DocReadMessages)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The store alone: the same look-ups a message read makes (each key, each list, the text), with
// no records built. The gap to BM_DocReadMessages is ours; the rest is the store's.
void BM_StoreLookupsOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Document& doc = cached(1, n);
  const auto list = *chat::get_list(doc, *chat::get_map(doc, chat::ROOT, "messages"), "c_0");
  static constexpr const char* kScalars[] = {"id",        "author",     "ts",   "parent", "edited",
                                             "reference", "attachment", "work", "pinned"};
  for (auto _ : state) {
    for (std::size_t i = 0; i < doc.length(list); ++i) {
      auto m = doc.get(list, i);
      const auto& id = std::get<automerge::ObjectRef>(*m).id;
      for (const char* key : kScalars) benchmark::DoNotOptimize(doc.get(id, key));
      for (const char* key : {"history", "reactions", "mentions"}) {
        auto l = doc.get(id, key);
        benchmark::DoNotOptimize(doc.length(std::get<automerge::ObjectRef>(*l).id));
      }
      auto t = doc.get(id, "text");
      benchmark::DoNotOptimize(doc.text(std::get<automerge::ObjectRef>(*t).id));
    }
  }
  per_message(state, n);
}
BENCHMARK(BM_StoreLookupsOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_AllChannelMessages(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int per = static_cast<int>(state.range(1));
  const Document& doc = cached(channels, per);
  const auto list = chat::doc_read_channels(doc);
  for (auto _ : state) {
    auto messages = chat::all_channel_messages(doc, list);
    benchmark::DoNotOptimize(messages.data());
  }
  per_message(state, double(channels) * per);
}
BENCHMARK(BM_AllChannelMessages)
    ->Args({10, 1000})
    ->Args({100, 1000})
    ->Unit(benchmark::kMillisecond);

void BM_DocUnreadCount(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Document& doc = cached(1, n);
  for (auto _ : state) benchmark::DoNotOptimize(chat::doc_unread_count(doc, "c_0", "u_0"));
  per_message(state, n);
}
BENCHMARK(BM_DocUnreadCount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Best of a few runs of the full read of `channels` x `per` messages, in milliseconds.
double full_read_ms(int channels, int per) {
  const Document& doc = cached(channels, per);
  const auto list = chat::doc_read_channels(doc);
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto messages = chat::all_channel_messages(doc, list);
    benchmark::DoNotOptimize(messages.data());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void print_summary() {
  const double small = full_read_ms(10, 1000);
  const double full = full_read_ms(100, 1000);
  std::printf(
      "\nfull view-model read, 100 channels x 1,000 messages: %.1f ms (budget %.0f ms, "
      "ratio %.2f)\n",
      full, kBudgetMs, full / kBudgetMs);
  std::printf(
      "cost per message: %.2f us at 10,000, %.2f us at 100,000 (growth ratio %.2f, 1.00 is "
      "linear)\n",
      small * 1000.0 / 10000.0, full * 1000.0 / 100000.0, (full / 100000.0) / (small / 10000.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run(argc, argv)) return 1;
  print_summary();
  return 0;
}
