// The file server's data folder: `VANTREL` inside the folder named by
// ProgramData (/var/lib when unset here). Every role and window command
// keeps its files there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corbel_gui {

// A failure of the file server's own operations: one user-visible text.
using Outcome = std::expected<void, std::string>;

// Touches nothing on disk.
std::filesystem::path data_dir_path();

// The path, after creating it with its parents when it does not exist (as
// anything at all); failure "创建数据目录失败: " and the system's text.
std::expected<std::filesystem::path, std::string> ensure_data_dir();

}  // namespace corbel_gui
