/*
 * Turns a relay setting value into a resolved TURN server address plus credentials, and builds and
 * takes apart the "Relay" entry string that pairs a relay URL with a relayed address.
 * relay_setting is the entry point. It parses the URL with parse_turn_url, resolves the host, then
 * reads credentials with read_relay_credentials from the first listed file that exists.
 * relay_entry writes "URL?relayed=ADDR". relayed_address reads only the address back, while
 * parse_relay_entry also re-parses and checks the URL part for entries from elsewhere.
 */
#include "p2p/relay_setting.hpp"

#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace p2p {

std::expected<TurnUrl, std::string> parse_turn_url(std::string_view url) {
  // Every refusal names the whole URL and the reason, and ends with the expected form so the
  // message alone says what to fix.
  auto bad = [&](std::string why) {
    return std::unexpected("relay URL \"" + std::string(url) + "\": " + why +
                           " (expected turn:HOST:PORT)");
  };
  constexpr std::string_view kScheme = "turn:";
  if (!url.starts_with(kScheme)) return bad("not a turn: URL");
  std::string_view rest = url.substr(kScheme.size());
  // Any query, fragment, path or userinfo character after the scheme is refused, so
  // "turn:host:3478?relayed=..." fails here and parse_relay_entry must cut the entry before
  // calling this.
  if (rest.find_first_of("?#/@") != std::string_view::npos) return bad("unexpected characters");
  TurnUrl out;
  std::string_view port_text;
  // A bracketed host keeps everything up to ']' as the host, so IPv6 colons are not taken as the
  // port separator: "turn:[2001:db8::1]:5349" gives host "2001:db8::1" and port 5349.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad("bad port");
      port_text = rest.substr(1);
    }
  } else {
    // Unbracketed, the first colon splits host and port: "turn:a:b:c" gives host "a" and port text
    // "b:c", which from_chars then refuses.
    auto colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) return bad("no host");
  // A trailing colon with nothing after it still goes through the parse, so "turn:host:" fails as
  // a bad port instead of keeping the default 3478.
  if (!port_text.empty() || rest.ends_with(":")) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be digits in 1..65535; "0", "70000" and "34x" are all refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535)
      return bad("bad port");
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

std::expected<RelayCredentials, std::string> read_relay_credentials(
    const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0)
    return std::unexpected("cannot read relay credentials " + file.string());
  // Any group or other permission bit (read, write or execute) refuses the file; mode 0600 or 0400
  // passes, 0640 does not.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return std::unexpected("relay credentials " + file.string() +
                           " may be read by others; make it private with: chmod 600 " +
                           file.string());
  std::ifstream in(file);
  if (!in) return std::unexpected("cannot read relay credentials " + file.string());
  RelayCredentials out;
  bool user = false, pass = false;
  std::string line;
  while (std::getline(in, line)) {
    // Strips a CR so files saved with CRLF endings still give clean values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Both prefixes are 9 characters, hence substr(9); a repeated line overwrites the earlier
    // value, and unknown lines are skipped.
    if (line.starts_with("username=")) {
      out.username = line.substr(9);
      user = true;
    } else if (line.starts_with("password=")) {
      out.password = line.substr(9);
      pass = true;
    }
  }
  // The password may be empty but its line must be present; the username must be non-empty.
  if (!user || !pass || out.username.empty())
    return std::unexpected("relay credentials " + file.string() +
                           " need a username= line and a password= line");
  return out;
}

std::expected<std::optional<RelaySetting>, std::string> relay_setting(
    const char* value, const std::vector<std::filesystem::path>& credential_files) {
  // Unset or empty means no relay, which is a success with an empty optional, not an error.
  if (!value || !*value) return std::optional<RelaySetting>{};
  auto url = parse_turn_url(value);
  if (!url) return std::unexpected(url.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  auto port = std::to_string(url->port);
  // Only the first address returned is used; with AF_UNSPEC it may be IPv4 or IPv6, in the
  // resolver's order.
  if (::getaddrinfo(url->host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return std::unexpected("relay host \"" + url->host + "\" cannot be resolved");
  auto server = SocketAddr::from_sockaddr(found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (!server) return std::unexpected(server.error());
  for (const auto& file : credential_files) {
    std::error_code ec;
    // A file whose existence cannot be checked counts as absent; the first one that exists
    // decides, and a bad one there is an error rather than a fall-through to later files.
    if (!std::filesystem::exists(file, ec)) continue;
    auto credentials = read_relay_credentials(file);
    if (!credentials) return std::unexpected(credentials.error());
    return std::optional<RelaySetting>{RelaySetting{value, *server, std::move(*credentials)}};
  }
  std::string where;
  // Joins every searched path with " or " so the message points at each place credentials could
  // go.
  for (const auto& file : credential_files) where += (where.empty() ? "" : " or ") + file.string();
  return std::unexpected("the relay needs credentials in " + where);
}

std::string relay_entry(const std::string& relay_url, const SocketAddr& relayed) {
  return relay_url + "?relayed=" + relayed.to_string();
}

std::optional<SocketAddr> relayed_address(const RelayAddr& entry) {
  constexpr std::string_view kKey = "?relayed=";
  // Takes everything after the first "?relayed=" as the address and does not check the URL part.
  auto at = entry.url.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  auto addr = SocketAddr::parse(std::string_view(entry.url).substr(at + kKey.size()));
  if (!addr) return std::nullopt;
  return *addr;
}

std::optional<std::pair<TurnUrl, SocketAddr>> parse_relay_entry(const RelayAddr& entry) {
  constexpr std::string_view kKey = "?relayed=";
  const std::string_view url = entry.url;
  const auto at = url.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto turn = parse_turn_url(url.substr(0, at));
  auto relayed = SocketAddr::parse(url.substr(at + kKey.size()));
  if (!turn || !relayed) return std::nullopt;
  // Only letters, digits, '.', '-' and ':' (the last for a bracketed IPv6 host) may appear in the
  // host.
  const bool name_chars = std::all_of(turn->host.begin(), turn->host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == ':';
  });
  // Besides the 253-character cap, a leading dot or an empty label such as "a..b" refuses the
  // entry.
  if (!name_chars || turn->host.size() > 253 || turn->host.starts_with('.') ||
      turn->host.find("..") != std::string::npos)
    return std::nullopt;
  return std::pair{*turn, *relayed};
}

}  // namespace p2p
