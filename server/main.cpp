// corbel_gui: the file server, one executable for the service, the one-shot
// maintenance roles and the window.
#include <string>
#include <vector>

#include "platform/updater/updater.hpp"
#include "server/elevation.hpp"
#include "server/roles.hpp"
#include "server/service.hpp"
#include "server/service_core.hpp"
#include "server/state/protection.hpp"
#include "server/state/status.hpp"

int main(int argc, char** argv) {
  // The restart after an update runs this same start again; elevated runs use the same path.
  corbel_gui::remember_executable_path();
  linkrill::platform::updater::record_start(argc, argv);
  std::vector<std::string> args(argv, argv + argc);
  // The service role protects its data folder before it starts, runs the
  // core, and records its failures where the window reads them.
  auto& hooks = corbel_gui::service_hooks();
  hooks.run_core = corbel_gui::run_core_and_report;
  hooks.harden_data_dir = [](const std::filesystem::path& dir) -> corbel_gui::Outcome {
    if (auto r = corbel_gui::protection::harden_data_dir(dir); !r) return std::unexpected(r.error().message());
    return {};
  };
  hooks.mark_status_error = [](const std::filesystem::path& dir, const std::string& text) {
    corbel_gui::status::mark_status_error(dir, text);
  };
  return corbel_gui::run_program(args, corbel_gui::program_role_handlers());
}
