/*
 * Builds either the offline loopback or the networked transport into a box whose deleter is
 * defined here, where the full MediaTransport type is visible. Each query and publish call is
 * forwarded unchanged to the transport. The loopback probe is a dynamic_cast, so only a
 * SimTransport reports what it published.
 */
#include "app/media_link.hpp"

#include "media/transport.hpp"
#include "quic_transport/quic_transport.hpp"

namespace chat {

// Defined out of line so that code holding the box never needs MediaTransport's full type to
// destroy it.
void MediaTransportDeleter::operator()(MediaTransport* transport) const {
  delete transport;
}

MediaTransportBox make_sim_transport() {
  return MediaTransportBox(new_sim_transport().release());
}

MediaTransportBox make_media_transport() {
  register_peer_transport_starter(&start_quic_media_transport);
  return MediaTransportBox(create_media_transport().release());
}

bool transport_is_networked(const MediaTransport& transport) {
  return transport.is_networked();
}

std::optional<std::string> transport_ticket(const MediaTransport& transport) {
  return transport.ticket();
}

void transport_publish(MediaTransport& transport, MediaKind kind) {
  transport.publish(kind);
}
void transport_unpublish(MediaTransport& transport, MediaKind kind) {
  transport.unpublish(kind);
}

std::optional<std::vector<MediaKind>> loopback_published(const MediaTransport& transport) {
  if (const auto* sim = dynamic_cast<const SimTransport*>(&transport))
    return sim->records().published();
  return std::nullopt;
}

}  // namespace chat
