// One member's side of the document sync with one peer, over the Automerge sync protocol: what
// to send next, and taking in what the peer sent. Only the UI thread uses it (it touches the
// document).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"

namespace vesk_ui::replicate {

class PeerSync {
 public:
  // Messages are kept under `max_message` bytes (a single larger change still goes alone).
  explicit PeerSync(std::size_t max_message);
  // The next message for the peer, or nullopt when there is nothing to send now.
  std::optional<std::vector<std::uint8_t>> generate(automerge::Document& doc);
  // Takes in a message of the peer. A malformed message is refused and changes nothing.
  std::expected<void, std::string> receive(automerge::Document& doc,
                                           std::span<const std::uint8_t> message);

 private:
  automerge::SyncState state_;
  automerge::SyncLimits limits_;
};

}  // namespace vesk_ui::replicate
