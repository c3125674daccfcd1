// The app's hold on the media transport. The transport's header cannot share a translation unit
// with the view model (both name a `chat::Channel`), so ChatApp keeps the transport behind this
// narrow seam, implemented where only the media headers are seen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_frame.hpp"

namespace chat {

class MediaTransport;

struct MediaTransportDeleter {
  void operator()(MediaTransport* transport) const;
};
using MediaTransportBox = std::unique_ptr<MediaTransport, MediaTransportDeleter>;

// The offline loopback.
MediaTransportBox make_sim_transport();
// The peer-to-peer transport when a desktop session is present and it starts, else the loopback.
MediaTransportBox make_media_transport();

bool transport_is_networked(const MediaTransport& transport);
std::optional<std::string> transport_ticket(const MediaTransport& transport);
void transport_publish(MediaTransport& transport, MediaKind kind);
void transport_unpublish(MediaTransport& transport, MediaKind kind);
// What a loopback transport has published; none for any other transport.
std::optional<std::vector<MediaKind>> loopback_published(const MediaTransport& transport);

}  // namespace chat
