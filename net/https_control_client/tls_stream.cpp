/*
 * Runs GnuTLS sessions as coroutines over a non-blocking socket. Connecting and accepting both
 * prepare an Impl, attach their options and drive the handshake, and a TlsStream is handed out
 * only once that succeeds. Reading, writing and closing then follow one pattern: call the library,
 * wait for the socket when it would block, and call again. The session, credentials, socket and
 * certificate check all live in the Impl, whose address the session remembers, so it stays on the
 * heap and is never moved.
 */
#include "net/https_control_client/tls_stream.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace linkrill::https_control_client {

namespace {

// Borrows the bytes without copying, so they must outlive the library call that gets the datum.
// The const_cast is there because the C struct has no const pointer; the calls here only read
// through it.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

Error tls_error(std::string_view what, int rv) {
  return Error(ErrorKind::Io, std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

// Owns both library handles. They start null, so a set-up that fails halfway leaves the destructor
// to free just what was made.
struct TlsStream::Impl {
  asio::ip::tcp::socket socket;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  std::function<Result<void>(const CertificateChain&)> verify;
  // Carries the reason of a refused certificate out of the C callback, which can return only an
  // int, to handshake().
  std::optional<Error> verify_failure;

  explicit Impl(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  // The session goes first because it refers to the credentials. The socket is a member and closes
  // after this body, so its descriptor is still open while the session is torn down.
  ~Impl() {
    if (session) gnutls_deinit(session);
    if (creds) gnutls_certificate_free_credentials(creds);
  }

  // Waits for the direction the last call of the TLS library was blocked on.
  Task<Result<void>> wait_ready() {
    // The direction has to be asked for, not assumed from the call: a handshake both sends and
    // receives, and waiting for the wrong one could stall for good.
    const auto dir = gnutls_record_get_direction(session) == 1 ? asio::ip::tcp::socket::wait_write
                                                                 : asio::ip::tcp::socket::wait_read;
    auto [ec] = co_await socket.async_wait(dir, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_error_code(ec, "TLS socket wait"));
    co_return Result<void>{};
  }

  Result<void> setup(unsigned flags) {
    if (int rv = gnutls_certificate_allocate_credentials(&creds); rv < 0) return fail(tls_error("TLS credentials", rv));
    // No SIGPIPE when the peer has already gone: a write fails instead.
    if (int rv = gnutls_init(&session, flags | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL); rv < 0) return fail(tls_error("TLS session", rv));
    if (int rv = gnutls_set_default_priority(session); rv < 0) return fail(tls_error("TLS priorities", rv));
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds); rv < 0)
      return fail(tls_error("TLS credentials", rv));
    // The library works on the raw descriptor, so the descriptor itself must be non-blocking;
    // otherwise one slow peer would hold up the executor's thread instead of yielding
    // GNUTLS_E_AGAIN.
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return fail(Error::from_error_code(ec, "TLS socket"));
    gnutls_transport_set_int(session, socket.native_handle());
    return {};
  }

  // An empty list leaves the extension out. The flags carry the difference between the sides: the
  // client passes 0, while the server passes GNUTLS_ALPN_MANDATORY, so a client offering only
  // unknown protocols fails the handshake.
  Result<void> set_alpn(const std::vector<std::string>& names, unsigned flags) {
    if (names.empty()) return {};
    std::vector<gnutls_datum_t> list;
    for (const auto& n : names) list.push_back(datum({reinterpret_cast<const std::uint8_t*>(n.data()), n.size()}));
    if (int rv = gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()), flags); rv < 0)
      return fail(tls_error("TLS application protocols", rv));
    return {};
  }

