// The window's start-up work: its log goes to the page as "server-log"
// events (filtered like the service log), and four tasks that need no user:
// taking over the files of the per-user folder earlier versions used,
// bringing the installed service program up to this one, restoring a
// service a maintenance left stopped, and the update notifier. A task's
// failure is written to panic.log and never ends the window.
#pragma once

#include <filesystem>
#include <chrono>
#include <functional>
#include <string_view>

#include "net/common/task.hpp"
#include "platform/webview/shell.hpp"
#include "server/data_dir.hpp"

namespace corbel_gui {

inline constexpr const char* kOldAppFolderName = "com.orvelle.corbel";

// Emits the kept text of one formatted log line as "server-log".
void forward_log_line(linkrill::platform::Shell& shell, std::string_view bytes);

// Points every logger of the process at forward_log_line, with the level
// filter of VANTREL_LOG ("info" when unset or invalid).
void install_window_logging(linkrill::platform::Shell& shell);

// Copies "server-config.json" and the identity from `old_folder` into the
// data folder where they are missing there. Fails only when the data folder
// is unavailable ("共享数据目录不可用" and the cause).
Outcome migrate_data_dir(const std::filesystem::path& old_folder);

// Replaces a differing installed service program through the elevated
// "--sync-service-binary" role, telling the page before and after.
// `pause` is the wait between the announcement and the work.
void auto_sync_service_binary(linkrill::platform::Shell& shell,
                              std::chrono::milliseconds pause = std::chrono::milliseconds(600));

// The set-up hook: logging first, then the tasks; waits for none of them.
// Their events reach `window` until close_page_events.
void setup_app(linkrill::platform::Shell& window, linkrill::Executor executor);
// Called once the window has closed.
void close_page_events();

}  // namespace corbel_gui
