// Building the resource tree of a 100-workspace document (each with six channels, one of them a
// voice channel with a call, two categories and 20 messages per text channel; 40 people), next
// to only reading the lists it is built from, and resolving one message by its path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "actions/resources.hpp"
#include "common/ratio_reporter.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"

namespace {

using namespace chat;

// Builds the document once, on first call, through a function-local static, so every benchmark
// reads the same instance. It holds 40 people and 100 workspaces, each with 2 categories and 6
// channels. Channels c0 to c4 are text channels with 20 messages each, and c5 is a voice channel
// with none. That gives 600 channels, 200 categories and 100 × 5 × 20 = 10,000 messages.
automerge::Document& document() {
  static automerge::Document doc = [] {
    automerge::Document d;
    for (int p = 0; p < 40; ++p)
      doc_write_user(d, "u_" + std::to_string(p), "Person " + std::to_string(p), "P", 0,
                     PresenceStatus::Online);
    for (int w = 0; w < 100; ++w) {
      const std::string ws = "ws_" + std::to_string(w);
      doc_write_workspace(d, ws, "Workspace " + std::to_string(w), "W", 0,
                          static_cast<std::uint32_t>(w));
      for (int k = 0; k < 2; ++k)
        doc_write_category(d, ws + "_cat" + std::to_string(k), ws, "Category", k);
      for (int c = 0; c < 6; ++c) {
        const std::string id = ws + "_c" + std::to_string(c);
        // Channel 5 of each workspace is the voice channel and goes into category 1; the five text
        // channels go into category 0.
        const bool voice = c == 5;
        doc_write_channel(
            d, id, ws, ws + "_cat" + std::to_string(voice ? 1 : 0), "channel-" + std::to_string(c),
            "topic", voice ? ChannelKind::Voice : ChannelKind::Text, static_cast<std::uint32_t>(c));
        // The voice channel gets two call members, u_1 and u_me, and `continue` skips the message
        // loop, so it holds no messages.
        if (voice) {
          doc_join_call(d, id, "u_1");
          doc_join_call(d, id, "u_me");
          continue;
        }
        for (int m = 0; m < 20; ++m) {
          Message msg;
          // With m below 20, m % 40 is just m, so only u_0 to u_19 ever author a message.
          msg.author = "u_" + std::to_string(m % 40);
          msg.ts = 1782470000 + m;
          msg.text = "message " + std::to_string(m) + " in " + id;
          msg.reactions = {ReactionGroup{"👍", {"u_me", "u_2"}}};
          // Message ids join workspace, channel and index (for example ws_3_c2_m7), so no two are
          // equal.
          doc_insert_message_unchecked(d, id, id + "_m" + std::to_string(m), msg);
        }
      }
    }
    // The writes are committed once, after all of them, rather than after each write.
    d.commit();
    return d;
  }();
  return doc;
}

// Built once per benchmark, outside the timed loop, so making the viewer is never timed.
ViewerContext viewer() {
  return ViewerContext{"u_me", "ws_50", {{"u_1", "Person 1", false}}};
}

// Times a full resource_tree over the whole document. `nodes` keeps the size of the last tree and
// is reported as counter top_level.
void BM_ResourceTree100Workspaces(benchmark::State& state) {
  const auto& doc = document();
  const ViewerContext v = viewer();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto tree = resource_tree(v, doc);
    nodes = tree.size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["top_level"] = static_cast<double>(nodes);
}

// The reads the tree is built from, without building anything.
void BM_ReadTreeInputs(benchmark::State& state) {
  // Each read's result goes to DoNotOptimize so the reads cannot be dropped; nothing built is kept
  // between iterations.
  const auto& doc = document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc_read_people(doc));
    benchmark::DoNotOptimize(doc_read_workspaces(doc));
    benchmark::DoNotOptimize(doc_read_channels(doc));
    benchmark::DoNotOptimize(doc_read_categories(doc));
  }
}

// Resolves the last message of the last text channel of the last workspace (ws_99, c4, m19), which
// exists by the document's construction.
void BM_ResolveMessage(benchmark::State& state) {
  const auto& doc = document();
  const ViewerContext v = viewer();
  for (auto _ : state)
    benchmark::DoNotOptimize(resolve_resource(v, doc, "chat.message:ws_99_c4_m19"));
}

// main looks up the first two benchmarks by these exact names, so renaming one silently drops the
// ratio line.
BENCHMARK(BM_ResourceTree100Workspaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTreeInputs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveMessage)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs the benchmarks through a RatioReporter and exits 1 on an unknown argument. It then prints
// tree time over read time; for example, 12 ms against 4 ms prints 3.00x.
int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  auto tree = reporter.time("BM_ResourceTree100Workspaces");
  auto reads = reporter.time("BM_ReadTreeInputs");
  // Either time is missing if its benchmark was filtered out or failed, and then no line is
  // printed.
  if (tree && reads)
    std::printf("resource tree %.3f ms   reading its inputs %.3f ms   tree/reads %.2fx\n", *tree,
                *reads, *tree / *reads);
  return 0;
}
