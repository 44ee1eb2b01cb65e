// The page command dispatcher: the 25 commands the manager's page may call,
// their argument keys, and whether each runs at once on the window's thread
// or as a task on the runtime.
#pragma once

#include <span>
#include <string_view>

#include "manager/app_state.hpp"
#include "platform/webview/shell.hpp"

namespace ferrant_gui {

// Handles `call` when its name is one of the page's commands (compared
// exactly); false otherwise.
bool dispatch_command(App& app, linkrill::platform::Shell& shell, linkrill::platform::PageCall& call);

// The dispatcher to hand to a shell; `app` must outlive it.
linkrill::platform::Dispatcher make_dispatcher(App& app);

// Every command name, for tests and the page.
std::span<const std::string_view> command_names();

}  // namespace ferrant_gui
