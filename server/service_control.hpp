// The file server's small synchronous operations on its own service: ask
// its state or process id, start it, stop it, wait until it has stopped,
// and the maintenance bracket that stops a running service before its
// program is replaced or it is restarted and brings it back afterwards.
// The bracket keeps the marker restart-service.flag in the data folder
// while a running service it stopped is not yet back, so that the next
// window start can restore it. No call keeps a service-manager handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/service_manager/service_manager.hpp"
#include "server/data_dir.hpp"

namespace corbel_gui {

using ServiceState = linkrill::service_manager::ServiceState;

inline constexpr const char* kRestartMarker = "restart-service.flag";

// Stop budgets the callers pass.
inline constexpr std::chrono::milliseconds kInstallStopBudget{10000};
inline constexpr std::chrono::milliseconds kWindowStopBudget{10000};
inline constexpr std::chrono::milliseconds kSyncStopBudget{15000};
inline constexpr std::chrono::milliseconds kUpdateStopBudget{15000};

struct ServiceControlTimings {
  // Longest sleep between two state queries while waiting for a stop.
  std::chrono::milliseconds stop_poll{500};
  // Passes of the restoration and the pause between two of them.
  int restore_passes = 11;
  std::chrono::milliseconds restore_pause{500};
  // The window's restore task waits this long after start.
  std::chrono::milliseconds restore_delay{500};
};
// Process-wide; tests shorten it.
ServiceControlTimings& service_control_timings();

// nullopt: not installed.
std::expected<std::optional<ServiceState>, std::string> query_service_state();
// The process id while RUNNING; nullopt in every other state and when the
// service is not installed.
std::expected<std::optional<uint32_t>, std::string> query_service_pid();
Outcome start_service();
// Succeeds without sending a control when the service is already STOPPED.
Outcome stop_service();
Outcome wait_service_stopped(std::chrono::milliseconds budget);
// Polls until the service is no longer registered: a deleted service stays,
// marked for delete, until its process has ended, and an install meeting it
// then fails.
Outcome wait_service_gone(std::chrono::milliseconds budget);

// Root's maintenance (install, uninstall, sync, update) holds the service
// manager's lock: ordinary users' starts and stops are refused meanwhile, so
// none of theirs comes between root's stop and what follows it. Held by the
// process, counted, released with the last holder. Other callers cannot
// lock and get an empty holder.
class MaintenanceLock {
 public:
  MaintenanceLock() = default;
  MaintenanceLock(MaintenanceLock&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  MaintenanceLock& operator=(MaintenanceLock&& o) noexcept;
  ~MaintenanceLock();

 private:
  friend std::expected<MaintenanceLock, std::string> lock_for_maintenance();
  bool held_ = false;
};
std::expected<MaintenanceLock, std::string> lock_for_maintenance();

// Whether the service had been running (and is now stopped). Run as root,
// it holds the maintenance lock until finish_maintenance (or its own
// failure), and a service on the way to RUNNING or STOPPED is waited for.
std::expected<bool, std::string> stop_for_maintenance(std::chrono::milliseconds budget);
// Given what stop_for_maintenance returned and the maintenance's result:
// the final result.
Outcome finish_maintenance(bool was_running, Outcome result);
// Lets go of the lock stop_for_maintenance took without finishing (an
// update whose restart failed leaves the restoring to the next start).
void release_maintenance_lock();
Outcome restore_service_state();

// Writes ("1") or deletes the restart marker; a missing marker counts as deleted.
Outcome set_recovery_intent(bool on);
// set_recovery_intent, falling back to an elevated run when the data folder
// is not writable for the caller.
Outcome request_recovery_intent(bool on);

// The window's start-up restore: brings back a service that a maintenance
// left stopped, as the marker says. `server_log` gets the text the page shows.
void restore_service_after_update(const std::function<void(const std::string&)>& server_log);

}  // namespace corbel_gui
