/*
 * Builds Ed25519 identities and the TLS 1.3 sessions a QUIC connection uses, with trust resting on
 * pinned public keys instead of certificate authorities. SecretKey holds a key as seed plus public
 * half and checks on load that the two match. TlsIdentity::generate wraps such a key, or a fresh
 * one, in a self-signed certificate held by GnuTLS credentials. make_session configures a session
 * with those credentials, the connection pointer and the ALPN list. It installs verify_peer, which
 * takes the peer's key from its certificate with key_from_certificate and checks it against the
 * connection's PeerCheck.
 */
#include "p2p/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <span>
#include <utility>

namespace p2p::detail {

namespace {

// Limits sessions to TLS 1.3, the listed AEAD ciphers and the X25519, P-256 and P-384 groups, and
// turns off the middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_"
    "MODE";

std::string gnutls_text(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

// Frees a GnuTLS handle on scope exit when it was set, so each early return below releases
// whatever was already initialized.
template <class T, void (*Free)(T)>
struct Holder {
  T value = nullptr;
  ~Holder() {
    if (value) Free(value);
  }
};

int verify_peer(gnutls_session_t session) {
  // The session pointer is the conn_ref given to make_session; its user_data leads to the
  // PeerCheck for this connection.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  PeerCheck* check = peer_check_of(ref->user_data);
  unsigned count = 0;
  // Only the leaf certificate, the first in the list, is looked at.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  auto key = key_from_certificate(certs[0]);
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  // No CA: the pin is the trust. TLS 1.3's CertificateVerify proves the peer holds the key.
  if (check->expected && *check->expected != *key) return GNUTLS_E_CERTIFICATE_ERROR;
  // After the pin, an optional admit callback may still refuse the key; with neither set, any
  // well-formed Ed25519 certificate is accepted.
  if (check->admit && !check->admit(*key)) return GNUTLS_E_CERTIFICATE_ERROR;
  // Stores the accepted key for the connection to read after the handshake; returning 0 lets the
  // handshake go on, while any error aborts it.
  check->verified = *key;
  return 0;
}

}  // namespace

std::expected<PublicKey, std::string> key_from_certificate(const gnutls_datum_t& der) {
  Holder<gnutls_pubkey_t, gnutls_pubkey_deinit> pk;
  if (gnutls_pubkey_init(&pk.value) < 0) return std::unexpected("pubkey init failed");
  if (int rv = gnutls_pubkey_import_x509_raw(pk.value, &der, GNUTLS_X509_FMT_DER, 0); rv < 0)
    return std::unexpected(gnutls_text("peer certificate", rv));
  // Only Ed25519 keys pass; an RSA or ECDSA certificate is refused here.
  if (gnutls_pubkey_get_pk_algorithm(pk.value, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return std::unexpected("peer key is not Ed25519");
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{};
  // For Ed25519 the x value is the raw public key; the buffer is allocated by GnuTLS and freed
  // once PublicKey::from_bytes has read it.
  if (int rv = gnutls_pubkey_export_ecc_raw2(pk.value, &curve, &x, nullptr, 0); rv < 0)
    return std::unexpected(gnutls_text("peer key", rv));
  auto key = PublicKey::from_bytes({x.data, x.size});
  gnutls_free(x.data);
  return key;
}

namespace {

gnutls_datum_t datum_of(std::span<const uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// The 32-byte seed and public key of a GnuTLS Ed25519 key.
std::expected<std::pair<std::array<uint8_t, SecretKey::kSize>, PublicKey>, std::string>
export_ed25519(gnutls_x509_privkey_t xkey) {
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, k{};
  // k holds the private seed. It is copied out only when it is exactly the seed size, then zeroed
  // and freed on every path before any error is returned.
  if (int rv = gnutls_x509_privkey_export_ecc_raw(xkey, &curve, &x, nullptr, &k); rv < 0)
    return std::unexpected(gnutls_text("export key", rv));
  auto pub = PublicKey::from_bytes({x.data, x.size});
  std::array<uint8_t, SecretKey::kSize> seed{};
  const bool seed_ok = k.size == seed.size();
  if (seed_ok) std::copy(k.data, k.data + k.size, seed.begin());
  gnutls_memset(k.data, 0, k.size);
  gnutls_free(k.data);
  gnutls_free(x.data);
  if (!pub) return std::unexpected(pub.error());
  // The checks come after the buffers are freed, so no return path leaks them.
  if (!seed_ok || curve != GNUTLS_ECC_CURVE_ED25519) return std::unexpected("not an Ed25519 key");
  return std::pair{seed, *pub};
}

}  // namespace

}  // namespace p2p::detail

namespace p2p {

std::expected<SecretKey, std::string> SecretKey::generate() {
  detail::Holder<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> xkey;
  int rv = gnutls_x509_privkey_init(&xkey.value);
  // rv threads through the steps so the first failure skips the rest and is reported once.
  if (rv >= 0) rv = gnutls_x509_privkey_generate(xkey.value, GNUTLS_PK_EDDSA_ED25519, 0, 0);
  if (rv < 0) return std::unexpected(detail::gnutls_text("generate key", rv));
  auto parts = detail::export_ed25519(xkey.value);
  if (!parts) return std::unexpected(parts.error());
  // The bytes are the seed followed by the public key, each kSize long; passing them through
  // from_bytes runs the same seed-to-public match as a loaded key.
  std::array<uint8_t, 2 * kSize> bytes{};
  std::copy(parts->first.begin(), parts->first.end(), bytes.begin());
  std::copy(parts->second.bytes().begin(), parts->second.bytes().end(), bytes.begin() + kSize);
  return from_bytes(bytes);
}

std::expected<SecretKey, std::string> SecretKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 2 * kSize) return std::unexpected("a secret key is 64 bytes");
  detail::Holder<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> xkey;
  // The first half is the seed and the second the public key; both datums point into `bytes`.
  gnutls_datum_t seed = detail::datum_of(bytes.first(kSize));
  gnutls_datum_t pub = detail::datum_of(bytes.subspan(kSize));
  int rv = gnutls_x509_privkey_init(&xkey.value);
  if (rv >= 0)
    rv = gnutls_x509_privkey_import_ecc_raw(xkey.value, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr,
                                            &seed);
  // Checks the imported parameters before the public key is derived again below.
  if (rv >= 0) rv = gnutls_x509_privkey_verify_params(xkey.value);
  if (rv < 0) return std::unexpected(detail::gnutls_text("secret key", rv));
  // The public half is derived again from the seed: a stored pair that does not match is refused.
  detail::Holder<gnutls_privkey_t, gnutls_privkey_deinit> priv;
  detail::Holder<gnutls_pubkey_t, gnutls_pubkey_deinit> derived;
  rv = gnutls_privkey_init(&priv.value);
  if (rv >= 0) rv = gnutls_privkey_import_x509(priv.value, xkey.value, 0);
  if (rv >= 0) rv = gnutls_pubkey_init(&derived.value);
  if (rv >= 0) rv = gnutls_pubkey_import_privkey(derived.value, priv.value, 0, 0);
  if (rv < 0) return std::unexpected(detail::gnutls_text("secret key", rv));
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{};
  if (rv = gnutls_pubkey_export_ecc_raw2(derived.value, &curve, &x, nullptr, 0); rv < 0)
    return std::unexpected(detail::gnutls_text("secret key", rv));
  auto key = PublicKey::from_bytes({x.data, x.size});
  gnutls_free(x.data);
  // A stored public half that differs from the one derived from the seed is refused.
  if (!key || !std::equal(key->bytes().begin(), key->bytes().end(), bytes.begin() + kSize))
    return std::unexpected("secret key: the public key does not belong to the seed");
  SecretKey out;
  // Only the seed is taken from `bytes`; the public key kept is the derived one, which the check
  // above made equal to the stored one.
  std::copy(bytes.begin(), bytes.begin() + kSize, out.seed_.begin());
  out.public_ = *key;
  return out;
}

std::array<uint8_t, 2 * SecretKey::kSize> SecretKey::to_bytes() const {
  // Uses the same seed-then-public layout that from_bytes reads, so from_bytes(to_bytes()) gives
  // back the same key.
  std::array<uint8_t, 2 * kSize> out{};
  std::copy(seed_.begin(), seed_.end(), out.begin());
  std::copy(public_.bytes().begin(), public_.bytes().end(), out.begin() + kSize);
  return out;
}

}  // namespace p2p

namespace p2p::detail {

std::expected<std::unique_ptr<TlsIdentity>, std::string> TlsIdentity::generate(
    const std::optional<SecretKey>& secret) {
  Holder<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> xkey;
  Holder<gnutls_privkey_t, gnutls_privkey_deinit> priv;
  Holder<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  Holder<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  int rv = gnutls_x509_privkey_init(&xkey.value);
  // Without a secret a fresh key is generated; with one, its seed and public half are imported.
  if (rv >= 0 && !secret)
    rv = gnutls_x509_privkey_generate(xkey.value, GNUTLS_PK_EDDSA_ED25519, 0, 0);
  if (rv >= 0 && secret) {
    gnutls_datum_t seed = datum_of(secret->seed());
    gnutls_datum_t x = datum_of(secret->public_key().bytes());
    rv = gnutls_x509_privkey_import_ecc_raw(xkey.value, GNUTLS_ECC_CURVE_ED25519, &x, nullptr,
                                            &seed);
  }
  if (rv >= 0) rv = gnutls_privkey_init(&priv.value);
  if (rv >= 0) rv = gnutls_privkey_import_x509(priv.value, xkey.value, 0);
  if (rv >= 0) rv = gnutls_pubkey_init(&pub.value);
  if (rv >= 0) rv = gnutls_pubkey_import_privkey(pub.value, priv.value, 0, 0);
  if (rv < 0) return std::unexpected(gnutls_text("generate key", rv));

  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{};
  // The public key is read back from the private key, so key_ matches the key the certificate
  // carries.
  if (rv = gnutls_pubkey_export_ecc_raw2(pub.value, &curve, &x, nullptr, 0); rv < 0)
    return std::unexpected(gnutls_text("export key", rv));
  auto key = PublicKey::from_bytes({x.data, x.size});
  gnutls_free(x.data);
  if (!key) return std::unexpected(key.error());

  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  // Clearing the top bit keeps the 16-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  // The common name is the key's text form; verify_peer compares keys only and never reads it.
  std::string cn = key->to_string();
  time_t now = time(nullptr);
  rv = gnutls_x509_crt_init(&crt.value);
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt.value, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.value, serial, sizeof(serial));
  // Valid from one day before now until ten 365-day years after.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.value, now - 86400);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.value, now + 10L * 365 * 86400);
  if (rv >= 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                       static_cast<unsigned>(cn.size()));
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.value, xkey.value);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt.value, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Self-signed: the certificate is its own issuer and is signed with its own key, and
  // GNUTLS_DIG_UNKNOWN leaves the digest choice to GnuTLS.
  if (rv >= 0)
    rv = gnutls_x509_crt_privkey_sign(crt.value, crt.value, priv.value, GNUTLS_DIG_UNKNOWN, 0);
  if (rv < 0) return std::unexpected(gnutls_text("make certificate", rv));

