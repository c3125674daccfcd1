#include "vesk_ui/replicate/peer_sync.hpp"

#include <algorithm>

namespace vesk_ui::replicate {

namespace {
automerge::SyncLimits limits_for(std::size_t max_message) {
  automerge::SyncLimits limits;
  limits.max_message_bytes = max_message;
  return limits;
}
}  // namespace

PeerSync::PeerSync(std::size_t max_message, std::chrono::microseconds send_budget,
                   std::size_t max_decoded, std::size_t max_whole_decoded)
    : limits_(limits_for(max_message)) {
  limits_.max_send_time = send_budget;
  // The budget holds from the first change: each costs an encoding when the document was
  // loaded whole, so a fixed number of them could take a whole frame.
  limits_.min_changes_in_time = 1;
  limits_.max_decoded_sent = max_decoded;
  // A load charges 32 bytes an op besides what its columns inflate to: twice that leaves room.
  limits_.max_whole_ops = max_whole_decoded / 64;
}

std::optional<std::vector<std::uint8_t>> PeerSync::generate(automerge::Document& doc) {
  auto message = automerge::generate_sync_message(doc, state_, limits_);
  if (!message) return std::nullopt;
  return automerge::encode_sync_message(*message);
}

std::expected<automerge::SyncReceive, std::string> PeerSync::prepare(
    std::span<const std::uint8_t> message, std::size_t max_message, std::size_t max_decoded,
    std::size_t max_inflated) {
  auto limits = limits_for(max_message);
  limits.load.max_memory = max_decoded;
  limits.load.max_inflated = max_inflated;
  auto decoded = automerge::decode_sync_message(message, limits);
  if (!decoded) return std::unexpected(decoded.error());
  return automerge::SyncReceive::prepare(std::move(*decoded), limits);
}

std::expected<bool, std::string> PeerSync::receive_step(automerge::Document& doc,
                                                        automerge::SyncReceive& message,
                                                        std::size_t max_changes) {
  return message.step(doc, state_, max_changes);
}

bool PeerSync::peer_has(automerge::Document& doc,
                        const std::vector<automerge::ChangeHash>& heads) const {
  if (!state_.their_heads) return false;
  const auto& theirs = *state_.their_heads;
  auto named = [&](const automerge::ChangeHash& h) {
    return std::find(theirs.begin(), theirs.end(), h) != theirs.end();
  };
  if (std::all_of(heads.begin(), heads.end(), named)) return true;
  // Their heads may be later changes built on ours; those we have tell.
  if (!std::all_of(theirs.begin(), theirs.end(),
                   [&](const automerge::ChangeHash& h) { return doc.has_change(h); }))
    return false;
  const auto after = doc.get_change_hashes(theirs);
  return std::none_of(heads.begin(), heads.end(), [&](const automerge::ChangeHash& h) {
    return std::find(after.begin(), after.end(), h) != after.end();
  });
}

}  // namespace vesk_ui::replicate
