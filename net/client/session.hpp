// The manager's client side: its handle on one connected file server
// (`Session`), the pair of sessions a transfer carries (`TransferClient`),
// the user's cancellation of a transfer (`Cancelled`), the file control calls
// made on a session, and the library's failover rule, by which one operation
// that fails on the primary runs once more on the standby.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/quic/quic.hpp"

namespace linkrill::client {

inline constexpr std::string_view kLogTarget = "linkrill::client";
inline constexpr std::string_view kTextFingerprintMismatch = "主备连接的对端指纹不一致";

// A plain value, copied for every call and every worker; every copy shares
// the connection, which stays open while any copy lives. Closing it is the
// owner's business, never a copy's.
struct Session {
  std::string peer_fingerprint;  // 64 lower-case hex digits
  quic::SocketAddr remote;
  std::shared_ptr<quic::Connection> connection;
  // The peer's pushed signals on this connection and the task that receives
  // them; owned by whoever made the session, kept alive by every copy.
  std::shared_ptr<void> push_queue;
  std::shared_ptr<void> push_acks;
  std::shared_ptr<void> push_receiver;
  std::uint32_t value = 0;
};

inline Session clone_session(const Session& s) { return s; }

// The sessions of one transfer. When the standby is present its fingerprint
// equals the primary's, byte for byte.
struct TransferClient {
  Session primary;
  std::optional<Session> standby;
};

// "主备连接的对端指纹不一致" when the standby names another peer (letter case
// counts); both sessions are then released.
Result<TransferClient> build_transfer_client(Session primary, std::optional<Session> standby);

// The failure of a transfer its user cancelled. It is told apart by its kind,
// never by its text: a server's Error reply "已取消" is an ordinary failure.
struct Cancelled {
  static constexpr std::string_view kText = "已取消";
  static Error error() { return Error(ErrorKind::Cancelled, std::string(kText)); }
};

// Any failure of kind Cancelled: the user's cancel, or the caller abandoning
// the operation; neither is worth a retry.
inline bool is_cancelled(const Error& e) { return e.is(ErrorKind::Cancelled); }

// The info line "主连接操作失败（{}），切换备连接 {}" before a retry on the standby.
void log_failover(const Error& primary_failure, const Session& standby);

template <class Op>
using FailoverTask = std::invoke_result_t<Op&, Session>;

// Runs `op` on a copy of the primary. A failure that is not Cancelled spends
// the standby: the operation runs once on it, and on success the standby
// becomes the primary. The client must stay with this call until it ends.
template <class Op>
FailoverTask<Op> run_with_failover(TransferClient& client, Op op) {
  // Each attempt's session is named: g++ 12 destroys temporaries inside a
  // co_await expression twice.
  Session on_primary = clone_session(client.primary);
  auto first = co_await op(std::move(on_primary));
  if (first || is_cancelled(first.error())) co_return first;
  std::optional<Session> standby = std::exchange(client.standby, std::nullopt);
  if (!standby) co_return first;
  log_failover(first.error(), *standby);
  Session on_standby = clone_session(*standby);
  auto second = co_await op(std::move(on_standby));
  if (second) client.primary = std::move(*standby);
  co_return second;
}

}  // namespace linkrill::client
