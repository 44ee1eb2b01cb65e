/*
 * Turns a connection whose certificate matches the expected fingerprint into a session with its
 * push receiver started, and gives the guards their closing behaviour. A match moves the
 * connection into the session, while a guard empties itself with std::exchange before it closes,
 * so a repeated call or a moved-from guard finds nothing to close. Move assignment closes what the
 * guard held before it takes over the other's.
 */
#include "net/client/direct.hpp"

#include <algorithm>
#include <spdlog/fmt/fmt.h>

#include "net/signaling/carrier.hpp"
#include "net/signaling/push_receiver.hpp"

namespace linkrill::client {

Session start_session_push_receiver(Executor executor, ConnectionPtr connection, std::string peer_fingerprint,
                                    quic::SocketAddr remote) {
  // Runs before the moves below, which leave `connection` and `peer_fingerprint` empty.
  auto receiver = signaling::start_push_receiver(std::move(executor), connection, peer_fingerprint, remote);
  Session session;
  session.peer_fingerprint = std::move(peer_fingerprint);
  session.remote = remote;
  session.connection = std::move(connection);
  session.push_queue = std::move(receiver.legacy);
  session.push_acks = std::move(receiver.reliable);
  session.push_receiver = std::move(receiver.receiver);
  return session;
}

Result<Session> check_pinned_fingerprint(Executor executor, ConnectionPtr connection, std::string_view expected) {
  auto actual = signaling::peer_fingerprint(*connection);
  if (!actual) return fail(ErrorKind::PermissionDenied, std::string(kTextNoPeerCertificate));
  // The comparison ignores case and surrounding blanks; the session gets actual->text(), not the
  // caller's spelling.
  if (*actual != expected) {
    connection->close(kFingerprintMismatchCode, kReasonFingerprintMismatch);
    return fail(ErrorKind::PermissionDenied, fmt::format("直连对端指纹不匹配: 期望 {} 实际 {}", expected, actual->text()));
  }
  // Read ahead of the call: its arguments are evaluated in no fixed order, and one of them moves
  // the connection away.
  const auto remote = connection->remote_address();
  return start_session_push_receiver(std::move(executor), std::move(connection), actual->text(), remote);
}

StandbyGuard& StandbyGuard::operator=(StandbyGuard&& o) noexcept {
  if (this != &o) {
    reject();
    connection_ = std::exchange(o.connection_, nullptr);
  }
  return *this;
}

void StandbyGuard::reject() {
  if (auto conn = std::exchange(connection_, nullptr)) conn->close(0, kReasonStandbyRejected);
}

ProbeGuard& ProbeGuard::operator=(ProbeGuard&& o) noexcept {
  if (this != &o) {
    cancel();
    connections_ = std::exchange(o.connections_, {});
  }
  return *this;
}

bool ProbeGuard::remove(const ConnectionPtr& connection) {
  // Compared by pointer, and one entry goes per call: a connection added twice stays guarded after
  // one remove().
  auto it = std::find(connections_.begin(), connections_.end(), connection);
  if (it == connections_.end()) return false;
  connections_.erase(it);
  return true;
}

void ProbeGuard::cancel() {
  // The list is emptied before the first close; null entries are skipped.
  for (auto& conn : std::exchange(connections_, {}))
    if (conn) conn->close(0, kReasonProbeCancelled);
}

AttemptGuard& AttemptGuard::operator=(AttemptGuard&& o) noexcept {
  if (this != &o) {
    finish();
    link_ = std::exchange(o.link_, std::nullopt);
  }
  return *this;
}

void AttemptGuard::finish() {
  auto link = std::exchange(link_, std::nullopt);
  if (!link) return;
  signaling::close_connection(*link, 0, kReasonAttemptFinished);
}

}  // namespace linkrill::client
