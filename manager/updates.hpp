// The manager's self-update: its updater from the build's settings and the
// deployment configuration, and the page commands "check_update" and
// "apply_update" with their events.
#pragma once

#include <optional>

#include "manager/app_state.hpp"
#include "platform/updater/notifier.hpp"
#include "platform/webview/shell.hpp"

namespace ferrant_gui {

namespace updater = linkrill::platform::updater;

// The updater for the configured update servers (read on the pool).
linkrill::Task<updater::Outcome<updater::Updater>> build_updater(const App& app);

linkrill::Task<updater::Outcome<std::optional<updater::UpdateNotes>>> check_update(const App& app);

// Never answers on success: the program restarts.
linkrill::Task<void> apply_update(App& app, linkrill::platform::Shell& shell, linkrill::platform::Responder respond);

// The set-up hook: the start-up notifier with the manager's check.
void setup_update_notifier(App& app, linkrill::platform::Shell& shell, updater::NotifierTimings timings = {});

}  // namespace ferrant_gui
