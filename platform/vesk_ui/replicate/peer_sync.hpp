// One member's side of the document sync with one peer, over the Automerge sync protocol: what
// to send next, and taking in what the peer sent. A received message is checked and decoded on
// the network thread (`prepare`); only the UI thread touches the document, taking a large
// message in over several turns.
#pragma once

#include <chrono>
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
  // larger ones from the peer are refused. Building one takes about `send_budget` at most (the
  // changes beyond go when the peer answers); zero: no limit.
  // `max_decoded`: about what one message may decode to at the peer (its changes, or the whole
  // document: see automerge::SyncLimits::max_decoded_sent and max_whole_ops); zero: no limit.
  explicit PeerSync(std::size_t max_message,
                    std::chrono::microseconds send_budget = std::chrono::microseconds{0},
                    std::size_t max_decoded = 0, std::size_t max_whole_decoded = 0);
  // The next message for the peer, or nullopt when there is nothing to send now.
  std::optional<std::vector<std::uint8_t>> generate(automerge::Document& doc);
  // As generate, for a caller that sends the saved document itself: when the whole document is
  // due, `whole` is set and the message goes without it (see
  // automerge::generate_sync_message_apart); the caller appends the saved bytes and encodes it.
  std::optional<automerge::GeneratedMessage> generate_apart(automerge::Document& doc) {
    return automerge::generate_sync_message_apart(doc, state_, limits_);
  }
  // Finding what the peer lacks took longer than a message may take to build: generate goes
  // on with it when called again, and sends the message once it is done.
  bool finding() const { return state_.walk.under_way(); }
  // The whole document is larger than one message: what the peer lacks goes as changes.
  void whole_too_large() { state_.whole_too_large = true; }
  // Forgets that a message is awaiting its answer, after one could not be sent after all.
  void resend() {
    state_.in_flight = false;
    state_.last_sent_heads.clear();
  }
  // Any thread: checks and decodes a message of the peer. A malformed one is refused here,
  // before anything changes, and so is one whose changes or document would take more than
  // `max_decoded` bytes to decode, or whose change chunks would inflate to more than
  // `max_inflated` bytes (all of them together).
  static std::expected<automerge::SyncReceive, std::string> prepare(
      std::span<const std::uint8_t> message, std::size_t max_message, std::size_t max_decoded,
      std::size_t max_inflated);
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
