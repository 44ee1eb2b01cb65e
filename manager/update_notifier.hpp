// The start-up update notifier: a while after the window opens, ask for a
// newer release and tell the page with "update-available" when there is one;
// no release and every failure stay silent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "net/common/async.hpp"
#include "platform/webview/shell.hpp"

namespace ferrant_gui {

struct UpdateNotes {
  std::string version;
  std::optional<std::string> notes;
};

// The release check; the self-updater supplies it.
using UpdateCheck = std::function<linkrill::Task<linkrill::Result<std::optional<UpdateNotes>>>()>;

struct NotifierTimings {
  std::chrono::milliseconds delay{5000};
};

// Spawns the notifier and returns at once; the task is not kept.
void setup_update_notifier(linkrill::Executor executor, linkrill::platform::Shell& shell, UpdateCheck check,
                           NotifierTimings timings = {});

}  // namespace ferrant_gui
