// The desktop window role.
#pragma once

#include <span>
#include <string>

namespace corbel_gui {

// Installs the panic hook and runs the window until it closes; returns the
// process status.
int run_window(std::span<const std::string> args);

}  // namespace corbel_gui
