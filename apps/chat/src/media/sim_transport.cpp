/*
 * Records published kinds and peers without duplicates, and implements the loopback, where send
 * stores a valid frame in a deque and poll returns the stored frames oldest first.
 */
#include <algorithm>

#include "media/frame_format.hpp"
#include "media/transport.hpp"

namespace chat {

void MediaRecords::publish(MediaKind kind) {
  if (std::ranges::find(published_, kind) == published_.end()) published_.push_back(kind);
}

void MediaRecords::unpublish(MediaKind kind) {
  std::erase(published_, kind);
}

void MediaRecords::add_peer(CallPeer peer) {
  if (std::ranges::find(peers_, peer) == peers_.end()) peers_.push_back(std::move(peer));
}

bool SimTransport::send(MediaFrame frame) {
  // With 128 frames queued, further sends return false until a poll drains some.
  if (!validate_media_frame(frame) || queue_.size() >= kIncomingFrameCapacity) return false;
  queue_.push_back(std::move(frame));
  return true;
}

std::vector<MediaFrame> SimTransport::poll() {
  // Example: 100 queued frames give 64 on one poll and the other 36 on the next.
  const std::size_t count = std::min(queue_.size(), kPollFrameLimit);
  std::vector<MediaFrame> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

std::unique_ptr<MediaTransport> new_sim_transport() {
  return std::make_unique<SimTransport>();
}

}  // namespace chat
