// Where things live: the running program's folder and the well-known data
// and program folders, named by the same environment variables as on
// Windows, with Linux defaults when a variable is unset.
#pragma once

#include <filesystem>
#include <string_view>

#include "net/common/error.hpp"

namespace linkrill {

// The folder holding the running executable.
Result<std::filesystem::path> program_dir();

// The folder an environment variable names when it is set and not empty;
// otherwise "ProgramData" -> /var/lib, "ProgramFiles" -> /opt,
// "LOCALAPPDATA" -> $XDG_DATA_HOME or ~/.local/share. Any other unset
// variable is an error of kind NotFound.
Result<std::filesystem::path> env_folder(std::string_view name);

// The per-user roaming application data folder: $XDG_CONFIG_HOME or ~/.config.
Result<std::filesystem::path> roaming_app_data();

}  // namespace linkrill
