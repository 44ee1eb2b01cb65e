// panic.log beside the executable: what ended the window role, with a
// backtrace, appended and never rotated.
#pragma once

#include <filesystem>
#include <string_view>

namespace corbel_gui {

// panic.log in the executable's folder, or in the working folder when that
// cannot be found.
std::filesystem::path panic_log_path();

// Appends "PANIC <info>\n<backtrace>" to `log`; every failure is ignored.
void write_panic_log(const std::filesystem::path& log, std::string_view info);

// From now on an uncaught exception or std::terminate writes the log and
// ends the process with status 101.
void install_panic_hook(std::filesystem::path log);

}  // namespace corbel_gui
