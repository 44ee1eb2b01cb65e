// corbel_gui: the file server, one executable for the service, the one-shot
// maintenance roles and the window.
#include <string>
#include <vector>

#include "server/elevation.hpp"
#include "server/roles.hpp"
#include "server/service_control.hpp"

int main(int argc, char** argv) {
  corbel_gui::remember_executable_path();
  std::vector<std::string> args(argv, argv + argc);
  corbel_gui::RoleHandlers handlers;
  handlers.set_recovery_intent = corbel_gui::set_recovery_intent;
  return corbel_gui::run_program(args, handlers);
}
