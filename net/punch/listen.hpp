// The listening side of one punch request: answer the dialling peer's
// candidates with the node's own, wait for its `Go`, keep the router open
// with probes, then either race connections to the peer and hand the winner
// to the file service, or let the peer dial in under an admission window
// (and, for a reliable request, a nomination ticket).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/node/gather.hpp"
#include "net/node/punch_task.hpp"
#include "net/punch/race.hpp"
#include "net/punch/signal.hpp"
#include "net/rpc/rpc.hpp"

namespace linkrill::punch {

inline constexpr std::size_t kMaxServingTasks = 64;
inline constexpr std::uint32_t kReadyTtlMs = 30'000;

inline constexpr std::string_view kTextGatherNetworkChanged = "候选采集期间网络变化";
inline constexpr std::string_view kTextV2NeedsReliable = "V2要求可靠信令";
inline constexpr std::string_view kTextGoTimedOut = "等待Go超时";
inline constexpr std::string_view kTextRouteClosed = "路由关闭";
inline constexpr std::string_view kTextExpectedGo = "预期Go";
inline constexpr std::string_view kTextGoNetworkChanged = "等待Go期间网络变化";
inline constexpr std::string_view kTextNoDialCandidates = "无候选拨号";
inline constexpr std::string_view kTextDialNetworkChanged = "拨号期间网络变化";
inline constexpr std::string_view kNetworkEpochChanged = "network epoch changed";
inline constexpr std::string_view kTextOwnerCancelled = "监听服务所有者已取消";
inline constexpr std::string_view kTextServingTaskLimit = "监听服务task超限";

struct ListenTiming {
  std::chrono::nanoseconds go_wait = std::chrono::seconds(10);
  // How long the waiting side keeps probing while the peer dials in; a
  // reliable request's wait ends sooner when the peer's nomination arrives.
  std::chrono::nanoseconds dialled_wait = std::chrono::seconds(6);
  ProbeTiming probe;
  RaceTiming race;
  NominationTiming nomination;
  rpc::RpcTiming rpc;
  node::GatherOptions gather;
};

// Works on one request to its end; the error names the step that failed.
Task<Result<void>> handle_punch_request(node::PunchTaskInputs inputs, ListenTiming timing = {});

// The handler the signalling listener is given.
node::PunchHandler punch_handler(ListenTiming timing = {});

}  // namespace linkrill::punch
