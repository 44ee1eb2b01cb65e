// Privileged actions from the window: the same executable run again through
// an elevator (pkexec, sudo -n, or nothing when already root) with a role
// switch and a request id, and the result file that role left in the data
// folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/data_dir.hpp"

namespace corbel_gui {

struct Elevator {
  // How the variables the roles need reach the elevated run. The program
  // always follows the elevator directly, so that its prompt and its rules
  // name the program itself; no variable is ever set on its command line.
  enum class Env {
    Inherit,  // no elevator: the child inherits our environment
    Kept,     // sudo: those of kElevatedEnvironment that its env_keep names
    Reset,    // pkexec and others: none; the elevated run uses the defaults
  };
  std::vector<std::string> prefix;  // empty: run directly
  Env env = Env::Inherit;
  // Exit statuses by which the elevator itself says it refused.
  std::vector<int> refused;
  // When set, such a status is a refusal only if the elevator's standard
  // error holds one of these: pkexec ends 127 also when it could not ask at
  // all (no polkit daemon, no authentication agent).
  std::vector<std::string> refusal_words;
};

// The failure of an elevator that could not ask for consent, with the first
// line it printed.
inline constexpr const char* kTextElevatorCouldNotAsk = "需要管理员权限——无法请求授权：";
inline constexpr const char* kTextElevatorOtherWay =
    "；可设置 VANTREL_ELEVATOR 改用其他提权方式（如 VANTREL_ELEVATOR=\"sudo -n\"，需相应的 sudoers 条目）";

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
// The settings' executable, else the one recorded at start, else the
// current one; failure "无法定位程序: " and the system's text.
std::expected<std::filesystem::path, std::string> running_executable_path();

// Variables the elevated run reads; an elevator that keeps variables is
// told to keep these (sudo: env_keep), and no others.
inline constexpr const char* kElevatedEnvironment[] = {"ProgramData", "ProgramFiles", "VANTREL_LOG",
                                                       "LINKRILL_SERVICE_MANAGER_SOCKET"};

// The data folder as the elevated run will see it: what it is given by the
// variables it keeps, ProgramData only when root alone can change it.
std::filesystem::path elevated_data_dir_path(const Elevator& elevator);

// Runs the program elevated with `argument_text` (role switches and values
// separated by single spaces) and "--request-id <new id>", waits for it and
// returns the outcome the role recorded.
Outcome run_elevated(std::string_view argument_text);

}  // namespace corbel_gui
