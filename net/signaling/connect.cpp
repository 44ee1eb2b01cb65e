#include "net/signaling/connect.hpp"

#include "net/stun/stun.hpp"
#include "net/transport/tls_config.hpp"
#include "net/transport/tofu.hpp"

namespace linkrill::signaling {

void CandidateGuard::release() {
  if (auto c = take()) c->close(kCancelledCandidateCode, kCancelledCandidate);
}

bool fingerprints_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

// The handshake of one candidate, up to its confirmation: a candidate
// refused before that could not be told why. (A plain coroutine: g++ 12
// destroys temporaries made inside a co_await expression twice.)
Task<Result<std::shared_ptr<quic::Connection>>> dial(std::shared_ptr<quic::Endpoint> endpoint,
                                                     quic::ClientConfig config, quic::SocketAddr to) {
  LR_CO_TRY_ASSIGN(auto connection,
                   co_await endpoint->connect_with(std::move(config), to, std::string(transport::kServerName)));
  LR_CO_TRY(co_await connection->handshake_confirmed());
  co_return connection;
}

}  // namespace

Task<Result<QuicLink>> connect_via_shared_endpoint(std::shared_ptr<quic::Endpoint> endpoint, std::string target,
                                                   std::optional<std::string> pin,
                                                   std::optional<std::filesystem::path> store,
                                                   std::optional<transport::NodeIdentity> identity,
                                                   ConnectOptions options) {
  std::optional<std::string> expected = pin;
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
    auto dialled = co_await with_timeout(options.handshake_limit, dial(endpoint, config, addr),
                                         Error(ErrorKind::TimedOut, "handshake timed out"));
    if (!dialled) {
      if (dialled.error().is(ErrorKind::Cancelled)) co_return std::unexpected(std::move(dialled).error());
      note(where + ": " + dialled.error().message());
      continue;
    }
    CandidateGuard guard(std::move(*dialled));
    auto fingerprint = peer_fingerprint(*guard.get());
    if (!fingerprint) co_return fail(ErrorKind::PermissionDenied, std::string(kTextMissingCertificate));
    if (expected) {
      if (!fingerprints_match(*expected, *fingerprint)) {
        note(kTextFingerprintMismatch);
        continue;  // the guard closes the connection
      }
    } else if (store) {
      LR_CO_TRY(transport::commit_tofu_store(*store, target, *fingerprint));
    }
    auto executor = co_await asio::this_coro::executor;
    QuicLink link = start_push_receiver(executor, guard.take(), std::move(*fingerprint), addr, options.receiver);
    // The link is released with this frame on failure, which ends its receiver.
    LR_CO_TRY_ASSIGN(quic::SocketAddr local, endpoint->local_addr());
    link.local_port = local.port();
    co_return link;
  }
  co_return fail(ErrorKind::Other, std::string(kTextAllCandidatesFailed) + errors);
}

}  // namespace linkrill::signaling
