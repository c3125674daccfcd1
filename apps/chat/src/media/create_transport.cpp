#include <atomic>
#include <cstdlib>

#include "media/transport.hpp"

namespace chat {
namespace {

std::atomic<PeerTransportStarter> g_starter{nullptr};

// A desktop session is what tells us the program runs for a person who may call others;
// presence counts, whatever the value.
bool desktop_session_present() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
         std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace

void register_peer_transport_starter(PeerTransportStarter starter) {
  g_starter.store(starter);
}

PeerTransportStarter registered_peer_transport_starter() {
  return g_starter.load();
}

std::unique_ptr<MediaTransport> create_media_transport() {
  return create_media_transport(registered_peer_transport_starter());
}

std::unique_ptr<MediaTransport> create_media_transport(PeerTransportStarter starter) {
  if (!desktop_session_present() || starter == nullptr) return new_sim_transport();
  auto incoming = make_bounded_channel<MediaFrame>(kIncomingFrameCapacity);
  // The starter owns the queue from here; on failure it has dropped it with its runtime.
  if (auto transport = starter(std::move(incoming))) return transport;
  return new_sim_transport();
}

}  // namespace chat
