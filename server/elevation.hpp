// Privileged actions from the window: the same executable run again through
// an elevator (pkexec, sudo -n, or nothing when already root) with a role
// switch and a request id, and the result file that role left in the data
// folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/data_dir.hpp"

namespace corbel_gui {

struct Elevator {
  // How the variables the roles need reach the elevated run.
  enum class Env {
    Inherit,      // no elevator: the child inherits our environment
    Assignments,  // sudo: NAME=VALUE words before the program (needs SETENV)
    EnvProgram,   // pkexec and others: /usr/bin/env NAME=VALUE before the program
  };
  std::vector<std::string> prefix;  // empty: run directly
  Env env = Env::Inherit;
  // Exit statuses by which the elevator itself says it refused.
  std::vector<int> refused;
};

// "pkexec", "sudo -n", ...: words split on white space; empty text: none.
Elevator elevator_from_text(std::string_view text);
// VANTREL_ELEVATOR when set (empty: none); else none for root, pkexec otherwise.
Elevator default_elevator();

struct ElevationSettings {
  std::optional<Elevator> elevator;  // unset: default_elevator()
  // Unset: the executable recorded at start.
  std::optional<std::filesystem::path> executable;
  int result_reads = 25;
  std::chrono::milliseconds read_pause{200};
};
// Process-wide; the program and tests set it before use.
ElevationSettings& elevation_settings();

// Records the running executable's path; call first thing in main, since an
// update may replace the file later.
void remember_executable_path();

// Variables passed on to the elevated run when they are set here.
inline constexpr const char* kElevatedEnvironment[] = {"ProgramData", "ProgramFiles", "VANTREL_LOG",
                                                       "LINKRILL_SERVICE_MANAGER_SOCKET"};

// Runs the program elevated with `argument_text` (role switches and values
// separated by single spaces) and "--request-id <new id>", waits for it and
// returns the outcome the role recorded.
Outcome run_elevated(std::string_view argument_text);

}  // namespace corbel_gui
