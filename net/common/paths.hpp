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

// The ProgramData folder a process would use given the variable's value:
// the value, and /var/lib when it is unset or empty. For a run as root that
// another user started (its variables come from that user), the value also
// gives way to /var/lib unless root_alone_writes(value) holds.
std::filesystem::path program_data_folder(const char* value, bool for_root);

// True when `dir` is absolute, holds no ".." component, and it and every
// folder above it, as the kernel walks them, are real folders (no symbolic
// links) owned by root that no one else can write; a
// folder above it may be a sticky one (/tmp), since no one else can replace
// root's entries there.
bool root_alone_writes(const std::filesystem::path& dir);

// The per-user roaming application data folder: $XDG_CONFIG_HOME or ~/.config.
Result<std::filesystem::path> roaming_app_data();

}  // namespace linkrill
