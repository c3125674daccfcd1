#include "p2p/udp_socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace p2p::detail {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The v6 form of an address for a dual-stack socket (IPv4 becomes v4-mapped).
sockaddr_in6 to_v6(const SocketAddr& addr) {
  if (addr.is_v6()) {
    sockaddr_in6 out;
    std::memcpy(&out, addr.sockaddr_ptr(), sizeof(out));
    return out;
  }
  sockaddr_in in;
  std::memcpy(&in, addr.sockaddr_ptr(), sizeof(in));
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = in.sin_port;
  out.sin6_addr.s6_addr[10] = 0xff;
  out.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(out.sin6_addr.s6_addr + 12, &in.sin_addr, 4);
  return out;
}

// Video arrives in bursts of many datagrams; the default buffer (about 200 KiB) overflows and
// turns bursts into loss. The kernel caps this at net.core.{r,w}mem_max.
void enlarge_buffers(int fd) {
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// An unconnected UDP socket hears nothing of ICMP errors unless asked; with these, an address that
// answers "port unreachable" is known at once instead of by a timeout. Best effort: without them
// only that knowledge is lost.
void receive_errors(int fd, bool v6) {
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));  // IPv4, also on a dual-stack socket
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
}

}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::bind_any(uint16_t port) {
  int on = 1;
  int off = 0;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0 &&
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0) {
      socklen_t len = sizeof(any);
      getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
      enlarge_buffers(fd);
      receive_errors(fd, true);
      return UdpSocket(fd, ntohs(any.sin6_port), true);
    }
    close(fd);
  }
  // No IPv6 on this machine: IPv4 only.
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("udp socket"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    auto err = errno_text("udp bind");
    close(fd);
    return std::unexpected(err);
  }
  socklen_t len = sizeof(any);
  getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
  enlarge_buffers(fd);
  receive_errors(fd, false);
  return UdpSocket(fd, ntohs(any.sin_port), false);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), port_(other.port_), v6_(other.v6_) {
  other.fd_ = -1;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

std::optional<Datagram> UdpSocket::receive(std::span<uint8_t> buffer) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    // An ICMP answer reported in place of a datagram (the report is cleared by this read); the
    // datagrams behind it are still waiting.
    return Datagram{};
  }
  if (msg.msg_flags & MSG_TRUNC)
    return Datagram{};  // oversized: size 0 tells the caller to skip it
  auto remote = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
  if (!remote) return Datagram{};
  Datagram d;
  d.remote = *remote;
  d.size = static_cast<size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_port = htons(port_);
      local.sin6_addr = info.ipi6_addr;
      if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), sizeof(local)))
        d.local = *a;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(port_);
      local.sin_addr = info.ipi_addr;
      if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), sizeof(local)))
        d.local = *a;
    }
  }
  if (d.local.length() == 0) return Datagram{};
  return d;
}

std::vector<SocketAddr> UdpSocket::take_refused() {
  std::vector<SocketAddr> out;
  // Bounded, like a wake's datagrams; what is left keeps the socket reporting an error.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage to{};
    uint8_t payload[64];  // the datagram that was refused; only its destination matters
    iovec iov{payload, sizeof(payload)};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &to;  // the address the refused datagram was sent to
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) break;  // the queue is empty
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      bool error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                   (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!error || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      bool icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (!icmp || ee.ee_errno != ECONNREFUSED) continue;
      if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&to), msg.msg_namelen))
        out.push_back(*a);
    }
  }
  return out;
}

bool UdpSocket::send(const SocketAddr& local, const SocketAddr& remote,
                     std::span<const uint8_t> data) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  sockaddr_in6 remote6;
  if (v6_) {
    remote6 = to_v6(remote);
    msg.msg_name = &remote6;
    msg.msg_namelen = sizeof(remote6);
  } else {
    if (!remote.is_v4()) return false;
    msg.msg_name = const_cast<sockaddr*>(remote.sockaddr_ptr());
    msg.msg_namelen = remote.length();
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // Leave from the address the peer wrote to, so that its path check passes.
  if (local.is_v4()) {
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.sockaddr_ptr())->sin_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  } else if (local.is_v6()) {
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local.sockaddr_ptr())->sin6_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  } else {
    msg.msg_control = nullptr;
  }
  bool again = true;
  for (;;) {
    ssize_t n = sendmsg(fd_, &msg, MSG_DONTWAIT);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    // The failure may be an ICMP answer to an earlier datagram, to any address, reported here
    // (and cleared by the report) without this one being sent: once more.
    if (again && errno != EAGAIN && errno != EWOULDBLOCK) {
      again = false;
      continue;
    }
    return false;  // EAGAIN and the rest: QUIC treats it as loss and retransmits
  }
}

std::optional<SocketAddr> UdpSocket::route_source(const SocketAddr& remote) const {
  // A connected scratch socket asks the routing table without sending anything.
  int fd = socket(remote.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<SocketAddr> out;
  if (connect(fd, remote.sockaddr_ptr(), remote.length()) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), len)) {
        a->set_port(port_);
        out = *a;
      }
    }
  }
  close(fd);
  return out;
}

std::vector<SocketAddr> UdpSocket::local_addrs() const {
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int family = i->ifa_addr->sa_family;
    if (family == AF_INET6) {
      if (!v6_) continue;
      auto* in6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // Link-local addresses need a scope id that means nothing on the other machine.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (auto a = SocketAddr::from_sockaddr(i->ifa_addr, sizeof(sockaddr_in6))) {
        a->set_port(port_);
        out.push_back(*a);
      }
    } else if (family == AF_INET) {
      if (auto a = SocketAddr::from_sockaddr(i->ifa_addr, sizeof(sockaddr_in))) {
        a->set_port(port_);
        out.push_back(*a);
      }
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace p2p::detail
