#include "server/commands.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace corbel_gui {

namespace {

constexpr std::array<std::string_view, 14> kCommands = {
    "svc_status",  "svc_install",    "svc_uninstall",  "svc_control",         "svc_log",
    "save_config", "load_config",    "fingerprint",    "regen_identity",      "pick_directory",
    "firewall_diagnostic",           "open_website",   "check_update",        "apply_update",
};

}  // namespace

std::span<const std::string_view> server_command_names() { return kCommands; }

bool dispatch_server_command(linkrill::platform::Shell&, linkrill::platform::PageCall& call) {
  if (std::ranges::find(kCommands, call.command) == kCommands.end()) return false;
  call.respond(linkrill::platform::Answer::failure("此功能尚未实现: " + call.command));
  return true;
}

}  // namespace corbel_gui
