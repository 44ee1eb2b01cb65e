// The file server's entry: the command line picks exactly one role, the
// service, one of the one-shot maintenance roles, or the window. One-shot
// roles report to whoever started them through install-result-<id>.json in
// the data folder.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/data_dir.hpp"

namespace corbel_gui {

enum class Role {
  Service,
  InstallService,
  UninstallService,
  SyncServiceBinary,
  ApplyConfig,
  RegenIdentity,
  RecoveryIntent,
  Window,
};

struct RoleSwitch {
  std::string_view flag;
  Role role;
};

// In the order in which they are looked for: the first found anywhere wins.
inline constexpr RoleSwitch kRoleSwitches[] = {
    {"--service", Role::Service},
    {"--install-service", Role::InstallService},
    {"--uninstall-service", Role::UninstallService},
    {"--sync-service-binary", Role::SyncServiceBinary},
    {"--apply-config", Role::ApplyConfig},
    {"--regen-identity", Role::RegenIdentity},
    {"--recovery-intent", Role::RecoveryIntent},
};

// `args` as the process got them, the program path first.
Role select_role(std::span<const std::string> args);

// Exactly 32 ASCII hexadecimal digits, either case.
bool is_valid_request_id(std::string_view id);
// The value after the first "--request-id" when it is a valid id.
std::optional<std::string> request_id(std::span<const std::string> args);

// {"error":null|text,"ok":bool,"request_id":id}, compact, in that key order.
std::string elevation_result_json(std::string_view id, const Outcome& result);

// The outcome a result file records for request `id`; `bytes` is the file's
// content, nothing when no file could be read.
Outcome read_elevation_result(std::string_view id, const std::optional<std::string>& bytes);

// Writes the result file (mode 0644, through folder::replace_file_at) when a
// valid request id is present and the data folder may be written (failures
// to write are ignored); returns the process status: 1 when the role failed.
int write_elevation_result(std::span<const std::string> args, const Outcome& result);

// The value of "--apply-config" (empty when it is the last argument),
// trimmed, hex-decoded and checked as UTF-8.
std::expected<std::string, std::string> decode_config_payload(std::span<const std::string> args);

// The work of each role, every entry set; other modules provide them.
struct RoleHandlers {
  std::function<Outcome()> run_service;
  std::function<Outcome()> install_service;
  std::function<Outcome()> uninstall_service;
  std::function<Outcome()> sync_service_binary;
  // Given the decoded share configuration text.
  std::function<Outcome(const std::string& config_json)> apply_config;
  std::function<Outcome()> regen_identity;
  std::function<Outcome(bool on)> set_recovery_intent;
  std::function<int(std::span<const std::string> args)> run_window;
};

// Whether this process has root's rights on behalf of another user: through
// sudo or pkexec (SUDO_UID, PKEXEC_UID), or with differing real and
// effective user ids.
bool run_for_another_user();
inline constexpr std::string_view kTextRootForAnotherUser =
    "以 root 身份代其他用户运行时只执行命令行指定的维护操作（不打开窗口，也不运行服务）";

// Runs the role the command line picks; returns the process status. Run as
// root for another user, only a one-shot role runs (the window and the
// service end with kTextRootForAnotherUser and status 1). Run as root,
// every role first drops the variables root must not take from its caller
// (distrust_callers_program_data). A failed one-shot role also writes its
// text to standard error.
int run_program(std::span<const std::string> args, const RoleHandlers& handlers);

// The program's own handlers for every role.
RoleHandlers program_role_handlers();

}  // namespace corbel_gui
