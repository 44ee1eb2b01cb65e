// The file server page's commands: the dispatcher and its table.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "net/common/task.hpp"
#include "platform/webview/shell.hpp"
#include "server/updates.hpp"

namespace corbel_gui {

// Every command the page may call, compared exactly (case-sensitively).
std::span<const std::string_view> server_command_names();

// Events the program sends to the page.
inline constexpr std::string_view kEventServerLog = "server-log";
inline constexpr std::string_view kEventBinarySyncing = "service-binary-syncing";
inline constexpr std::string_view kEventBinarySyncFinished = "service-binary-sync-finished";
inline constexpr std::string_view kEventUpdateAvailable = "update-available";
inline constexpr std::string_view kEventUpdateProgress = "update-progress";
inline constexpr std::string_view kEventUpdateInstalled = "update-installed";

// Background commands (install, uninstall, firewall check) running at once
// at most; one more is refused until one ends.
inline constexpr int kMaxCommandTasks = 2;

// Where the update commands run, and with which settings (which must
// outlive every call); without it they fail.
struct ServerCommandContext {
  linkrill::Executor executor;
  const ServerUpdates* updates = nullptr;
};
void set_server_command_context(std::optional<ServerCommandContext> context);

// Answers `call` when its name is one of the page's commands; false for any
// other name, which the shell then refuses as unknown. "svc_log" takes an
// optional `from` (null or a position it answered before): with it the
// answer is {"lines": [...], "next": position}, the lines after that
// position, so that polling neither loses nor repeats a line.
bool dispatch_server_command(linkrill::platform::Shell& shell, linkrill::platform::PageCall& call);

}  // namespace corbel_gui
