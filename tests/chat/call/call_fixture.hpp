// A ChatApp on the demo-seeded workspace document, with the offline loopback, a screen source the
// test controls, and the list of chat actions each step dispatched.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/call/call.hpp"
#include "app/chat_app.hpp"
#include "app/call/media_pump.hpp"
#include "app/turn/startup.hpp"
#include "automerge/storage.hpp"
#include "doc/readers.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat::testing {

class FakeScreenSource : public ScreenSource {
 public:
  std::optional<ScreenStream> answer;
  int requests = 0;
  std::optional<ScreenStream> request_screen_stream() override {
    ++requests;
    return answer;
  }
};

// A transport that keeps what is sent and hands out what the test queued.
class RecordingTransport : public MediaTransport {
 public:
  std::vector<MediaFrame> sent;
  std::vector<MediaFrame> incoming;
  MediaRecords records;
  bool is_networked() const override { return false; }
  std::optional<std::string> ticket() const override { return std::string("sim://recording"); }
  bool connect(const std::string&) override { return true; }
  void publish(MediaKind kind) override { records.publish(kind); }
  void unpublish(MediaKind kind) override { records.unpublish(kind); }
  void add_peer(CallPeer peer) override { records.add_peer(std::move(peer)); }
  std::optional<std::vector<std::string>> call_tickets;  // the last list given
  void set_call_tickets(std::vector<std::string> tickets) override {
    call_tickets = std::move(tickets);
  }
  bool send(MediaFrame frame) override {
    sent.push_back(std::move(frame));
    return true;
  }
  std::vector<MediaFrame> poll() override { return std::exchange(incoming, {}); }
};

inline MediaFrame frame_from(std::string label, MediaKind kind, std::uint64_t sequence,
                             std::vector<std::uint8_t> payload = {1, 2, 3}) {
  MediaFrame f;
  f.label = std::move(label);
  f.kind = kind;
  f.sequence = sequence;
  f.timestamp = sequence == 0 ? MediaTimestamp{} : MediaTimestamp{sequence, 0};
  f.payload = std::move(payload);
  return f;
}

struct CallFixture {
  vesk_ui::state::State state;
  ChatApp app = initial_app_state();
  FakeScreenSource* screen = nullptr;
  std::vector<automerge::ChangeHash> mark;

  CallFixture() {
    app.local_identity = LocalIdentity{"u_me", "Me Myself", "MM", 3};
    auto source = std::make_unique<FakeScreenSource>();
    screen = source.get();
    app.screen_source = std::move(source);
    app.sync(state);  // seeds the demo workspaces (voice channels c_standup, c_huddle, ...)
    begin();
  }

  Document& doc() { return state.document(); }
  SimTransport& sim() { return dynamic_cast<SimTransport&>(*app.media_transport); }
  void sync() { app.sync(state); }

  // Starts a new list of dispatched actions.
  void begin() { mark = doc().get_heads(); }
  // The titles of the actions dispatched since begin(), in order (an action that changed
  // nothing leaves no change).
  std::vector<std::string> dispatched() {
    std::vector<std::string> out;
    for (const auto& bytes : doc().get_changes(mark)) {
      auto chunks = automerge::storage::split_chunks(bytes);
      EXPECT_TRUE(chunks.has_value());
      if (!chunks) continue;
      for (const auto& chunk : *chunks) {
        auto change = automerge::storage::decode_change(chunk.data);
        EXPECT_TRUE(change.has_value());
        if (change && change->message) out.push_back(*change->message);
      }
    }
    return out;
  }

  std::optional<CallParticipant> member(std::string_view channel, std::string_view user) {
    for (auto& p : doc_read_call_participants(doc(), channel))
      if (p.user == user) return p;
    return std::nullopt;
  }

  // Swaps in a recording transport and returns it.
  RecordingTransport& record() {
    auto t = std::make_unique<RecordingTransport>();
    auto* raw = t.get();
    app.media_transport = std::move(t);
    return *raw;
  }

  void deny_writes() { app.permissions = vesk_ui::permissions::PermissionContext::restricted(); }
};

}  // namespace chat::testing
