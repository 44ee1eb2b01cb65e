// The desktop window role.
#pragma once

#include <span>
#include <string>

#include "platform/webview/window.hpp"

namespace corbel_gui {

// The page files of the file server's window, embedded in the program.
const linkrill::platform::PageFiles& page_files();

// Title, size and page of the window.
linkrill::platform::WindowSpec window_spec();

// Installs the panic hook and runs the window until it closes; returns the
// process status.
int run_window(std::span<const std::string> args);

}  // namespace corbel_gui
