// The start-up update notifier both programs run: a while after the window
// opens, ask for a newer release and tell the page with "update-available"
// when there is one; no release and every failure stay silent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "net/common/task.hpp"
#include "platform/updater/updater.hpp"
#include "platform/webview/shell.hpp"

namespace linkrill::platform::updater {

// {"version", "notes"} in this order; notes null when the release has none.
nlohmann::ordered_json notes_json(const UpdateNotes& notes);

// The release check, as check_for_update answers it.
using UpdateCheck = std::function<Task<Outcome<std::optional<UpdateNotes>>>()>;

struct NotifierTimings {
  std::chrono::milliseconds delay{5000};
};

// Spawns the notifier and returns at once; the task is not kept.
void spawn_update_notifier(Executor executor, Shell& shell, UpdateCheck check, NotifierTimings timings = {});

// The "update-progress" payload: {"downloaded", "total"} with total null
// when the length was not announced.
nlohmann::ordered_json progress_json(uint64_t downloaded, std::optional<uint64_t> total);

}  // namespace linkrill::platform::updater
