// Punch messages through a signalling link, as both sides of a punch send
// them: unsigned as a rendezvous server's SignalSend, or sealed in a signed
// envelope and sent reliably.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/node/node.hpp"
#include "net/proto/response.hpp"
#include "net/puncher/punch_records.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/carrier.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::punch {

inline constexpr std::string_view kTextHttpsNoLegacy = signaling::kTextHttpsNoLegacy;

std::vector<node::SocketAddr> from_wire(const std::vector<puncher::WireSocketAddr>& list);

// "对端不在线" and "信令背压" for the statuses that refuse a reliable send.
Result<void> check_send_status(proto::SendStatus status);

// A signed punch signal's id: the session id in hex, the round, the network
// epoch and 32 hex digits of fresh randomness, joined by "-".
std::string punch_signal_id(const std::array<std::uint8_t, 16>& session_id, std::uint32_t round,
                            std::uint64_t network_epoch);

// An unsigned punch message to `peer` over a rendezvous link; a relay link
// fails "HTTPS不支持legacy", an undelivered one "对端不在线".
Task<Result<void>> send_legacy_punch(const signaling::SignalingLink& link, std::string peer, puncher::PunchMsg message,
                                     rpc::RpcTiming timing);

// Seals `envelope`, signs it for `peer` until its expiry and sends it
// reliably under a fresh punch signal id with `ttl_ms`.
Task<Result<void>> send_signed_punch(const node::PeerNode& node, signaling::SignalingLink link, std::string peer,
                                     const puncher::PunchEnvelope& envelope, std::uint32_t ttl_ms,
                                     rpc::RpcTiming timing);

}  // namespace linkrill::punch
