#pragma once
// One UDP socket for all of an endpoint's traffic: bound to every interface (IPv6 dual-stack when
// the machine has IPv6, else IPv4), with packet info so each datagram's local address is known and
// replies leave from the address the peer wrote to. Internal to the library.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/addr.hpp"

namespace p2p::detail {

struct Datagram {
  SocketAddr local;
  SocketAddr remote;
  size_t size = 0;
};

class UdpSocket {
 public:
  // port 0 picks a free port.
  static std::expected<UdpSocket, std::string> bind_any(uint16_t port);
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  bool dual_stack() const { return v6_; }

  // Non-blocking. Empty when nothing is waiting. A datagram of size 0 stands for one that was
  // skipped (too large), or for an error the kernel reported in its place (an ICMP answer to one
  // of ours, whose detail `take_refused` reads); the caller goes on reading.
  std::optional<Datagram> receive(std::span<uint8_t> buffer);
  // Non-blocking; for when poll reports an error on the socket. Reads the socket's error queue
  // and returns the addresses we sent to that answered "port unreachable" (ICMP or ICMPv6),
  // oldest first; other errors are dropped. Never touches the datagrams waiting to be received.
  std::vector<SocketAddr> take_refused();
  // Non-blocking. Returns false when the datagram could not be handed to the kernel.
  bool send(const SocketAddr& local, const SocketAddr& remote, std::span<const uint8_t> data);

  // The local address the kernel would send from to reach `remote` (with the bound port).
  std::optional<SocketAddr> route_source(const SocketAddr& remote) const;

  // Every usable address of this machine's interfaces (up, not link-local), with the bound port.
  std::vector<SocketAddr> local_addrs() const;

 private:
  UdpSocket(int fd, uint16_t port, bool v6) : fd_(fd), port_(port), v6_(v6) {}
  int fd_ = -1;
  uint16_t port_ = 0;
  bool v6_ = false;
};

}  // namespace p2p::detail
