/*
 * Exercises the loopback transport, the start-up choice between it and a networked transport, and
 * the bounded channel that carries frames between threads. The choice depends on two desktop
 * session variables and on a starter function, either passed in or registered. The starters here
 * either fail or record the capacity of the incoming channel they are handed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "common/scoped_env.hpp"
#include "media/channel.hpp"
#include "media/frame_format.hpp"
#include "media/transport.hpp"

namespace chat {
namespace {

MediaFrame frame(std::uint64_t seq, std::string label = "me") {
  MediaFrame f;
  f.label = std::move(label);
  f.sequence = seq;
  f.payload = {1, 2, 3};
  return f;
}

TEST(SimTransport, AnswersAsTheLoopback) {
  auto t = new_sim_transport();
  EXPECT_FALSE(t->is_networked());
  EXPECT_EQ(t->ticket(), "sim://local");
  EXPECT_TRUE(t->connect("anything"));
  EXPECT_TRUE(t->poll().empty());
}

// The loopback queue holds 128 frames, and each poll hands out at most 64, oldest first. A frame
// sent after the first poll lands behind the 64 still waiting.
TEST(SimTransport, QueueHolds128AndPollTakes64OldestFirst) {
  SimTransport t;
  for (std::uint64_t i = 0; i < 128; ++i) ASSERT_TRUE(t.send(frame(i)));
  EXPECT_FALSE(t.send(frame(128)));  // the 129th is refused
  auto first = t.poll();
  ASSERT_EQ(first.size(), 64u);
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(first[i].sequence, i);
  EXPECT_TRUE(t.send(frame(200)));
  auto second = t.poll();
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(second.front().sequence, 64u);
  EXPECT_EQ(second.back().sequence, 127u);
  auto third = t.poll();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].sequence, 200u);
  EXPECT_EQ(third[0].label, "me");
}

TEST(SimTransport, PollOfHundredGives64Then36) {
  SimTransport t;
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(t.send(frame(i)));
  EXPECT_EQ(t.poll().size(), 64u);
  auto rest = t.poll();
  ASSERT_EQ(rest.size(), 36u);
  EXPECT_EQ(rest.front().sequence, 64u);
  EXPECT_TRUE(t.poll().empty());
}

TEST(SimTransport, RefusesFramesBreakingWireLimits) {
  SimTransport t;
  EXPECT_FALSE(t.send(frame(0, "")));
  auto big = frame(1);
  big.payload.resize(kMaxMediaPayloadBytes + 1);
  EXPECT_FALSE(t.send(std::move(big)));
  EXPECT_EQ(t.queued(), 0u);
}

// Publishing a kind twice records it once, and unpublishing removes it. Peers are deduplicated by
// their whole value, so bob with a different flag counts as a second peer.
TEST(SimTransport, RecordsKindsAndPeersWithoutRepeats) {
  SimTransport t;
  t.publish(MediaKind::Microphone);
  t.publish(MediaKind::Microphone);
  t.publish(MediaKind::Camera);
  t.unpublish(MediaKind::Microphone);
  EXPECT_EQ(t.records().published(), std::vector<MediaKind>{MediaKind::Camera});
  t.add_peer({"bob", false});
  t.add_peer({"bob", false});
  t.add_peer({"bob", true});
  EXPECT_EQ(t.records().peers().size(), 2u);
}

// --- the choice of transport at start ---

std::unique_ptr<MediaTransport> failing_starter(BoundedChannel<MediaFrame>) {
  return nullptr;
}

// Keeps the channel it was started with alive and reports itself as networked, so tests can tell a
// started transport from the loopback.
struct FakeNetworked : SimTransport {
  explicit FakeNetworked(BoundedChannel<MediaFrame> c) : incoming(std::move(c)) {}
  bool is_networked() const override { return true; }
  BoundedChannel<MediaFrame> incoming;
};

std::size_t g_capacity_seen = 0;
// Measures the channel's capacity by sending until a send is not accepted, then drains it so the
// transport starts empty.
std::unique_ptr<MediaTransport> working_starter(BoundedChannel<MediaFrame> incoming) {
  g_capacity_seen = 0;
  while (incoming.sender.try_send(frame(g_capacity_seen)) == SendResult::Accepted) {
    ++g_capacity_seen;
  }
  while (incoming.receiver.try_recv()) {
  }
  return std::make_unique<FakeNetworked>(std::move(incoming));
}

class CreateMediaTransport : public ::testing::Test {
 protected:
  // The tests change both variables; the fixture's end puts them back.
  void SetUp() override {
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
  }
  // Clears any registered starter so it cannot leak into later tests.
  void TearDown() override { register_peer_transport_starter(nullptr); }
  testing::ScopedEnv env_;
};

TEST_F(CreateMediaTransport, NoDesktopSessionGivesLoopback) {
  auto t = create_media_transport(&working_starter);
  EXPECT_FALSE(t->is_networked());
  EXPECT_EQ(t->ticket(), "sim://local");
}

TEST_F(CreateMediaTransport, EmptySessionVariableCountsAsPresent) {
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
    SCOPED_TRACE(var);
    // Only one variable is set at a time, to the empty string, and it is unset again before the
    // next round.
    setenv(var, "", 1);
    auto t = create_media_transport(&working_starter);
    EXPECT_TRUE(t->is_networked());
    EXPECT_EQ(g_capacity_seen, kIncomingFrameCapacity);
    unsetenv(var);
  }
}

TEST_F(CreateMediaTransport, FailingOrMissingStarterGivesLoopback) {
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(create_media_transport(&failing_starter)->is_networked());
  // With no argument, the registered starter is used; with none registered, the loopback is
  // returned.
  EXPECT_FALSE(create_media_transport()->is_networked());
  register_peer_transport_starter(&working_starter);
  EXPECT_TRUE(create_media_transport()->is_networked());
}

// --- the bounded queue between threads ---

TEST(BoundedChannel, FullClosedAndFinished) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(2), SendResult::Accepted);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  {
    auto copy = tx;
    ChannelSender<int> dropped = std::move(tx);
  }
  EXPECT_FALSE(rx.is_finished());  // one item still waits
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_TRUE(rx.is_finished());
  EXPECT_EQ(rx.recv(), std::nullopt);  // does not block once every sender is gone

  auto [tx2, rx2] = make_bounded_channel<int>(1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(1), SendResult::Closed);
  EXPECT_TRUE(tx2.is_closed());
}

TEST(BoundedChannel, ReceiverWakesForItemsFromAnotherThread) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  // The thread owns the only sender, so when the thread ends the channel finishes and recv returns
  // nullopt, which ends the loop. A capacity of 4 makes the producer wait and retry.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) {
      while (tx.try_send(i) == SendResult::Full) std::this_thread::yield();
    }
  });
  int expected = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
}

}  // namespace
}  // namespace chat
