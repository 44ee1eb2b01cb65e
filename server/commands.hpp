// The file server page's commands. Until their handlers are built each one
// answers with a failure naming it, so the page can already be wired up.
#pragma once

#include <span>
#include <string_view>

#include "platform/webview/shell.hpp"

namespace corbel_gui {

// Every command the page may call, compared exactly (case-sensitively).
std::span<const std::string_view> server_command_names();

// Answers `call` when its name is one of the page's commands; false for any
// other name, which the shell then refuses as unknown.
bool dispatch_server_command(linkrill::platform::Shell& shell, linkrill::platform::PageCall& call);

}  // namespace corbel_gui
