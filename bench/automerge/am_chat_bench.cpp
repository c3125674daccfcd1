// The store under a chat workspace written through the program's own writers (10 text channels,
// ~60-character messages, some reactions and mentions). One workload per run, so that the driver
// script can read each process's peak memory:
//   am_chat_bench gen N FILE     writes an N-message workspace to FILE
//   am_chat_bench load FILE [MEMO]  loads FILE; prints ms, then "bytes/op" on stderr; with MEMO,
//                                the load memo file it takes or writes
//   am_chat_bench apply N        one peer change (a message) applied into an N-message document
//   am_chat_bench sync FILE      the initial sync of FILE (loaded first, not timed) to an empty
//                                member over the sync protocol, messages encoded and decoded as
//                                on the wire; "messages, bytes" on stderr
// Prints the workload's time in milliseconds on stdout.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"
#include "doc/access.hpp"
#include "doc/writers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Resident memory now, in bytes.
std::size_t rss() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

chat::Message sample_message(int i) {
  chat::Message m;
  m.author = "u_" + std::to_string(i % 7);
  m.ts = 1782471840 + i;
  m.text = "Pushed the call overlay mock, the 2x2 grid reads calmer (" + std::to_string(i) + ")";
  if (i % 3 == 0) m.reactions = {{"\xf0\x9f\x91\x8d", {"u_1", "u_2"}}};
  if (i % 8 == 0) m.mentions = {{"u_3", 0, 6, false}};
  return m;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One message over the wire: encoded, decoded and received; false when there was none.
bool pass(automerge::Document& from, automerge::SyncState& from_state, automerge::Document& to,
          automerge::SyncState& to_state, std::size_t& messages, std::size_t& bytes) {
  auto m = automerge::generate_sync_message(from, from_state);
  if (!m) return false;
  auto wire = automerge::encode_sync_message(*m);
  ++messages;
  bytes += wire.size();
  auto got = automerge::decode_sync_message(wire);
  if (!got || !automerge::receive_sync_message(to, to_state, *got)) {
    std::fprintf(stderr, "sync failed\n");
    std::exit(2);
  }
  return true;
}

std::unique_ptr<automerge::Document> build(int messages, std::uint8_t actor = 1) {
  auto doc = std::make_unique<automerge::Document>(automerge::ActorId(automerge::Bytes(16, actor)));
  // A team's workspace as the program keeps it, so that the program opens onto its first channel.
  chat::put_bool(*doc, automerge::ROOT, "seeded", true);
  chat::doc_write_workspace(*doc, "ws", "Team", "T", 0, 0);
  chat::doc_write_category(*doc, "cat", "ws", "Channels", 0);
  for (int c = 0; c < 10; ++c) {
    const std::string ch = "c_" + std::to_string(c);
    chat::doc_write_channel(*doc, ch, "ws", "cat", ch, "", chat::ChannelKind::Text,
                            static_cast<std::uint32_t>(c));
  }
  doc->commit(std::nullopt, 1782471840);
  for (int i = 0; i < messages; ++i) {
    chat::doc_insert_message_unchecked(*doc, "c_" + std::to_string(i % 10),
                                       "m_" + std::to_string(i), sample_message(i));
    // A change per message, as the program commits each send.
    doc->commit(std::nullopt, 1782471840 + i);
  }
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    std::fprintf(stderr,
                 "usage: am_chat_bench gen N FILE | load FILE [MEMO] | apply N | sync FILE\n");
    return 1;
  }
  double ms = 0;
  if (a[0] == "gen" && a.size() == 3) {
    auto doc = build(std::stoi(a[1]));
    auto bytes = doc->save();
    std::ofstream(a[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::fprintf(stderr, "%zu ops, %zu changes, %zu bytes\n", doc->op_count(), doc->change_count(),
                 bytes.size());
  } else if (a[0] == "load" && (a.size() == 2 || a.size() == 3)) {
    std::vector<std::uint8_t> bytes = read_file(a[1]);
    // With a memo file: the load takes it (if it was made from this file) or fills it.
    std::optional<automerge::LoadMemo> memo;
    if (a.size() == 3) {
      if (std::ifstream(a[2]).good()) memo = automerge::LoadMemo::decode(read_file(a[2]));
      if (!memo) memo.emplace();
    }
    std::size_t before = rss();
    auto t0 = Clock::now();
    auto doc = automerge::Document::load(bytes, {}, memo ? &*memo : nullptr);
    ms = ms_since(t0);
    if (memo) {
      const bool filled = memo->state == automerge::LoadMemo::State::kFilled;
      std::fprintf(stderr, "memo %s\n",
                   memo->state == automerge::LoadMemo::State::kTaken ? "taken"
                   : filled                                            ? "filled"
                                                                       : "unused");
      if (filled) {
        auto out = memo->encode();
        std::ofstream(a[2], std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
      }
    }
    if (!doc) {
      std::fprintf(stderr, "load failed: %s\n", doc.error().c_str());
      return 2;
    }
    std::vector<std::uint8_t>().swap(bytes);
    std::size_t held = rss() - std::min(rss(), before);
    const double n = static_cast<double>(doc->op_count());
    std::fprintf(stderr, "%zu ops, %.1f bytes/op held after load\n", doc->op_count(),
                 static_cast<double>(held) / n);
    std::size_t counted = 0;
    for (auto& p : doc->memory_usage()) {
      std::fprintf(stderr, "  %-42s %8.1f MiB %6.1f B/op\n", p.name.c_str(),
                   static_cast<double>(p.bytes) / (1 << 20), static_cast<double>(p.bytes) / n);
      counted += p.bytes;
    }
    std::fprintf(stderr, "  %-42s %8.1f MiB %6.1f B/op\n", "(not counted above)",
                 (static_cast<double>(held) - static_cast<double>(counted)) / (1 << 20),
                 (static_cast<double>(held) - static_cast<double>(counted)) / n);
  } else if (a[0] == "apply" && a.size() == 2) {
    int n = std::stoi(a[1]);
    auto doc = build(n);
    auto peer = doc->fork();
    peer.set_actor(automerge::ActorId(automerge::Bytes(16, 2)));
    // Twenty peer messages, each its own change; the median time of applying one.
    std::vector<std::vector<std::uint8_t>> changes;
    for (int k = 0; k < 21; ++k) {
      auto heads = peer.get_heads();
      chat::doc_insert_message_unchecked(peer, "c_" + std::to_string(k % 10),
                                         "p_" + std::to_string(k), sample_message(n + k));
      peer.commit(std::nullopt, 1782471840 + n + k);
      auto c = peer.get_changes(heads);
      changes.push_back(std::move(c.at(0)));
    }
    std::vector<double> times;
    for (auto& c : changes) {
      auto t0 = Clock::now();
      auto r = doc->apply_changes(std::span(&c, 1));
      times.push_back(ms_since(t0));
      if (!r) {
        std::fprintf(stderr, "apply failed: %s\n", r.error().c_str());
        return 2;
      }
    }
    std::sort(times.begin(), times.end());
    ms = times[times.size() / 2];
  } else if (a[0] == "sync" && a.size() == 2) {
    auto host = automerge::Document::load(read_file(a[1]));
    if (!host) return 2;
    automerge::Document member(automerge::ActorId(automerge::Bytes(16, 2)));
    automerge::SyncState host_state, member_state;
    std::size_t messages = 0, bytes = 0;
    auto t0 = Clock::now();
    // The member asks first, as a member joining does.
    for (bool any = true; any;) {
      any = pass(member, member_state, *host, host_state, messages, bytes);
      any = pass(*host, host_state, member, member_state, messages, bytes) || any;
    }
    ms = ms_since(t0);
    if (member.get_heads() != host->get_heads()) {
      std::fprintf(stderr, "sync did not converge\n");
      return 2;
    }
    std::fprintf(stderr, "%zu messages, %zu bytes\n", messages, bytes);
  } else {
    std::fprintf(stderr,
                 "usage: am_chat_bench gen N FILE | load FILE [MEMO] | apply N | sync FILE\n");
    return 1;
  }
  std::printf("%.3f\n", ms);
  return 0;
}
