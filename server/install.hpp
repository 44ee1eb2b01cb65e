// Putting the file server's service onto this machine, keeping its
// installed program equal to the running one, and taking it off again. The
// service never runs from wherever the user unpacked the program: its copy
// lives in a root-owned folder under ProgramFiles. These run in the elevated
// one-shot roles.
#pragma once

#include <filesystem>
#include <string>

#include "platform/service_manager/service_manager.hpp"
#include "server/data_dir.hpp"

namespace corbel_gui {

inline constexpr const char* kServiceDisplayName = "VANTREL 文件服务器";
inline constexpr const char* kProgramFolderName = "VANTREL Server";
inline constexpr const char* kInstalledProgramName = "corbel-gui.exe";
// Beside the installed program: the version it was installed as, so that an
// older window never replaces a newer service.
inline constexpr const char* kInstalledVersionName = "corbel-gui.version";
inline constexpr const char* kServiceSecurity = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCSWRPWPDTLOCRRC;;;IU)";
inline constexpr const char* kFirewallRuleName = "VANTREL File Server";
// The install's warning when the configuration names no rendezvous server.
inline constexpr const char* kTextNoRendezvousServer =
    "未配置信令服务器（config.json 中没有 rendezvous_servers）：服务无法上线；修改 config.json 后请重新安装或重启服务";

// Install, update and uninstall run by an ordinary user: only root may
// register, replace or remove the service.
inline constexpr const char* kTextMaintenanceNeedsRoot =
    "需要 root 权限——服务的安装、更新和卸载须以 root 身份运行（如 sudo），或从程序窗口操作（会请求管理员授权）";

struct InstallSettings {
  // Who may do what to the installed service; tests put in one the manager refuses.
  std::string security = kServiceSecurity;
};
// Process-wide.
InstallSettings& install_settings();

// ProgramFiles/"VANTREL Server"/"corbel-gui.exe".
std::filesystem::path installed_program_path();
linkrill::service_manager::ServiceConfig service_info(const std::filesystem::path& installed_program);
linkrill::service_manager::FailureActions service_failure_actions();

// Publishes `source` at `target` without ever leaving a half-written target:
// nothing happens when both are the same file; otherwise a temporary sibling
// is written, flushed, given `mode` (and root as owner when `root_owned`),
// and renamed over the target. A running program can be replaced this way.
// Failure: the system's text.
Outcome publish_file(const std::filesystem::path& source, const std::filesystem::path& target, unsigned mode,
                     bool root_owned);

Outcome copy_service_components(const std::filesystem::path& source, const std::filesystem::path& target);
Outcome publish_share_config();
// No per-program firewall exists here: both succeed without doing anything.
Outcome install_firewall_rule(const std::filesystem::path& program);
void remove_firewall_rule();

// Each fails with kTextMaintenanceNeedsRoot at once when not run as root.
// The uninstall also marks the status file as that of no running service.
Outcome install_service();
Outcome uninstall_service();
Outcome sync_service_binary();
// True when an installed program exists, its bytes differ from the running
// executable's, and it is not of a newer version; false in every other case.
bool service_binary_differs();

}  // namespace corbel_gui
