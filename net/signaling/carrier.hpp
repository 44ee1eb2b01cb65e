// What a signalling link does, whichever carrier it runs over: a QUIC
// rendezvous session (control calls on streams of its own, signals pushed on
// the connection) or an HTTPS relay (one signed request at a time, under a
// lease). Each operation has one implementation per carrier, in
// quic_carrier.cpp and https_carrier.cpp; carrier.cpp alone picks between
// them, so callers hold a SignalingLink and never ask which kind it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/common/error.hpp"
#include "net/common/tasks.hpp"
#include "net/proto/records.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::signaling {

inline constexpr std::string_view kTextUnsupportedReliableSend = "unsupported reliable send";
inline constexpr std::string_view kTextUnsupportedReliableAck = "unsupported reliable ACK";
inline constexpr std::string_view kTextEnvelopeOverBudget = "HTTPS forwarded envelope exceeds carrier budget";
inline constexpr std::string_view kTextUnexpectedHttpsSend = "unexpected HTTPS reliable send response";
inline constexpr std::string_view kTextUnexpectedHttpsAck = "unexpected HTTPS ACK response";
inline constexpr std::string_view kTextUnsupportedDirectoryInfo = "unsupported signal directory info";
inline constexpr std::string_view kTextUnexpectedHttpsDirectory = "unexpected HTTPS directory identity response";
inline constexpr std::string_view kTextUnregisterRejected = "HTTPS unregister rejected";
inline constexpr std::string_view kTextCloseDeadline = "HTTPS close deadline";
inline constexpr std::string_view kTextUnsupportedCapabilities = "unsupported capabilities";
inline constexpr std::string_view kTextUnsupportedSubscribe = "unsupported subscribe";
inline constexpr std::string_view kTextUnexpectedHttpsPoll = "unexpected HTTPS reliable poll response";
inline constexpr std::string_view kTextOpenStreamTimeout = "打开控制流超时";
inline constexpr std::string_view kTextHttpsNoLegacy = "HTTPS不支持legacy";
inline constexpr std::string_view kTextQuicIdOverflow = "QUIC id overflow";
inline constexpr std::string_view kTextHttpsIdOverflow = "HTTPS id overflow";

inline constexpr std::uint64_t kSignalClosedCode = 0;
inline constexpr std::string_view kSignalClosed = "signal closed";

// ---- identity

// The link's number among the node's links: twice the QUIC connection's
// stable id, or twice the HTTPS instance plus one (so the two never meet).
// A number past the range stops the process: it would alias another link.
std::uint64_t signal_link_id(const SignalingLink& link);
std::uint64_t quic_link_id(std::uint64_t connection_stable_id);
std::uint64_t https_link_id(std::uint64_t instance);

// ---- what the carrier offers

// Whether the link offers reliable signalling (version 2 with reliable
// delivery and application acknowledgement). Failure to find out is an
// error; the caller decides what it means.
Task<Result<bool>> offers_reliable(const SignalingLink& link, rpc::RpcTiming timing);
// Asks the other end to hand reliable signals to this link.
Task<Result<void>> subscribe(const SignalingLink& link, rpc::RpcTiming timing);
Task<Result<proto::SignalDirectoryInfo>> fetch_directory(const SignalingLink& link, rpc::RpcTiming timing);
// Whether the link carries unsigned legacy signals at all.
bool carries_legacy(const SignalingLink& link);
// Whether reliable signals received on the link still need their signature
// checked (a rendezvous server checks what it pushes; a relay does not).
bool signals_need_checking(const SignalingLink& link);
// What the other end saw of this node's socket, when the link runs over the
// node's socket (`node_port`, the socket's port) and the other end knows
// `own_fingerprint`; none otherwise.
Task<Result<std::optional<quic::SocketAddr>>> observed_address(const SignalingLink& link, std::string own_fingerprint,
                                                               Result<std::uint16_t> node_port,
                                                               std::chrono::nanoseconds deadline);

// ---- sending

// A reliable send and its acknowledgement (named after the relay's Deliver
// and Ack, where they first ran). `envelope` is an encoded SignedControl this
// node signed for `recipient`.
Task<Result<proto::SendStatus>> reliable_send_https(const SignalingLink& link, proto::Bytes envelope,
                                                    std::string recipient, std::string message_id,
                                                    std::uint32_t ttl_ms, rpc::RpcTiming timing = {});
Task<Result<void>> reliable_ack_https(const SignalingLink& link, std::vector<std::string> ids,
                                      rpc::RpcTiming timing = {});
// One unsigned legacy signal; "对端不在线" when the server could not deliver it.
Task<Result<void>> send_legacy(const SignalingLink& link, std::string peer, proto::Bytes payload,
                               rpc::RpcTiming timing);

// ---- receiving

struct ReceiveTiming {
  // The wait of every poll, reliable and legacy.
  std::uint32_t round_wait_ms = 500;
  // An HTTPS poll waits at most this long; its deadline is the wait plus the
  // margin (at least the client's request budget), never above the cap.
  std::uint32_t https_poll_clamp_ms = 20'000;
  std::chrono::nanoseconds https_poll_margin = std::chrono::seconds(3);
  std::chrono::nanoseconds https_poll_cap = std::chrono::seconds(30);
  // The longest wait for a legacy push before a legacy poll.
  std::chrono::nanoseconds legacy_short_wait = std::chrono::milliseconds(300);
  // How long past its wait a legacy round waits for its poll's reply.
  std::chrono::nanoseconds legacy_poll_margin = std::chrono::seconds(2);
  // Opening the legacy poll's stream, sending its request, reading its reply.
  std::chrono::nanoseconds control_stream = std::chrono::seconds(30);
  rpc::RpcTiming rpc;
};

// What a receiver keeps between its rounds: a legacy poll whose reply is
// still to come.
struct ReceiveState {
  std::optional<ScopedTask<std::vector<proto::SignalMsg>>> legacy_poll;
};

// One round of reliable signals: those pushed, else one poll's worth.
Task<Result<std::vector<proto::ReliableSignal>>> receive_reliable(const SignalingLink& link, ReceiveTiming timing);
// One round of legacy signals. `reliable_rounds` says whether reliable rounds
// run between these, and so whether a reliable push may end this one early.
Task<Result<std::vector<proto::SignalMsg>>> receive_legacy(const SignalingLink& link, ReceiveState& state,
                                                           ReceiveTiming timing, bool reliable_rounds);

// ---- ending

// Ends the link: a QUIC link closes its connection with 0 "signal closed";
// an HTTPS link stops renewing and gives its lease back within `deadline`
// (once; later calls do nothing).
Task<Result<void>> close_link(const SignalingLink& link, std::chrono::nanoseconds deadline);
// Closes the link's own connection, if it has one, with `code` and `reason`,
// and nothing more (an HTTPS link has no connection of its own).
void close_connection(const SignalingLink& link, std::uint64_t code, std::string_view reason);

}  // namespace linkrill::signaling
