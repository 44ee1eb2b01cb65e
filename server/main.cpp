// corbel_gui: the file server, one executable for the service, the one-shot
// maintenance roles and the window.
#include <string>
#include <vector>

#include "platform/updater/updater.hpp"
#include "server/roles.hpp"

int main(int argc, char** argv) {
  // The restart after an update runs this same start again.
  linkrill::platform::updater::record_start(argc, argv);
  std::vector<std::string> args(argv, argv + argc);
  return corbel_gui::run_program(args, corbel_gui::RoleHandlers{});
}
