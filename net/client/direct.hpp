// What decides that a punched connection reaches the server the user chose
// (its certificate against the server number), and the guards with which a
// connect attempt or the standby keeper closes, with a recognisable reason,
// a connection or link it no longer wants.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/client/session.hpp"
#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::client {

inline constexpr std::uint64_t kFingerprintMismatchCode = 2;
inline constexpr std::string_view kReasonFingerprintMismatch = "fingerprint mismatch";
inline constexpr std::string_view kReasonStandbyRejected = "standby rejected";
inline constexpr std::string_view kReasonProbeCancelled = "probe cancelled";
inline constexpr std::string_view kReasonAttemptFinished = "attempt finished";
inline constexpr std::string_view kTextNoPeerCertificate = "对端未出示证书";

using ConnectionPtr = std::shared_ptr<quic::Connection>;

// Makes the session (its push receiver started on `executor`) when the
// connection's first certificate has the expected fingerprint. Without a
// certificate the connection is let go unclosed; with another one it is
// closed with 2 "fingerprint mismatch" and the failure names both texts,
// the expected one as given.
Result<Session> check_pinned_fingerprint(Executor executor, ConnectionPtr connection, std::string_view expected);

// The session of an accepted connection: its push queues and receiver.
Session start_session_push_receiver(Executor executor, ConnectionPtr connection, std::string peer_fingerprint,
                                    quic::SocketAddr remote);

// Holds a standby connection until its holder takes it; a connection still
// held at the end is closed with 0 "standby rejected".
class StandbyGuard {
 public:
  StandbyGuard() = default;
  explicit StandbyGuard(ConnectionPtr connection) : connection_(std::move(connection)) {}
  StandbyGuard(StandbyGuard&& o) noexcept : connection_(std::exchange(o.connection_, nullptr)) {}
  StandbyGuard& operator=(StandbyGuard&& o) noexcept;
  ~StandbyGuard() { reject(); }

  const ConnectionPtr& connection() const { return connection_; }
  // Disarms the guard.
  ConnectionPtr take() { return std::exchange(connection_, nullptr); }

 private:
  void reject();
  ConnectionPtr connection_;
};

// Closes every connection still in its list with 0 "probe cancelled".
class ProbeGuard {
 public:
  ProbeGuard() = default;
  explicit ProbeGuard(std::vector<ConnectionPtr> connections) : connections_(std::move(connections)) {}
  ProbeGuard(ProbeGuard&& o) noexcept : connections_(std::exchange(o.connections_, {})) {}
  ProbeGuard& operator=(ProbeGuard&& o) noexcept;
  ~ProbeGuard() { cancel(); }

  void add(ConnectionPtr connection) { connections_.push_back(std::move(connection)); }
  // Takes `connection` out of the list; false when it was not there.
  bool remove(const ConnectionPtr& connection);
  const std::vector<ConnectionPtr>& connections() const { return connections_; }

 private:
  void cancel();
  std::vector<ConnectionPtr> connections_;
};

// Ends an attempt's signalling link when dropped: a QUIC link's connection
// is closed with 0 "attempt finished", an HTTPS link is only let go.
class AttemptGuard {
 public:
  explicit AttemptGuard(signaling::SignalingLink link) : link_(std::move(link)) {}
  AttemptGuard(AttemptGuard&& o) noexcept : link_(std::exchange(o.link_, std::nullopt)) {}
  AttemptGuard& operator=(AttemptGuard&& o) noexcept;
  ~AttemptGuard() { finish(); }

  const signaling::SignalingLink& link() const { return *link_; }

 private:
  void finish();
  std::optional<signaling::SignalingLink> link_;
};

}  // namespace linkrill::client
