// Opening, checking and ending a node's one signalling link: the HTTPS relays
// when any are configured (one attempt per relay and pin), otherwise the
// rendezvous servers dialled from the node's own endpoint; then the check
// that the hub belongs to the expected signalling directory; and the polite
// close of either kind of link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/config/config.hpp"
#include "net/rpc/rpc.hpp"
#include "net/signaling/connect.hpp"
#include "net/signaling/carrier.hpp"
#include "net/signaling/quic_link.hpp"

namespace linkrill::node {
class PeerNode;
}

namespace linkrill::signaling_start {

using signaling::SignalingLink;

inline constexpr std::string_view kTextBadConnectBudget = "invalid HTTPS connect budget";
inline constexpr std::string_view kTextLeaseRandomness = "HTTPS lease randomness";
inline constexpr std::string_view kTextZeroLeaseOwner = "invalid random lease owner";
inline constexpr std::string_view kTextInstanceExhausted = "HTTPS instance identifier exhausted";
inline constexpr std::string_view kTextNoHttpsTarget = "无可用HTTPS信令目标";
inline constexpr std::string_view kTextNoServerTarget = "没有信令服务器目标";
inline constexpr std::string_view kTextUnsupportedDirectoryInfo = signaling::kTextUnsupportedDirectoryInfo;
inline constexpr std::string_view kTextUnexpectedHttpsDirectory = signaling::kTextUnexpectedHttpsDirectory;
inline constexpr std::string_view kTextClusterMismatch = "信令cluster不匹配，不允许跨独立目录降级";
inline constexpr std::string_view kTextUnregisterRejected = signaling::kTextUnregisterRejected;
inline constexpr std::string_view kTextCloseDeadline = signaling::kTextCloseDeadline;

inline constexpr std::uint64_t kSignalClosedCode = signaling::kSignalClosedCode;
inline constexpr std::string_view kSignalClosed = signaling::kSignalClosed;

inline constexpr std::chrono::nanoseconds kMaxConnectBudget = std::chrono::seconds(10);

struct SignalingTiming {
  // Given to every HTTPS client; zero or above 10 s is refused.
  std::chrono::nanoseconds https_connect_budget = std::chrono::seconds(10);
  std::chrono::nanoseconds renewal_interval = std::chrono::seconds(10);
  // Bounds the whole unregistration at close and its request.
  std::chrono::nanoseconds close_deadline = std::chrono::seconds(3);
  // The directory question on a rendezvous link.
  rpc::RpcTiming rpc{};
  // Each rendezvous dial.
  signaling::ConnectOptions connect{};
};

// Hands out `counter`'s value and raises it by one, atomically; the largest
// value is never handed out ("HTTPS instance identifier exhausted").
Result<std::uint64_t> take_instance_id(std::atomic<std::uint64_t>& counter);

// The value the process-wide counter of HTTPS link instances (from 1) will
// hand out next.
std::uint64_t next_https_instance_id();

using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
// The operating system's cryptographic generator.
Result<void> os_random(std::span<std::uint8_t> out);

// 16 bytes from `source`; its failure is "HTTPS lease randomness" (the cause
// attached), all zeros "invalid random lease owner".
Result<https_control_client::LeaseOwner> draw_lease_owner(const RandomSource& source = os_random);

// Opens the node's signalling link from `config` and checks its directory.
// `store` is the trust-on-first-use file for rendezvous servers without pins.
Task<Result<SignalingLink>> start_signaling_client(std::shared_ptr<node::PeerNode> node, config::NetworkConfig config,
                                                   std::optional<std::filesystem::path> store,
                                                   SignalingTiming timing = {});

// The link itself when `expected` is absent or equals the hub's cluster id;
// otherwise the link is closed and the failure returned.
Task<Result<SignalingLink>> check_directory_identity(SignalingLink link, std::optional<std::string> expected,
                                                     SignalingTiming timing = {});

// A rendezvous link: closed with 0 "signal closed". A relay link: marked
// closed, its renewal stopped, its lease given back within the close deadline.
// A second close of a relay link does nothing.
Task<Result<void>> close_signaling(SignalingLink link, SignalingTiming timing = {});

}  // namespace linkrill::signaling_start
