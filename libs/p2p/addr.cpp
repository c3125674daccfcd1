/*
 * Converts IP socket addresses between kernel sockaddr structures, text, and a sockaddr_storage
 * with its length. It also writes the endpoint address record to its compact JSON form and reads
 * it back. Every SocketAddr built from IPv6 data passes through from_sockaddr, which folds
 * IPv4-mapped IPv6 addresses into plain IPv4, so equality and printing see one form. from_json
 * parses with a callback that tracks keys per open object to refuse duplicates. It then checks the
 * record's shape and hands each address entry to parse_entry, which accepts exactly the three tags
 * that to_json writes.
 */
#include "p2p/addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace p2p {

std::expected<SocketAddr, std::string> SocketAddr::from_sockaddr(const sockaddr* sa,
                                                                 socklen_t len) {
  SocketAddr out;
  // The length check keeps memcpy from reading more bytes than the caller's buffer holds.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
    out.len_ = sizeof(sockaddr_in);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = in6.sin6_port;
      std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
      std::memcpy(&out.storage_, &in, sizeof(in));
      out.len_ = sizeof(in);
      return out;
    }
    // sin6_flowinfo and sin6_scope_id are copied along with the address and port.
    std::memcpy(&out.storage_, &in6, sizeof(in6));
    out.len_ = sizeof(in6);
    return out;
  }
  return std::unexpected("not an IP socket address");
}

std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  auto bad = [&] { return std::unexpected("invalid socket address: " + std::string(text)); };
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  // In the bracketed form the port must follow "]:" directly. "[::1]" without a port, or
  // "[::1]x80", is refused.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host from port. An IPv6 address without brackets leaves colons in the
    // host, and inet_pton for AF_INET then rejects it.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  // At most five digits, so the parsed value cannot overflow unsigned; 65536 to 99999 are caught
  // by the range check below.
  if (port_text.empty() || port_text.size() > 5) return bad();
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, so "80x" fails even though from_chars read "80".
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad();

  SocketAddr out;
  if (v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return bad();
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return bad();
  std::memcpy(&out.storage_, &in, sizeof(in));
  out.len_ = sizeof(in);
  return out;
}

SocketAddr SocketAddr::loopback_v4(uint16_t port) {
  // The text is well formed for any uint16_t port, so the result always holds a value.
  return *parse("127.0.0.1:" + std::to_string(port));
}
SocketAddr SocketAddr::loopback_v6(uint16_t port) {
  return *parse("[::1]:" + std::to_string(port));
}

uint16_t SocketAddr::port() const {
  // A default-constructed address has family 0 and reports port 0.
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddr::set_port(uint16_t port) {
  // On an address of neither family this changes nothing.
  if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf,
              sizeof(buf));
    // IPv6 gets brackets so the output has the form parse reads.
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (is_v6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
              sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "?";
}

bool SocketAddr::operator==(const SocketAddr& other) const {
  // Family and port are compared first. Then the address bytes are compared, and for IPv6 also the
  // scope id; flowinfo is not compared. Two empty addresses are equal through the length check at
  // the end.
  if (storage_.ss_family != other.storage_.ss_family || port() != other.port()) return false;
  if (is_v4())
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&other.storage_)->sin_addr, 4) == 0;
  if (is_v6()) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 &&
           a->sin6_scope_id == b->sin6_scope_id;
  }
  return len_ == other.len_;
}

