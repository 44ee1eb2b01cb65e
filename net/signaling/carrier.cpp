/*
 * Gives callers one set of functions over a signaling link that may hold any of several carrier
 * types. Most functions here visit the variant and forward to the overload for the type it holds,
 * handing back that overload's result unchanged. The rest derive numeric link ids, putting QUIC
 * and HTTPS links in separate halves of one 64-bit space, and end the process when an id would not
 * fit.
 */
#include "net/signaling/carrier.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include "net/common/log.hpp"
#include "net/signaling/carriers.hpp"

namespace linkrill::signaling {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Does not return. The text goes to stderr before the logger is touched, so it is printed even if
// logging fails. The explicit precision is needed because a string_view need not end in a null
// byte. Logging is shut down before the abort, which runs no destructors or exit handlers.
void stop_on_link_overflow(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  log::get("linkrill::puncher")->critical("{}", text);
  spdlog::shutdown();
  std::abort();
}

// QUIC links get even ids: 3 becomes 6. The check precedes the multiplication because unsigned
// overflow would wrap silently and could repeat another link's id.
std::uint64_t quic_link_id(std::uint64_t connection_stable_id) {
  if (connection_stable_id > kU64Max / 2) stop_on_link_overflow(kTextQuicIdOverflow);
  return connection_stable_id * 2;
}

// HTTPS links get odd ids, so instance 3 becomes 7 and cannot equal a QUIC id. Subtracting 1 in
// the limit leaves room for the final increment; the largest accepted instance yields exactly
// kU64Max.
std::uint64_t https_link_id(std::uint64_t instance) {
  if (instance > (kU64Max - 1) / 2) stop_on_link_overflow(kTextHttpsIdOverflow);
  return instance * 2 + 1;
}

std::uint64_t signal_link_id(const SignalingLink& link) {
  return std::visit([](const auto& l) { return link_id(l); }, link);
}

// Not a coroutine itself: the overload is chosen at the call, and its task is returned for the
// caller to await. Every alternative needs its own overload, here and in the same-named wrappers
// below; as a variant converts implicitly from its alternatives, a missing one could select the
// wrapper again and recurse.
Task<Result<bool>> offers_reliable(const SignalingLink& link, rpc::RpcTiming timing) {
  return std::visit([&](const auto& l) { return offers_reliable(l, timing); }, link);
}

Task<Result<void>> subscribe(const SignalingLink& link, rpc::RpcTiming timing) {
  return std::visit([&](const auto& l) { return subscribe(l, timing); }, link);
}

Task<Result<proto::SignalDirectoryInfo>> fetch_directory(const SignalingLink& link, rpc::RpcTiming timing) {
  return std::visit([&](const auto& l) { return fetch_directory(l, timing); }, link);
}

bool carries_legacy(const SignalingLink& link) {
  return std::visit([](const auto& l) { return carries_legacy(l); }, link);
}

bool signals_need_checking(const SignalingLink& link) {
  return std::visit([](const auto& l) { return signals_need_checking(l); }, link);
}

// An error in node_port is not examined here; it travels to the overload as it is.
Task<Result<std::optional<quic::SocketAddr>>> observed_address(const SignalingLink& link, std::string own_fingerprint,
                                                               Result<std::uint16_t> node_port,
                                                               std::chrono::nanoseconds deadline) {
  return std::visit(
      [&](const auto& l) { return observed_address(l, std::move(own_fingerprint), std::move(node_port), deadline); },
      link);
}

Task<Result<proto::SendStatus>> reliable_send_https(const SignalingLink& link, proto::Bytes envelope,
                                                    std::string recipient, std::string message_id,
                                                    std::uint32_t ttl_ms, rpc::RpcTiming timing) {
  return std::visit(
      [&](const auto& l) {
        // The visitor runs once, for the active alternative, so these by-reference captures are
        // moved from at most once.
        return send_reliable(l, std::move(envelope), std::move(recipient), std::move(message_id), ttl_ms, timing);
      },
      link);
}

Task<Result<void>> reliable_ack_https(const SignalingLink& link, std::vector<std::string> ids,
                                      rpc::RpcTiming timing) {
  return std::visit([&](const auto& l) { return acknowledge(l, std::move(ids), timing); }, link);
}

Task<Result<void>> send_legacy(const SignalingLink& link, std::string peer, proto::Bytes payload,
                               rpc::RpcTiming timing) {
  return std::visit([&](const auto& l) { return send_legacy(l, std::move(peer), std::move(payload), timing); }, link);
}

Task<Result<std::vector<proto::ReliableSignal>>> receive_reliable(const SignalingLink& link, ReceiveTiming timing) {
  return std::visit([&](const auto& l) { return receive_reliable(l, timing); }, link);
}

// The caller's own state object is passed by reference, so changes made by the overload are
// visible to the caller.
Task<Result<std::vector<proto::SignalMsg>>> receive_legacy(const SignalingLink& link, ReceiveState& state,
                                                           ReceiveTiming timing, bool reliable_rounds) {
  return std::visit([&](const auto& l) { return receive_legacy(l, state, timing, reliable_rounds); }, link);
}

Task<Result<void>> close_link(const SignalingLink& link, std::chrono::nanoseconds deadline) {
  return std::visit([&](const auto& l) { return close_link(l, deadline); }, link);
}

// Unlike close_link, this returns no task or result, so the caller has nothing to await and learns
// of no failure through a return value.
void close_connection(const SignalingLink& link, std::uint64_t code, std::string_view reason) {
  std::visit([&](const auto& l) { close_connection(l, code, reason); }, link);
}

}  // namespace linkrill::signaling
