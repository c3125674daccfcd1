#pragma once
// TLS 1.3 for QUIC with GnuTLS: the endpoint's Ed25519 identity and a self-signed certificate
// made from it, and the per-connection session. Internal to the library.

#include <gnutls/gnutls.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/key.hpp"

namespace p2p::detail {

// An Ed25519 key and the certificate credentials shared by every session of an endpoint.
class TlsIdentity {
 public:
  // With a key, the endpoint keeps that identity; without, a fresh one.
  static std::expected<std::unique_ptr<TlsIdentity>, std::string> generate(
      const std::optional<SecretKey>& secret = std::nullopt);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const PublicKey& public_key() const { return key_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  PublicKey key_;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// What the verify callback needs to know about its connection. Lives in the connection.
struct PeerCheck {
  std::optional<PublicKey> expected;  // dialer: the key the ticket names
  std::optional<PublicKey> verified;  // set once the peer proved this key
  // Acceptor: whether a peer that proved this key may connect; unset admits anyone.
  std::function<bool(const PublicKey&)> admit;
};

// The PeerCheck of the connection whose ngtcp2_crypto_conn_ref carries this user_data.
PeerCheck* peer_check_of(void* conn_ref_user_data);

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// conn_ref must outlive the session; its user_data must point at the connection's PeerCheck
// through PeerCheckOf (see endpoint.cpp). alpns: the dialer's offers or the acceptor's list, the preferred first.
std::expected<Session, std::string> make_session(bool server, const TlsIdentity& identity,
                                                 void* conn_ref,
                                                 const std::vector<std::string>& alpns);

// The ALPN the handshake selected, or empty.
std::string selected_alpn(gnutls_session_t session);

// Extracts the Ed25519 key from a DER certificate (exposed for tests and fuzzing).
std::expected<PublicKey, std::string> key_from_certificate(const gnutls_datum_t& der);

}  // namespace p2p::detail
