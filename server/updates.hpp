// The file server's self-update: its updater from the build's settings and
// the deployment configuration, the release check and the start-up notifier
// shared with the manager, and "apply_update", which stops the service
// around replacing the program.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/notifier.hpp"
#include "platform/webview/shell.hpp"
#include "server/service_control.hpp"
#include "server/version.hpp"

namespace corbel_gui {

namespace updater = linkrill::platform::updater;

// The bracket around replacing the service's program. `stop` is given a
// budget and answers whether the service had been running; `finish` is given
// that and the operation's result and answers the final result.
struct MaintenanceBracket {
  std::function<std::expected<bool, std::string>(std::chrono::milliseconds budget)> stop;
  std::function<std::expected<void, std::string>(bool was_running, std::expected<void, std::string> result)> finish;
};

struct ServerUpdates {
  updater::UpdaterSettings settings = updater::configured_settings("corbel_gui", "/server/latest.json", kProgramVersion);
  // The deployment configuration's `update_servers` when unset.
  std::function<std::vector<std::string>()> update_servers;
  // restart_program when unset.
  std::function<linkrill::Result<void>()> restart;
  // The service's own maintenance bracket unless a caller swaps it.
  MaintenanceBracket maintenance{stop_for_maintenance, finish_maintenance};
  std::chrono::milliseconds maintenance_budget{15000};
  std::chrono::milliseconds restart_delay{1200};
};

// The window's own settings, alive as long as the process.
const ServerUpdates& server_updates();

updater::Outcome<updater::Updater> build_updater(const ServerUpdates& updates);

// "check_update": the notes of a newer release, or nothing.
linkrill::Task<updater::Outcome<std::optional<updater::UpdateNotes>>> check_update(const ServerUpdates& updates);

// "apply_update": returns only with a failure text; on success the program
// restarts. `updates` must outlive the call.
linkrill::Task<updater::Outcome<void>> apply_update(const ServerUpdates& updates, linkrill::platform::Shell& shell);

// The start-up notifier (a task of the window's set-up); `updates` must
// outlive it.
void setup_update_notifier(linkrill::Executor executor, linkrill::platform::Shell& shell, const ServerUpdates& updates,
                           updater::NotifierTimings timings = {});

}  // namespace corbel_gui
