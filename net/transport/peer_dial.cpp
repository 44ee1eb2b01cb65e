/*
 * Dials a peer and hands its connection to the caller only once the certificate has been checked.
 * dial_confirmed yields a connection or an error, and dial_peer turns that into an outcome. Unless
 * the outcome is Proven, `connection` stays null.
 */
#include "net/transport/peer_dial.hpp"

#include "net/common/timeout.hpp"
#include "net/transport/tls_config.hpp"

namespace linkrill::transport {

namespace {

// (A plain coroutine: g++ 12 destroys temporaries made inside a co_await
// expression twice.)
Task<Result<std::shared_ptr<quic::Connection>>> dial_confirmed(std::shared_ptr<quic::Endpoint> endpoint,
                                                               std::optional<quic::ClientConfig> config,
                                                               quic::SocketAddr to) {
  std::shared_ptr<quic::Connection> connection;
  auto connecting = config ? endpoint->connect_with(std::move(*config), to, std::string(kServerName))
                           : endpoint->connect(to, std::string(kServerName));
  LR_CO_TRY_ASSIGN(connection, co_await std::move(connecting));
  // An error from either step ends this coroutine early and becomes Failed in dial_peer.
  LR_CO_TRY(co_await connection->handshake_confirmed());
  co_return connection;
}

}  // namespace

Task<PeerDial> dial_peer(std::shared_ptr<quic::Endpoint> endpoint, quic::SocketAddr to,
                         std::optional<std::string> expected, PeerDialOptions options) {
  PeerDial out;
  auto dial = dial_confirmed(std::move(endpoint), std::move(options.config), to);
  // One limit covers connecting and confirmation together: of 3 s, a connect that takes 2 s leaves
  // 1 s.
  auto dialled = co_await with_timeout(options.handshake_limit, std::move(dial),
                                       Error(ErrorKind::TimedOut, "handshake timed out"));
  if (!dialled) {
    // The outcome is already Failed by default.
    out.error = std::move(dialled).error();
    co_return out;
  }
  auto connection = std::move(*dialled);
  out.fingerprint = peer_fingerprint(*connection);
  if (!out.fingerprint) {
    out.outcome = PeerDial::Outcome::NoCertificate;
  } else if (expected && *out.fingerprint != *expected) {
    out.outcome = PeerDial::Outcome::Mismatch;
  } else {
    out.outcome = PeerDial::Outcome::Proven;
    out.connection = std::move(connection);
    co_return out;
  }
  // Only NoCertificate and Mismatch get here; a mismatch keeps the fingerprint, so the caller can
  // tell who answered.
  connection->close(options.refusal_code, options.refusal_reason);
  co_return out;
}

}  // namespace linkrill::transport
