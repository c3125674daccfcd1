#pragma once
// Socket addresses and the endpoint address record with its compact JSON form (the ticket):
//   {"id":"<64 hex digits>","addrs":[{"Ip":"192.0.2.1:4433"},{"Ip":"[2001:db8::1]:4433"},
//                                    {"Relay":"https://relay.example/"},{"Custom":{"id":7,"data":"0a0b"}}]}

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/key.hpp"

namespace p2p {

// An IPv4 or IPv6 socket address. IPv4-mapped IPv6 addresses are kept as IPv4.
class SocketAddr {
 public:
  SocketAddr() = default;
  // Copies a sockaddr_in or sockaddr_in6; other families give an error.
  static std::expected<SocketAddr, std::string> from_sockaddr(const sockaddr* sa, socklen_t len);
  // "192.0.2.1:4433" or "[2001:db8::1]:4433" (no scope ids, no host names).
  static std::expected<SocketAddr, std::string> parse(std::string_view text);
  static SocketAddr loopback_v4(uint16_t port);
  static SocketAddr loopback_v6(uint16_t port);

  bool is_v4() const { return storage_.ss_family == AF_INET; }
  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  uint16_t port() const;
  void set_port(uint16_t port);
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* sockaddr_ptr() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t length() const { return len_; }
  std::string to_string() const;

  bool operator==(const SocketAddr& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

struct RelayAddr {
  std::string url;
  bool operator==(const RelayAddr&) const = default;
};
struct IpAddr {
  SocketAddr addr;
  bool operator==(const IpAddr&) const = default;
};
// A transport of some other kind, named by a number, with opaque data.
struct CustomAddr {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  bool operator==(const CustomAddr&) const = default;
};
using TransportAddr = std::variant<RelayAddr, IpAddr, CustomAddr>;

// Who an endpoint is and where it can be reached.
struct EndpointAddr {
  PublicKey id;
  std::vector<TransportAddr> addrs;

  // The compact JSON form.
  std::string to_json() const;
  // Refuses anything that is not exactly such a record: other keys, wrong value kinds, a bad key,
  // a bad socket address, or an unknown address tag.
  static std::expected<EndpointAddr, std::string> from_json(std::string_view text);

  std::vector<SocketAddr> ip_addrs() const;
  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace p2p
