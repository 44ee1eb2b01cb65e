// The manager program's body.
#pragma once

#include "platform/webview/shell.hpp"

namespace ferrant_gui {

// The page files of the manager's window, embedded in the program.
const linkrill::platform::PageFiles& page_files();

// Logging, the shared state, the dispatcher and the window; returns the
// process exit code when the window has closed.
int run_manager();

}  // namespace ferrant_gui
