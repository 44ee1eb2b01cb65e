// corbel_gui: the file server, one executable for the service, the one-shot
// maintenance roles and the window.
#include <string>
#include <vector>

#include "server/roles.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corbel_gui::run_program(args, corbel_gui::RoleHandlers{});
}
