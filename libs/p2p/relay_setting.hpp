#pragma once
// The relay setting of an endpoint: which TURN server to use and the credentials for it, and the
// form a relayed address takes in an endpoint's address record.
//
// The setting is a URL `turn:HOST:PORT` (HOST a name, an IPv4 address or a bracketed IPv6
// address). The credentials live in a file of their own, never in the setting, so that they do not
// end up in a process list, a log or a ticket:
//   username=NAME
//   password=SECRET
// The file must be readable by its owner only (mode 0600 or stricter).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/addr.hpp"
#include "p2p/turn_client.hpp"

namespace p2p {

inline constexpr const char* kRelayCredentialsFile = "relay-credentials";

struct RelaySetting {
  std::string url;  // as given, "turn:host:port"; safe to show
  SocketAddr server;
  RelayCredentials credentials;
};

struct TurnUrl {
  std::string host;
  uint16_t port = 3478;
};
// "turn:host[:port]"; other schemes (turns:, stun:) and query parts are refused.
std::expected<TurnUrl, std::string> parse_turn_url(std::string_view url);

// Reads the credentials file; refuses one that others may read, or that lacks a field.
std::expected<RelayCredentials, std::string> read_relay_credentials(
    const std::filesystem::path& file);

// The setting from its value (usually the environment): nothing when `value` is unset or empty;
// an error naming what to fix when it is set but unusable. The credentials are read from the first
// of `credential_files` that exists.
std::expected<std::optional<RelaySetting>, std::string> relay_setting(
    const char* value, const std::vector<std::filesystem::path>& credential_files);

// The "Relay" entry of an address record: the relay's URL with the relayed transport address a
// peer sends to, "turn:host:port?relayed=192.0.2.1:49152".
std::string relay_entry(const std::string& relay_url, const SocketAddr& relayed);
// The relayed transport address of such an entry; nothing for an entry of another form.
std::optional<SocketAddr> relayed_address(const RelayAddr& entry);
// Such an entry taken apart, for entries that come from elsewhere: exactly a turn: URL whose host
// is a DNS name or an IP address, "?relayed=" and a socket address; nothing for anything else.
std::optional<std::pair<TurnUrl, SocketAddr>> parse_relay_entry(const RelayAddr& entry);

}  // namespace p2p
