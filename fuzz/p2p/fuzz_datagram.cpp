// Random datagrams into a live endpoint: header decoding, the accept path for Initial packets and
// the clean-up of connections that never get going.
#include <cstddef>
#include <cstdint>

#include "p2p/endpoint.hpp"

namespace {

p2p::Endpoint& endpoint() {
  static auto ep = [] {
    p2p::EndpointConfig config;
    config.router.accept("vesk-chat-media/0", [](p2p::Connection&) {
      return std::make_unique<p2p::ConnectionHandler>();
    });
    return std::move(*p2p::Endpoint::bind(std::move(config)));
  }();
  return *ep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& ep = endpoint();
  // The first byte picks the address family of the path, the rest is the datagram.
  if (size == 0) return 0;
  bool v6 = data[0] & 1;
  auto local =
      v6 ? p2p::SocketAddr::loopback_v6(ep.port()) : p2p::SocketAddr::loopback_v4(ep.port());
  auto remote = v6 ? p2p::SocketAddr::loopback_v6(40000) : p2p::SocketAddr::loopback_v4(40000);
  ep.inject_datagram(local, remote, {data + 1, size - 1});
  return 0;
}
