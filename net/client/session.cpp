/*
 * Builds a transfer's pair of sessions after comparing their fingerprints, and writes the log line
 * that the header's failover template emits before its second attempt.
 */
#include "net/client/session.hpp"

#include "net/common/log.hpp"
#include "net/stun/stun.hpp"

namespace linkrill::client {

Result<TransferClient> build_transfer_client(Session primary, std::optional<Session> standby) {
  // Without this check a failover could continue on another server.
  if (standby && standby->peer_fingerprint != primary.peer_fingerprint)
    return fail(ErrorKind::InvalidInput, std::string(kTextFingerprintMismatch));
  return TransferClient{std::move(primary), std::move(standby)};
}

void log_failover(const Error& primary_failure, const Session& standby) {
  log::get(kLogTarget)->info("主连接操作失败（{}），切换备连接 {}", primary_failure.message(),
                             stun::socket_addr_text(standby.remote));
}

}  // namespace linkrill::client
