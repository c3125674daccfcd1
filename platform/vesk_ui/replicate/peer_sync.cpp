#include "vesk_ui/replicate/peer_sync.hpp"

namespace vesk_ui::replicate {

PeerSync::PeerSync(std::size_t max_message) {
  limits_.max_message_bytes = max_message;
}

std::optional<std::vector<std::uint8_t>> PeerSync::generate(automerge::Document& doc) {
  auto message = automerge::generate_sync_message(doc, state_, limits_);
  if (!message) return std::nullopt;
  return automerge::encode_sync_message(*message);
}

std::expected<void, std::string> PeerSync::receive(automerge::Document& doc,
                                                   std::span<const std::uint8_t> message) {
  auto decoded = automerge::decode_sync_message(message, limits_);
  if (!decoded) return std::unexpected(decoded.error());
  return automerge::receive_sync_message(doc, state_, *decoded, limits_);
}

}  // namespace vesk_ui::replicate
