// Opening a QUIC signalling link to a rendezvous server from the node's own
// endpoint (so signalling shares the node's UDP port), accepted only with
// the pinned fingerprint or the one trusted on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/common/error.hpp"
#include "net/quic/quic.hpp"
#include "net/signaling/push_receiver.hpp"
#include "net/transport/endpoint_setup.hpp"
#include "net/transport/identity.hpp"

namespace linkrill::signaling {

inline constexpr std::uint64_t kCancelledCandidateCode = 0;
inline constexpr std::string_view kCancelledCandidate = "cancelled candidate";
inline constexpr std::string_view kTextMissingCertificate = "missing certificate";
inline constexpr std::string_view kTextFingerprintMismatch = "fingerprint mismatch";
inline constexpr std::string_view kTextAllCandidatesFailed = "所有共享endpoint候选失败: ";

struct ConnectOptions {
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(8);
  transport::HostResolver resolver = transport::system_resolve;
  PushReceiverOptions receiver;
};

// The connection of one dialling attempt until the connect keeps it; a guard
// released while still holding it closes it (0, "cancelled candidate").
class CandidateGuard {
 public:
  explicit CandidateGuard(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}
  CandidateGuard(const CandidateGuard&) = delete;
  CandidateGuard& operator=(const CandidateGuard&) = delete;
  ~CandidateGuard() { release(); }

  const std::shared_ptr<quic::Connection>& get() const { return connection_; }
  std::shared_ptr<quic::Connection> take() { return std::move(connection_); }
  void release();

 private:
  std::shared_ptr<quic::Connection> connection_;
};

// Dials `target` ("host:port") from `endpoint`, its addresses one after the
// other (IPv6 first), and keeps the first whose certificate matches the
// expected fingerprint: `pin`, else the one `store` holds for the target,
// else none (then the first contact is committed to `store` when one is
// given). `identity`, when given, is presented as the client certificate.
Task<Result<QuicLink>> connect_via_shared_endpoint(std::shared_ptr<quic::Endpoint> endpoint, std::string target,
                                                   std::optional<std::string> pin,
                                                   std::optional<std::filesystem::path> store,
                                                   std::optional<transport::NodeIdentity> identity,
                                                   ConnectOptions options = {});

}  // namespace linkrill::signaling
