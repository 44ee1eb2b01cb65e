// Reliable sends and their acknowledgement over either kind of signalling
// link: control calls on a QUIC rendezvous link, Deliver and Ack requests on
// an HTTPS relay link (which must hold its lease).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/async.hpp"
#include "net/proto/records.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::signaling {

inline constexpr std::string_view kTextUnsupportedReliableSend = "unsupported reliable send";
inline constexpr std::string_view kTextUnsupportedReliableAck = "unsupported reliable ACK";
inline constexpr std::string_view kTextEnvelopeOverBudget = "HTTPS forwarded envelope exceeds carrier budget";
inline constexpr std::string_view kTextUnexpectedHttpsSend = "unexpected HTTPS reliable send response";
inline constexpr std::string_view kTextUnexpectedHttpsAck = "unexpected HTTPS ACK response";

// `envelope` is an encoded SignedControl this node signed for `recipient`.
Task<Result<proto::SendStatus>> reliable_send_https(SignalingLink link, proto::Bytes envelope, std::string recipient,
                                                    std::string message_id, std::uint32_t ttl_ms,
                                                    rpc::RpcTiming timing = {});

Task<Result<void>> reliable_ack_https(SignalingLink link, std::vector<std::string> ids, rpc::RpcTiming timing = {});

}  // namespace linkrill::signaling
