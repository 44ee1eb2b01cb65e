// corbel_gui: the file server, one executable for the service, the one-shot
// maintenance roles and the window.
#include <string>
#include <vector>

#include "server/elevation.hpp"
#include "platform/updater/updater.hpp"
#include "server/roles.hpp"
#include "server/service.hpp"
#include "server/service_control.hpp"
#include "server/service_core.hpp"

int main(int argc, char** argv) {
  // The restart after an update runs this same start again; elevated runs use the same path.
  corbel_gui::remember_executable_path();
  linkrill::platform::updater::record_start(argc, argv);
  corbel_gui::service_hooks().run_core = corbel_gui::run_core_and_report;
  std::vector<std::string> args(argv, argv + argc);
  corbel_gui::RoleHandlers handlers;
  handlers.set_recovery_intent = corbel_gui::set_recovery_intent;
  return corbel_gui::run_program(args, handlers);
}
