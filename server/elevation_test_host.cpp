// Tests only: the file server's roles as the real program runs them, plus a
// caller side that a test runs as an ordinary user:
//   --call-elevated TEXT     run_elevated(TEXT)
//   --call-recovery on|off   request_recovery_intent
// A caller prints "ok" or the failure text and ends with 0 or 1. The
// elevator comes from VANTREL_ELEVATOR.
#include <cstdio>
#include <string>
#include <vector>

#include "server/elevation.hpp"
#include "server/roles.hpp"
#include "server/service_control.hpp"

int main(int argc, char** argv) {
  corbel_gui::remember_executable_path();
  std::vector<std::string> args(argv, argv + argc);
  corbel_gui::Outcome r;
  if (args.size() == 3 && args[1] == "--call-elevated") {
    r = corbel_gui::run_elevated(args[2]);
  } else if (args.size() == 3 && args[1] == "--call-recovery") {
    r = corbel_gui::request_recovery_intent(args[2] == "on");
  } else {
    corbel_gui::RoleHandlers handlers;
    handlers.set_recovery_intent = corbel_gui::set_recovery_intent;
    return corbel_gui::run_program(args, handlers);
  }
  std::printf("%s\n", r ? "ok" : r.error().c_str());
  return r ? 0 : 1;
}
