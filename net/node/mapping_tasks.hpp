// The node's router port mapping: one mapping for its shared socket, set up
// and confirmed through the operator's own STUN servers, recorded as the
// node's confirmed mapping, kept alive by a lease task until stopped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "net/common/error.hpp"
#include "net/common/task.hpp"
#include "net/config/port_mapping_config.hpp"
#include "net/node/node.hpp"
#include "net/port_mapping/session.hpp"

namespace linkrill::node {

inline constexpr std::string_view kTextNoConfirmServers = "端口映射要求显式受控STUN确认池，不使用ambient服务器";
inline constexpr std::string_view kTextSetupBudget = "映射setup预算耗尽；未清理的租约自然到期";
inline constexpr std::string_view kTextMappingGone = "映射候选失效";
inline constexpr std::string_view kTextLeaseTaskFailed = "映射任务退出失败";

// The set-up budget is `session_seconds` of `timings.second` each.
struct MappingTaskTiming {
  port_mapping::MappingTimings timings;
};

// Replaces any running lease task by a new mapping, or leaves the node
// without one when mapping is not configured or disabled. An invalid
// configuration fails first and leaves a running lease task alone.
Task<Result<void>> start_port_mapping(std::shared_ptr<PeerNode> node, std::optional<config::PortMappingConfig> config,
                                      MappingTaskTiming timing = {});

// Stops the lease task, if one runs, and waits for it to end.
Task<Result<void>> stop_port_mapping(std::shared_ptr<PeerNode> node);

// Time left on the lease of `mapping`; zero once it ended or is no longer valid.
std::chrono::nanoseconds mapping_round_deadline(const port_mapping::PortMapping& mapping);

}  // namespace linkrill::node
