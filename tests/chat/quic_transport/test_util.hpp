/*
 * Test helpers. make_frame builds a deterministic media frame from a label and a sequence number,
 * and poll_until gathers received frames from a transport until a count or a time limit is
 * reached.
 */
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quic_transport/quic_transport.hpp"

namespace chat::test {

inline MediaFrame make_frame(std::string label, std::uint64_t sequence, std::size_t payload = 100,
                             MediaKind kind = MediaKind::Microphone) {
  MediaFrame f;
  f.label = std::move(label);
  f.sequence = sequence;
  f.kind = kind;
  f.timestamp = {sequence, 0};
  f.payload.resize(payload);
  // Byte i is (i + sequence) mod 256, so frames differ by sequence and compare exactly; sequence 3
  // starts 3, 4, 5.
  for (std::size_t i = 0; i < payload; ++i) f.payload[i] = static_cast<std::uint8_t>(i + sequence);
  return f;
}

// Polls until `count` frames arrived (or the time is up); never more than one poll's worth at once.
inline std::vector<ReceivedMediaFrame> poll_until(
    QuicMediaTransport& t, std::size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<ReceivedMediaFrame> out;
  auto end = std::chrono::steady_clock::now() + limit;
  // The result may hold fewer than count frames if time runs out, or more, since one poll can
  // bring several frames.
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    auto got = t.poll_authenticated();
    EXPECT_LE(got.size(), kPollFrameLimit);
    for (auto& f : got) out.push_back(std::move(f));
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

}  // namespace chat::test