  Task<Result<void>> handshake() {
    for (;;) {
      int rv = gnutls_handshake(session);
      if (rv == GNUTLS_E_SUCCESS) co_return Result<void>{};
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
        LR_CO_TRY(co_await wait_ready());
        continue;
      }
      // A non-fatal result, such as a warning alert, leaves the session usable, so the handshake
      // is resumed.
      if (gnutls_error_is_fatal(rv) == 0) continue;
      // Preferred over the library's own text, which would only report a general certificate
      // error.
      if (verify_failure) co_return fail(*verify_failure);
      co_return fail(tls_error("TLS handshake", rv));
    }
  }

  // Runs inside gnutls_handshake, so it must not suspend. Zero lets the handshake go on and a
  // negative code ends it. When the peer presents no certificates, verify gets an empty chain and
  // decides about that itself.
  static int verify_callback(gnutls_session_t session) {
    auto* self = static_cast<Impl*>(gnutls_session_get_ptr(session));
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    CertificateChain chain;
    for (unsigned i = 0; certs != nullptr && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    auto ok = self->verify(chain);
    if (ok) return 0;
    self->verify_failure = std::move(ok).error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

Task<Result<std::unique_ptr<TlsStream>>> TlsStream::connect(asio::ip::tcp::socket socket, TlsClientOptions options) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  LR_CO_TRY(impl->setup(GNUTLS_CLIENT));
  // Must come before the handshake, since the callback finds its Impl through this pointer.
  gnutls_session_set_ptr(impl->session, impl.get());
  if (!options.server_name.empty()) {
    if (int rv = gnutls_server_name_set(impl->session, GNUTLS_NAME_DNS, options.server_name.data(),
                                        options.server_name.size());
        rv < 0)
      co_return fail(tls_error("TLS server name", rv));
  }
  LR_CO_TRY(impl->set_alpn(options.alpn, 0));
  // The callback calls verify without testing it, and an empty std::function would throw through C
  // code, so it is installed only together with a check.
  if (options.verify) {
    impl->verify = std::move(options.verify);
    gnutls_session_set_verify_function(impl->session, &Impl::verify_callback);
  }
  LR_CO_TRY(co_await impl->handshake());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

// The options are a reference, but everything needed from them is read before the first
// suspension, which is in the handshake.
Task<Result<std::unique_ptr<TlsStream>>> TlsStream::accept(asio::ip::tcp::socket socket,
                                                           const TlsServerOptions& options) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  LR_CO_TRY(impl->setup(GNUTLS_SERVER));
  gnutls_session_set_ptr(impl->session, impl.get());
  auto cert = datum(options.certificate);
  auto key = datum(options.key);
  if (int rv = gnutls_certificate_set_x509_key_mem2(impl->creds, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                    GNUTLS_PKCS_PLAIN);
      rv < 0)
    co_return fail(tls_error("TLS server certificate", rv));
  LR_CO_TRY(impl->set_alpn(options.alpn, GNUTLS_ALPN_MANDATORY));
  LR_CO_TRY(co_await impl->handshake());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Task<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    auto rv = gnutls_record_recv(impl_->session, out.data(), out.size());
    // Zero is the peer's proper TLS goodbye and is passed on as the end of data.
    if (rv >= 0) co_return static_cast<std::size_t>(rv);
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      LR_CO_TRY(co_await impl_->wait_ready());
      continue;
    }
    // A peer that closes the TCP connection without a goodbye ends its data
    // too; framing (content-length) tells a cut message from a whole one.
    if (rv == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (gnutls_error_is_fatal(static_cast<int>(rv)) == 0) continue;
    co_return fail(tls_error("TLS read", static_cast<int>(rv)));
  }
}

// One call may take only part of the data. With records of at most 16384 bytes, 40000 bytes go out
// as 16384, 16384 and 7232. After a would-block the span is unchanged, so the retry passes the
// same data, as the library requires. On failure an earlier part may already have been sent.
Task<Result<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto rv = gnutls_record_send(impl_->session, bytes.data(), bytes.size());
    if (rv > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(rv));
      continue;
    }
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      LR_CO_TRY(co_await impl_->wait_ready());
      continue;
    }
    co_return fail(tls_error("TLS write", static_cast<int>(rv)));
  }
  co_return Result<void>{};
}

// GNUTLS_SHUT_WR sends the goodbye without waiting for the peer's, so reading can continue. It has
// to precede the TCP shutdown, after which nothing more could be sent.
Task<Result<void>> TlsStream::shutdown() {
  for (;;) {
    int rv = gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
    if (rv == GNUTLS_E_SUCCESS) break;
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      LR_CO_TRY(co_await impl_->wait_ready());
      continue;
    }
    co_return fail(tls_error("TLS goodbye", rv));
  }
  // The error is dropped: the goodbye is already out, and the peer may have closed the connection
  // by now.
  std::error_code ec;
  impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return Result<void>{};
}

// Copies the name, because the datum points into memory of the session.
std::string TlsStream::alpn() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &selected) < 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace linkrill::https_control_client
