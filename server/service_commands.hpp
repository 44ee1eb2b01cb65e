// What the page's service commands compute: the service's view from the
// service manager and the status file, and the service log's kept lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/service_control.hpp"
#include "server/state/status.hpp"

namespace corbel_gui {

// A heartbeat this old or older says nothing about the service any more.
inline constexpr uint64_t kHeartbeatFreshSeconds = 16;
inline constexpr const char* kTextHeartbeatStale = "服务状态心跳已过期，当前可用性未知";
// Kept lines one svc_log answer holds at most.
inline constexpr std::size_t kLogLinesPerAnswer = 200;
// Bytes of the log one answer reads at most.
inline constexpr std::size_t kLogReadLimit = 4u << 20;

// "start_pending", "stop_pending", "running" or "stopped".
std::string_view service_state_name(std::optional<ServiceState> state);

// The view from the manager's state, the status file's record (nothing when
// unreadable), the service's process id query and the time in Unix seconds.
std::expected<nlohmann::ordered_json, std::string> service_status_view(
    std::optional<ServiceState> state, const std::optional<status::ServiceStatusData>& record,
    const std::function<std::expected<std::optional<uint32_t>, std::string>()>& query_pid, uint64_t now);

// svc_status on this machine at `now`.
std::expected<nlohmann::ordered_json, std::string> svc_status(uint64_t now);

// The last kept texts of "service.log" in `data_dir`, oldest first.
std::vector<std::string> service_log_tail(const std::filesystem::path& data_dir);

// Kept texts after a position in the log, and the position after them. A
// position names the file by its identity and an offset in it, so that the
// lines of a file rotated away since are still read to their end first. No
// position: the tail, and the position at the log's end.
struct LogPage {
  std::vector<std::string> lines;
  std::string next;
};
LogPage service_log_since(const std::filesystem::path& data_dir, const std::optional<std::string>& position);

}  // namespace corbel_gui
