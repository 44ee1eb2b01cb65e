// The service manager daemon: keeps the registered services in one state
// file, listens on a Unix socket for the client and service sides, starts
// services as child processes with a fixed environment, relays controls to
// them (queued per service in arrival order, each answered within the
// control time-out), and restarts a service that ends without reporting
// STOPPED after its failure-action delay. The processes it started are
// recorded beside the state file; those that outlived an earlier manager
// are ended when the next one starts. One thread, one poll loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "net/common/error.hpp"

namespace linkrill::service_manager {

// Clients wait this long for any answer; the daemon's waits for a service
// stay well below it, so that every answer comes while its caller waits.
inline constexpr std::chrono::milliseconds kCallTimeout{45000};
inline constexpr std::chrono::milliseconds kMaxServiceWait{40000};

struct DaemonOptions {
  std::filesystem::path socket;
  std::filesystem::path state_file;
  // A started service must contact the manager within this time.
  std::chrono::milliseconds contact_timeout{30000};
  // A service's handler must answer a control within this time.
  std::chrono::milliseconds control_timeout{30000};
  // An ordinary user's connection with no request for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // Added to every service's environment on top of PATH, LANG and the socket.
  std::vector<std::pair<std::string, std::string>> env;
};

inline constexpr const char* kDefaultStateFile = "/var/lib/linkrill-service-manager/services.json";

// Runs until SIGTERM or SIGINT; the services still running are then killed.
// Fails when the socket cannot be bound or the state file is unreadable.
Result<void> run_daemon(const DaemonOptions& options);

}  // namespace linkrill::service_manager