  // If a credential step below fails, the unique_ptr drops id, and its destructor frees cred_ if
  // it was allocated.
  std::unique_ptr<TlsIdentity> id(new TlsIdentity);
  id->key_ = *key;
  if (rv = gnutls_certificate_allocate_credentials(&id->cred_); rv < 0)
    return std::unexpected(gnutls_text("credentials", rv));
  // The credentials hold one certificate with its private key; the Holders release this function's
  // own handles on return.
  if (rv = gnutls_certificate_set_x509_key(id->cred_, &crt.value, 1, xkey.value); rv < 0)
    return std::unexpected(gnutls_text("credentials", rv));
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::expected<Session, std::string> make_session(bool server, const TlsIdentity& identity,
                                                 void* conn_ref,
                                                 const std::vector<std::string>& alpns) {
  gnutls_session_t raw = nullptr;
  // No tickets: a resumed session carries no certificate, so the key check would be skipped.
  unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (int rv = gnutls_init(&raw, flags); rv < 0)
    return std::unexpected(gnutls_text("tls session", rv));
  // raw is wrapped right after gnutls_init, before any step that can return early.
  Session session(raw);
  // Hooks the session to ngtcp2 so handshake data and keys pass through QUIC instead of TLS
  // records.
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                  : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (rv != 0) return std::unexpected("tls session: QUIC setup failed");
  const char* err = nullptr;
  if (rv = gnutls_priority_set_direct(raw, kPriority, &err); rv < 0)
    return std::unexpected(gnutls_text("tls priority", rv));
  // verify_peer reads this pointer back as an ngtcp2_crypto_conn_ref, so conn_ref must point to
  // one whose user_data leads to a PeerCheck.
  gnutls_session_set_ptr(raw, conn_ref);
  if (rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rv < 0)
    return std::unexpected(gnutls_text("tls credentials", rv));
  // Replaces checking a chain against a CA with the key pin check in verify_peer.
  gnutls_session_set_verify_function(raw, verify_peer);
  // The datums point at the strings in alpns without copying them.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  // ALPN is mandatory, so a handshake with no shared protocol fails; on the server its own list
  // order decides.
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (rv = gnutls_alpn_set_protocols(raw, protos.data(), static_cast<unsigned>(protos.size()),
                                     alpn_flags);
      rv < 0)
    return std::unexpected(gnutls_text("tls alpn", rv));
  if (server) {
    // The server demands a client certificate so that verify_peer runs on both ends, and it sends
    // no CA names in its request.
    gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    gnutls_certificate_send_x509_rdn_sequence(raw, 1);
  }
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // Returns an empty string when no protocol was negotiated.
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace p2p::detail
