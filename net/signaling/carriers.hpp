// The two carriers' own operations, one overload per carrier; carrier.cpp
// picks between them. Each takes its link by value: the operation runs as
// long as it needs the link.
#pragma once

#include "net/signaling/carrier.hpp"

namespace linkrill::signaling {

// Every carrier implements each of these, in its own file.
#define LR_SIGNALING_CARRIER(Link)                                                                                  \
  std::uint64_t link_id(const Link& link);                                                                         \
  bool carries_legacy(const Link& link);                                                                           \
  bool signals_need_checking(const Link& link);                                                                    \
  Task<Result<bool>> offers_reliable(Link link, rpc::RpcTiming timing);                                            \
  Task<Result<void>> subscribe(Link link, rpc::RpcTiming timing);                                                  \
  Task<Result<proto::SignalDirectoryInfo>> fetch_directory(Link link, rpc::RpcTiming timing);                      \
  Task<Result<std::optional<quic::SocketAddr>>> observed_address(                                                  \
      Link link, std::string own_fingerprint, Result<std::uint16_t> node_port, std::chrono::nanoseconds deadline); \
  Task<Result<proto::SendStatus>> send_reliable(Link link, proto::Bytes envelope, std::string recipient,           \
                                                std::string message_id, std::uint32_t ttl_ms,                      \
                                                rpc::RpcTiming timing);                                            \
  Task<Result<void>> acknowledge(Link link, std::vector<std::string> ids, rpc::RpcTiming timing);                  \
  Task<Result<void>> send_legacy(Link link, std::string peer, proto::Bytes payload, rpc::RpcTiming timing);        \
  Task<Result<std::vector<proto::ReliableSignal>>> receive_reliable(Link link, ReceiveTiming timing);              \
  Task<Result<std::vector<proto::SignalMsg>>> receive_legacy(Link link, ReceiveState& state, ReceiveTiming timing, \
                                                             bool reliable_rounds);                                \
  Task<Result<void>> close_link(Link link, std::chrono::nanoseconds deadline);                                     \
  void close_connection(const Link& link, std::uint64_t code, std::string_view reason);

LR_SIGNALING_CARRIER(QuicLink)
LR_SIGNALING_CARRIER(HttpsLink)

#undef LR_SIGNALING_CARRIER

// Stops the process with `text`: a link number past its range would alias
// another link.
[[noreturn]] void stop_on_link_overflow(std::string_view text);

}  // namespace linkrill::signaling
