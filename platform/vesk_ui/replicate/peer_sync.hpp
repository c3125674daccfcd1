// One member's side of the document sync with one peer, over the Automerge sync protocol: what
// to send next, and taking in what the peer sent. A received message is checked and decoded on
// the network thread (`prepare`); only the UI thread touches the document, taking a large
// message in over several turns.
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
  // Messages are kept under `max_message` bytes (a single larger change still goes alone), and
  // larger ones from the peer are refused.
  explicit PeerSync(std::size_t max_message);
  // The next message for the peer, or nullopt when there is nothing to send now.
  std::optional<std::vector<std::uint8_t>> generate(automerge::Document& doc);
  // Any thread: checks and decodes a message of the peer. A malformed one is refused here,
  // before anything changes.
  static std::expected<automerge::SyncReceive, std::string> prepare(
      std::span<const std::uint8_t> message, std::size_t max_message);
  // Takes in up to `max_changes` more changes of a prepared message; true once it is all in.
  std::expected<bool, std::string> receive_step(automerge::Document& doc,
                                                automerge::SyncReceive& message,
                                                std::size_t max_changes);
  // The peer's last message named heads that cover `heads`: it has every change up to them.
  bool peer_has(automerge::Document& doc, const std::vector<automerge::ChangeHash>& heads) const;

 private:
  automerge::SyncState state_;
  automerge::SyncLimits limits_;
};

}  // namespace vesk_ui::replicate
