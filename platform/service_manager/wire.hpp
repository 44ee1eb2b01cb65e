// The manager's wire: each message is a 4-byte little-endian length and that
// many bytes of one JSON object. Shared by the client, the service side and
// the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/service_manager/service_manager.hpp"

namespace linkrill::service_manager::wire {

using nlohmann::json;

inline constexpr std::size_t kMaxFrame = 64 * 1024;

std::string encode(const json& message);

enum class Take { Need, Frame, TooLarge };
// Takes one whole frame's payload off the front of `buffer` when it holds one.
Take take_frame(std::string& buffer, std::string& payload);

// Blocking exchange on a connected socket; kRpcServerUnavailable when the
// peer is gone, kServiceRequestTimeout when nothing came within `timeout`.
ScResult<void> send_frame(int fd, const json& message);
ScResult<json> recv_frame(int fd, std::chrono::milliseconds timeout);

// A started service finds its end of a socket pair from the manager on this
// descriptor, named again in this variable.
inline constexpr int kServiceFd = 3;
inline constexpr const char* kServiceFdVariable = "LINKRILL_SERVICE_MANAGER_FD";

// Opens a stream connection to the manager's socket.
ScResult<int> connect_socket();

json config_to_json(const ServiceConfig& c);
json status_to_json(const ServiceStatus& s);
ServiceStatus status_from_json(const json& j);

// Names of the daemon's operations.
inline constexpr const char* kOpConnect = "connect";
inline constexpr const char* kOpOpen = "open";
inline constexpr const char* kOpCreate = "create";
inline constexpr const char* kOpClose = "close";
inline constexpr const char* kOpChangeConfig = "change_config";
inline constexpr const char* kOpFailureActions = "failure_actions";
inline constexpr const char* kOpSetSecurity = "set_security";
inline constexpr const char* kOpDelete = "delete";
inline constexpr const char* kOpStart = "start";
inline constexpr const char* kOpControl = "control";
inline constexpr const char* kOpQuery = "query";
inline constexpr const char* kOpLock = "lock";
inline constexpr const char* kOpUnlock = "unlock";
// Service side.
inline constexpr const char* kOpDispatch = "dispatch";
inline constexpr const char* kOpStatus = "status";
inline constexpr const char* kOpControlResult = "control_result";
// Daemon to service.
inline constexpr const char* kOpStopped = "stopped";

}  // namespace linkrill::service_manager::wire
