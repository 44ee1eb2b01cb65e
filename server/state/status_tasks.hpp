// The two background tasks of the service that keep the status file fresh,
// and the status lock that they share with the service core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/common/clock.hpp"
#include "net/common/sync.hpp"
#include "server/state/status.hpp"

namespace corbel_gui::status {

// The record and the status lock that the core and both tasks share.
using SharedStatus = std::shared_ptr<linkrill::Locked<ServiceStatusData>>;

struct StatusTimings {
  std::chrono::nanoseconds period = std::chrono::seconds(2);
};

// Completes once the service is asked to stop; must honour cancellation.
using ShutdownWait = std::function<linkrill::Task<Result<void>>()>;

// The local port of the node's shared socket; nothing when unknown.
using LocalPort = std::function<std::optional<uint16_t>()>;

// The online flag: stored by the connection loop, read by the status monitor,
// which a change wakes so that the phase reaches the file when it changes,
// not at the monitor's next round.
class OnlineFlag {
 public:
  bool load() const { return value_.load(); }
  void store(bool online) {
    if (value_.exchange(online) != online) changed_.notify_all();
  }
  // For waiting: read the epoch before the flag, then wait since it.
  uint64_t epoch() const { return changed_.epoch(); }
  linkrill::Task<Result<void>> changed_since(uint64_t epoch) { return changed_.wait_since(epoch); }

 private:
  std::atomic<bool> value_{false};
  linkrill::Notify changed_;
};

// Rewrites the status file every period, changing no field, until stopped.
linkrill::Task<void> status_heartbeat_task(SharedStatus status, std::filesystem::path data_dir, ShutdownWait shutdown,
                                           StatusTimings timings = {},
                                           std::shared_ptr<const linkrill::Clock> clock = linkrill::real_clock());

// At once, then every period and whenever the flag changes: phase "online"
// or "offline" from the online flag, with the mounts, the port and the
// matching error text.
linkrill::Task<void> status_monitor_task(std::vector<std::string> mounts, std::filesystem::path data_dir,
                                         std::shared_ptr<OnlineFlag> online, LocalPort local_port,
                                         SharedStatus status, ShutdownWait shutdown, StatusTimings timings = {},
                                         std::shared_ptr<const linkrill::Clock> clock = linkrill::real_clock());

}  // namespace corbel_gui::status
