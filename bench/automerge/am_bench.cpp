// One workload per run (the driver script measures peak memory per process):
//   am_bench txn|save|load|read|merge|text|text_save
// prints the workload's time in milliseconds on stdout. bench.mjs runs the same workloads on the
// reference implementation.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "automerge/document.hpp"

namespace am = automerge;
using am::Document;
using am::ObjType;
using am::ROOT;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kText40 = "The quick brown fox jumps over a lazy do";  // 40 characters

// Each message costs 51 ops: the list insert, nine scalar puts, the text object, and one op per
// character of the 40-character body (1 + 9 + 1 + 40).
void append_message(Document& d, const am::ObjId& list, std::int64_t i) {
  auto m = *d.insert_object(list, d.length(list), ObjType::Map);
  d.put(m, "id", "msg-" + std::to_string(i));
  d.put(m, "author", std::string("user-1"));
  d.put(m, "ts", std::int64_t{1700000000} + i);
  d.put(m, "parent", std::string(""));
  d.put(m, "edited", false);
  d.put(m, "channel", std::string("general"));
  d.put(m, "pinned", false);
  d.put(m, "kind", std::string("text"));
  d.put(m, "seq", i);
  auto t = *d.put_object(m, "text", ObjType::Text);
  d.splice_text(t, 0, 0, kText40);
}

// Commits the empty list first, then once per message, so n messages give n + 1 changes. The actor
// byte fills all 16 bytes of the actor id.
Document messages(int n, std::uint8_t actor = 1) {
  Document d(am::ActorId(am::Bytes(16, actor)));
  auto list = *d.put_object(ROOT, "msgs", ObjType::List);
  d.commit();
  for (int i = 0; i < n; ++i) {
    append_message(d, list, i);
    d.commit();
  }
  return d;
}

// Expects a document built by messages(), where "msgs" exists at the root and holds an object.
am::ObjId msgs(const Document& d) {
  return am::as_object(*d.get(ROOT, "msgs"))->id;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Same generator as bench.mjs so both sides insert at the same positions.
struct Lcg {
  std::uint32_t s = 12345;
  std::uint32_t next() {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xffffff;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: am_bench txn|save|load|read|merge|text|text_save\n");
    return 1;
  }
  std::string w = argv[1];
  double ms = 0;
  // Printed on stderr so the measured work has a use while stdout carries only the time.
  std::size_t sink = 0;
  if (w == "txn") {
    auto t0 = Clock::now();
    Document d = messages(10000);
    ms = ms_since(t0);
    sink = d.op_count();
  } else if (w == "save") {
    Document d = messages(10000);
    auto t0 = Clock::now();
    auto bytes = d.save();
    ms = ms_since(t0);
    sink = bytes.size();
  } else if (w == "load" || w == "read") {
    auto bytes = messages(4000).save();  // 4000 x 51 ops = 204,000 ops
    auto t0 = Clock::now();
    auto d = Document::load(bytes);
    if (w == "load") {
      ms = ms_since(t0);
      sink = d->op_count();
    } else {
      // Restarting the clock keeps the load out of the read figure, which covers only walking
      // every message's keys and its text.
      t0 = Clock::now();
      auto list = msgs(*d);
      std::size_t n = d->length(list);
      for (std::size_t i = 0; i < n; ++i) {
        auto m = am::as_object(*d->get(list, i))->id;
        for (auto& k : d->keys(m)) {
          auto v = d->get(m, k);
          sink += v.has_value();
        }
        auto t = am::as_object(*d->get(m, "text"))->id;
        sink += d->text(t)->size();
      }
      ms = ms_since(t0);
    }
  } else if (w == "merge") {
    // Both forks share the empty list and have distinct actors, so their 5,000 appends each are
    // concurrent inserts at the list's end. Only the merge of those 10,000 messages is timed.
    Document base = messages(0);
    Document a = base.fork(), b = base.fork();
    a.set_actor(am::ActorId(am::Bytes(16, 2)));
    b.set_actor(am::ActorId(am::Bytes(16, 3)));
    auto list = msgs(base);
    for (int i = 0; i < 5000; ++i) {
      append_message(a, list, i);
      a.commit();
      append_message(b, list, i);
      b.commit();
    }
    auto t0 = Clock::now();
    auto r = a.merge(b);
    ms = ms_since(t0);
    sink = r.has_value() + a.length(list);
  } else if (w == "text" || w == "text_save") {
    Document d(am::ActorId(am::Bytes(16, 1)));
    auto t = *d.put_object(ROOT, "text", ObjType::Text);
    d.commit();
    Lcg rng;
    static const char* letters = "abcdefghijklmnopqrstuvwxyz";
    auto t0 = Clock::now();
    for (int i = 0; i < 20000; ++i) {
      // The position runs from 0 to the current length inclusive, so the first insert (length 0)
      // lands at 0 and later ones can append. Each letter is its own change, 20,000 in all.
      std::size_t pos = rng.next() % (d.length(t) + 1);
      d.splice_text(t, pos, 0, std::string(1, letters[i % 26]));
      d.commit();
    }
    if (w == "text") {
      ms = ms_since(t0);
      sink = d.length(t);
    } else {
      // For text_save the clock restarts here, so only the save of the edited text is timed, not
      // the edits.
      t0 = Clock::now();
      auto bytes = d.save();
      ms = ms_since(t0);
      sink = bytes.size();
    }
  } else {
    std::fprintf(stderr, "unknown workload %s\n", w.c_str());
    return 1;
  }
  std::printf("%.3f\n", ms);
  std::fprintf(stderr, "(%zu)\n", sink);
  return 0;
}