namespace {

using nlohmann::json;

std::string to_hex(const std::vector<uint8_t>& data) {
  // Two lowercase digits per byte, high nibble first.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Each pair is read in base 16, and from_chars accepts uppercase too. An empty string gives empty
// data.
std::expected<std::vector<uint8_t>, std::string> from_hex(const std::string& text) {
  if (text.size() % 2) return std::unexpected("custom address data must be hex");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // The end check catches a pair whose second character is not a hex digit, such as "ag".
    if (ec != std::errc() || end != text.data() + i + 2)
      return std::unexpected("custom address data must be hex");
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::expected<TransportAddr, std::string> parse_entry(const json& entry) {
  if (!entry.is_object() || entry.size() != 1)
    return std::unexpected("address entry must be an object with one tag");
  auto first = entry.begin();
  const std::string tag = first.key();
  const json& value = first.value();
  if (tag == "Ip") {
    if (!value.is_string()) return std::unexpected("\"Ip\" must be a socket address string");
    auto addr = SocketAddr::parse(value.get<std::string>());
    if (!addr) return std::unexpected(addr.error());
    return IpAddr{*addr};
  }
  if (tag == "Relay") {
    // Only emptiness is checked; the URL text itself is not parsed here.
    if (!value.is_string() || value.get<std::string>().empty())
      return std::unexpected("\"Relay\" must be a URL string");
    return RelayAddr{value.get<std::string>()};
  }
  if (tag == "Custom") {
    // The Custom value must have exactly the keys id and data. is_number_unsigned refuses negative
    // and fractional ids.
    if (!value.is_object() || value.size() != 2 || !value.contains("id") ||
        !value.contains("data") || !value["id"].is_number_unsigned() || !value["data"].is_string())
      return std::unexpected("\"Custom\" must be {\"id\":number,\"data\":hex}");
    auto data = from_hex(value["data"].get<std::string>());
    if (!data) return std::unexpected(data.error());
    return CustomAddr{value["id"].get<uint64_t>(), std::move(*data)};
  }
  return std::unexpected("unknown address tag: " + tag);
}

}  // namespace

std::string EndpointAddr::to_json() const {
  json addrs = json::array();
  // Entries are written in vector order, with the same tags and value forms that parse_entry
  // reads.
  for (const auto& a : this->addrs) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, RelayAddr>) addrs.push_back({{"Relay", v.url}});
          if constexpr (std::is_same_v<T, IpAddr>) addrs.push_back({{"Ip", v.addr.to_string()}});
          if constexpr (std::is_same_v<T, CustomAddr>)
            addrs.push_back({{"Custom", {{"id", v.id}, {"data", to_hex(v.data)}}}});
        },
        a);
  }
  json out = json::object();
  out["id"] = id.to_string();
  out["addrs"] = std::move(addrs);
  return out.dump();
}

std::expected<EndpointAddr, std::string> EndpointAddr::from_json(std::string_view text) {
  // Duplicate keys would let two readers see two different records; refuse them while parsing.
  bool duplicate = false;
  std::vector<std::vector<std::string>> seen;
  // The callback keeps a stack of key lists, one per open object. A key is compared only with
  // earlier keys of its own object, so the same key may appear in sibling or nested objects.
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event == json::parse_event_t::key && !seen.empty()) {
      auto key = parsed.get<std::string>();
      for (const auto& k : seen.back())
        if (k == key) duplicate = true;
      seen.back().push_back(key);
    }
    // Returning true keeps every value; the callback only records duplicates.
    return true;
  };
  // With allow_exceptions false, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("ticket is not JSON");
  // Duplicates are checked before any field is read. So {"id":..,"id":..} is refused even though
  // the parsed object would hold only one id.
  if (duplicate) return std::unexpected("ticket has a duplicate key");
  // Exactly two members are allowed, so any extra key fails here.
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("id") || !doc.contains("addrs"))
    return std::unexpected("ticket must be an object with \"id\" and \"addrs\"");
  if (!doc["id"].is_string()) return std::unexpected("ticket \"id\" must be a string");
  auto key = PublicKey::parse(doc["id"].get<std::string>());
  if (!key) return std::unexpected(key.error());
  if (!doc["addrs"].is_array()) return std::unexpected("ticket \"addrs\" must be a list");
  EndpointAddr out;
  out.id = *key;
  // An empty addrs array is accepted, but one bad entry rejects the whole record.
  for (const auto& entry : doc["addrs"]) {
    auto parsed = parse_entry(entry);
    if (!parsed) return std::unexpected(parsed.error());
    out.addrs.push_back(std::move(*parsed));
  }
  return out;
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  // Relay and custom entries are skipped, and the order follows addrs.
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<IpAddr>(&a)) out.push_back(ip->addr);
  return out;
}

}  // namespace p2p
