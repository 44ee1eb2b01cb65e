// GnuTLS credentials and per-connection sessions for QUIC.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "net/quic/detail.hpp"

namespace linkrill::quic {

namespace {

// TLS 1.3 only; the compatibility mode's fake ChangeCipherSpec has no place
// in QUIC. Cipher suites and groups stay the stack's defaults.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// The result borrows the bytes of `d`, so `d` must outlive each use of it. The cast is there
// because the C struct has no const pointer; the bytes are meant to be read only.
gnutls_datum_t datum(const Der& d) {
  return gnutls_datum_t{const_cast<unsigned char*>(d.data()), static_cast<unsigned>(d.size())};
}

// Works for sessions whose pointer was set by make_tls_session: it leads to the crypto helper's
// reference, whose user_data holds the ConnState. Null as long as no pointer is set.
detail::ConnState* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? static_cast<detail::ConnState*>(ref->user_data) : nullptr;
}

// GnuTLS accepts a peer that sends no ALPN extension at all even when ALPN is
// mandatory. A server refuses such a ClientHello here; a client learns the
// server's choice only later and checks it when the handshake completes.
int require_alpn_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int incoming,
                      const gnutls_datum_t*) {
  // The hook also runs for messages being sent; only a received one carries the peer's offer.
  if (!incoming) return 0;
  gnutls_datum_t selected{};
  // Runs after the ClientHello is parsed, so the choice is already made. A selected name of length
  // zero counts as no choice.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size == 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// GnuTLS calls this during the handshake, and a nonzero result ends it. The configuration is
// reached through the connection, so `tls_config` must be set before the handshake starts.
int verify_peer(gnutls_session_t session) {
  auto* c = conn_of(session);
  if (!c || !c->tls_config) return GNUTLS_E_CERTIFICATE_ERROR;
  const auto& verifier = c->tls_config->options().verifier;
  if (!verifier) return 0;
  // The chain is empty when the peer sent no certificate; the verifier is still asked and decides
  // that case too.
  auto chain = detail::tls_peer_certificates(session);
  return verifier->accept(chain) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

// `creds` is a bare handle until the last line hands it to the TlsConfig, whose destructor frees
// it. A failure after the allocation must therefore free it before returning.
Result<std::shared_ptr<const TlsConfig>> TlsConfig::create(Options options) {
  gnutls_certificate_credentials_t creds = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&creds); rv < 0)
    return fail(ErrorKind::Other, std::string("TLS credentials: ") + gnutls_strerror(rv));
  // Must come before the key is loaded below, because loading is when GnuTLS compares key and
  // certificate.
  if (options.skip_key_check) gnutls_certificate_set_flags(creds, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  // One certificate passes, two are refused, and none is allowed: the credentials then stay
  // without a key pair and `private_key` is not read.
  if (options.certificate_chain.size() > 1) {
    gnutls_certificate_free_credentials(creds);
    return fail(ErrorKind::Unsupported, "only a single certificate is supported");
  }
  if (!options.certificate_chain.empty()) {
    auto cert = datum(options.certificate_chain.front());
    auto key = datum(options.private_key);
    // Both inputs are DER; the null password and the plain flag mean that the key is not
    // encrypted.
    int rv = gnutls_certificate_set_x509_key_mem2(creds, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                  GNUTLS_PKCS_PLAIN);
    if (rv < 0) {
      gnutls_certificate_free_credentials(creds);
      return fail(ErrorKind::InvalidData, gnutls_strerror(rv));
    }
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(options), creds));
}

TlsConfig::~TlsConfig() {
  gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(creds_));
}

namespace detail {

// The caller owns the returned session and must deinitialise it. The session keeps `ref` and the
// credentials by pointer, so both the reference and `config` have to outlive it. `server_name`
// matters to clients only.
Result<gnutls_session_t> make_tls_session(const TlsConfig& config, ngtcp2_crypto_conn_ref* ref,
                                          std::string_view server_name) {
  const auto& o = config.options();
  bool server = o.side == TlsConfig::Side::Server;
  gnutls_session_t s = nullptr;
  // Captures `s` by reference, so it sees the session once gnutls_init has made it and releases it
  // on each later failure.
  auto bad = [&](const char* what, int rv) -> Result<gnutls_session_t> {
    if (s) gnutls_deinit(s);
    return fail(ErrorKind::Other, std::string(what) + ": " + gnutls_strerror(rv));
  };
  // QUIC does without TLS's EndOfEarlyData message, hence the extra flag.
  if (int rv = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0)
    return bad("gnutls_init", rv);
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv < 0) return bad("TLS priority", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                  : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The helper reports failure without a GnuTLS code, so a general one supplies the text.
  if (rv != 0) return bad("QUIC TLS session", GNUTLS_E_INTERNAL_ERROR);
  // The crypto helper finds its connection through this pointer.
  gnutls_session_set_ptr(s, ref);
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config.native_credentials()); r < 0)
    return bad("TLS credentials", r);

  std::vector<gnutls_datum_t> protos;
  for (const auto& p : o.alpn)
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                                    static_cast<unsigned>(p.size())});
  // With no protocols configured the hook must stay off too: nothing would ever be selected, and
  // it would refuse every ClientHello.
  if (!protos.empty()) {
    if (int r = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                          GNUTLS_ALPN_MANDATORY);
        r < 0)
      return bad("ALPN", r);
    if (server)
      gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn_hook);
  }
  gnutls_session_set_verify_function(s, verify_peer);
  if (server) {
    gnutls_certificate_server_set_request(s, o.require_client_certificate ? GNUTLS_CERT_REQUIRE
                                                                          : GNUTLS_CERT_IGNORE);
    // No certificate authority names in the request: any client certificate goes.
    gnutls_certificate_send_x509_rdn_sequence(s, 1);
  } else if (!server_name.empty()) {
    if (int r = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); r < 0)
      return bad("server name", r);
  }
  return s;
}

std::vector<Der> tls_peer_certificates(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  std::vector<Der> out;
  // The list belongs to the session, so the bytes are copied out. It is null when the peer sent
  // nothing, which gives an empty result; otherwise the peer's own certificate comes first.
  for (unsigned i = 0; list && i < n; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

// Empty when nothing was negotiated. The name is copied, since the datum points into the session's
// memory.
std::string tls_selected_alpn(gnutls_session_t session) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(session, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace detail
}  // namespace linkrill::quic
