/*
 * Turns a host:port target into a ready signalling link by dialling the resolved addresses in
 * order. The expected fingerprint is settled before any dial, from the pin or else the store. An
 * address that fails or shows the wrong fingerprint adds a note to the final error and the next is
 * tried, while cancellation or a missing certificate ends the whole attempt. The first match
 * passes through a guard until its push receiver takes it over.
 */
#include "net/signaling/connect.hpp"

#include "net/stun/stun.hpp"
#include "net/transport/peer_dial.hpp"
#include "net/transport/tls_config.hpp"
#include "net/transport/tofu.hpp"

namespace linkrill::signaling {

// Taking the pointer empties the guard, so a second release, or the destructor after `take()`,
// closes nothing.
void CandidateGuard::release() {
  if (auto c = take()) c->close(kCancelledCandidateCode, kCancelledCandidate);
}

Task<Result<QuicLink>> connect_via_shared_endpoint(std::shared_ptr<quic::Endpoint> endpoint, std::string target,
                                                   std::optional<std::string> pin,
                                                   std::optional<std::filesystem::path> store,
                                                   std::optional<transport::NodeIdentity> identity,
                                                   ConnectOptions options) {
  std::optional<std::string> expected = pin;
  // A pin bypasses the store completely: it is neither read here nor written after the match.
  if (!expected && store) {
    LR_CO_TRY_ASSIGN(expected, transport::tofu_lookup(*store, target));
  }
  quic::ClientConfig config;
  if (identity) {
    LR_CO_TRY_ASSIGN(config, transport::client_tls_config_with_cert(*identity));
  } else {
    config = transport::client_tls_config();
  }
  LR_CO_TRY_ASSIGN(auto candidates, co_await transport::resolve_host_port(target, options.resolver));

  std::string errors;
  auto note = [&errors](std::string_view entry) {
    if (!errors.empty()) errors += "; ";
    errors += entry;
  };
  for (const quic::SocketAddr& addr : candidates) {
    const std::string where = stun::socket_addr_text(addr);
    auto dial = transport::dial_peer(endpoint, addr, expected,
                                     {.handshake_limit = options.handshake_limit,
                                      .config = config,
                                      .refusal_code = kCancelledCandidateCode,
                                      .refusal_reason = kCancelledCandidate});
    auto dialled = co_await std::move(dial);
    using Outcome = transport::PeerDial::Outcome;
    if (dialled.outcome == Outcome::Failed) {
      // Cancellation must not be treated as one bad address, or the loop would go on dialling for
      // a caller that has stopped.
      if (dialled.error->is(ErrorKind::Cancelled)) co_return std::unexpected(std::move(*dialled.error));
      note(where + ": " + dialled.error->message());
      continue;
    }
    if (dialled.outcome == Outcome::NoCertificate)
      co_return fail(ErrorKind::PermissionDenied, std::string(kTextMissingCertificate));
    if (dialled.outcome == Outcome::Mismatch) {
      note(kTextFingerprintMismatch);
      continue;
    }
    // From here until `take()` an early return closes the connection, for example when the
    // first-use fingerprint cannot be saved.
    CandidateGuard guard(std::move(dialled.connection));
    if (!expected && store) {
      LR_CO_TRY(transport::commit_tofu_store(*store, target, dialled.fingerprint->text()));
    }
    auto executor = co_await asio::this_coro::executor;
    QuicLink link = start_push_receiver(executor, guard.take(), dialled.fingerprint->text(), addr, options.receiver);
    // The link is released with this frame on failure, which ends its receiver.
    LR_CO_TRY_ASSIGN(quic::SocketAddr local, endpoint->local_addr());
    link.local_port = local.port();
    co_return link;
  }
  co_return fail(ErrorKind::Other, std::string(kTextAllCandidatesFailed) + errors);
}

}  // namespace linkrill::signaling
