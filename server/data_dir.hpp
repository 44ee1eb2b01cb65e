// The file server's data folder: `VANTREL` inside the folder named by
// ProgramData (/var/lib when unset here). Every role and window command
// keeps its files there, and the deployment configuration is looked up
// there too.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corbel_gui {

// A failure of the file server's own operations: one user-visible text.
using Outcome = std::expected<void, std::string>;

// Touches nothing on disk.
std::filesystem::path data_dir_path();

// For any role run as root: its variables come from whoever started it (a
// user through sudo, say), so ProgramData is dropped (the default counts)
// unless root alone can change that folder (linkrill::program_data_folder);
// the same for ProgramFiles, which then means /opt.
void distrust_callers_program_data();

// The path, after creating it with its parents (each 0755, whatever the
// umask) when it does not exist (as anything at all); failure
// "创建数据目录失败: " and the system's text.
std::expected<std::filesystem::path, std::string> ensure_data_dir();
// The same, leaving the system's code of a failure in `ec`.
std::expected<std::filesystem::path, std::string> ensure_data_dir(std::error_code& ec);

}  // namespace corbel_gui
