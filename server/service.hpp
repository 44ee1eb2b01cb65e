// The service role: the data folder is prepared, the process is handed to
// the service manager's dispatcher, and service_main reports the service's
// states, takes stop and shutdown requests, runs the service core on the
// runtime and gives it a bounded time to finish. The process-wide shutdown
// flag and notification tell the core that a stop was asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "net/common/task.hpp"
#include "server/data_dir.hpp"

namespace corbel_gui {

inline constexpr const char* kServiceName = "VANTRELFileServer";

struct ServiceTimings {
  // From the pass that took the stop request to the forced stop.
  std::chrono::milliseconds stop_budget{20000};
  // How long one pass of the wait loop waits for the core's outcome.
  std::chrono::milliseconds pass{200};
  // How long the runtime's tasks get once the core is done or given up.
  std::chrono::milliseconds runtime_shutdown{5000};
};

// What the service role calls that other parts of the program provide; the
// defaults stand in until they exist.
struct ServiceHooks {
  // Protects the data folder before the service starts (default: nothing).
  std::function<Outcome(const std::filesystem::path& data_dir)> harden_data_dir;
  // Records a failure in the status file that the window reads (default: nothing).
  std::function<void(const std::filesystem::path& data_dir, const std::string& text)> mark_status_error;
  // The service core; its outcome is the service's (default: waits for the
  // shutdown request and succeeds).
  std::function<linkrill::Task<Outcome>(std::filesystem::path data_dir)> run_core;
  ServiceTimings timings;
};

// Set before run_service_dispatcher; read by the service thread.
ServiceHooks& service_hooks();

// Blocks until the service has stopped; a failure text when the dispatcher,
// the data folder or its protection failed. The manager's contact comes
// first: nothing touches the data folder before it; a failure after it is
// reported to the manager as STOPPED with exit code 1.
Outcome run_service_dispatcher();

// The control handler: STOP and SHUTDOWN queue a stop request; other known
// codes succeed without action; unknown ones answer 120.
uint32_t service_control_handler(uint32_t control);

// Set once, on the first stop request, and never cleared.
bool shutdown_requested();
// Sets the flag, then wakes every waiter of the notification.
void request_shutdown();
// Completes once the shutdown flag is set.
linkrill::Task<void> service_shutdown_wait();

}  // namespace corbel_gui
