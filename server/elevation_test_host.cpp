// Tests only: the file server's roles as the real program runs them, plus a
// caller side that a test runs as an ordinary user:
//   --call-elevated TEXT     run_elevated(TEXT)
//   --call-recovery on|off   request_recovery_intent
//   --call-command NAME JSON the page command NAME with those arguments;
//                            prints "ok " and the answer's JSON instead
// A caller prints "ok" or the failure text and ends with 0 or 1. The
// elevator comes from VANTREL_ELEVATOR.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/commands.hpp"
#include "server/config_commands.hpp"
#include "server/elevation.hpp"
#include "server/install.hpp"
#include "server/roles.hpp"
#include "server/service_control.hpp"
#include "server/test_shell.hpp"

namespace {

int call_command(const std::string& name, const std::string& args) {
  corbel_gui::testing::RecordingShell shell;
  std::promise<linkrill::platform::Answer> answer;
  auto json_args = nlohmann::json::parse(args, nullptr, false);
  if (!json_args.is_object()) json_args = nlohmann::json::object();
  linkrill::platform::PageCall call{name, std::make_shared<const nlohmann::json>(json_args),
                                    [&](linkrill::platform::Answer a) { answer.set_value(std::move(a)); }};
  if (!corbel_gui::dispatch_server_command(shell, call)) {
    std::printf("unknown\n");
    return 1;
  }
  auto a = answer.get_future().get();
  std::printf("%s%s\n", a.ok ? "ok " : "", a.body.c_str());
  return a.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  corbel_gui::remember_executable_path();
  std::vector<std::string> args(argv, argv + argc);
  corbel_gui::Outcome r;
  if (args.size() == 3 && args[1] == "--call-elevated") {
    r = corbel_gui::run_elevated(args[2]);
  } else if (args.size() == 3 && args[1] == "--call-recovery") {
    r = corbel_gui::request_recovery_intent(args[2] == "on");
  } else if (args.size() == 4 && args[1] == "--call-command") {
    return call_command(args[2], args[3]);
  } else {
    return corbel_gui::run_program(args, corbel_gui::program_role_handlers());
  }
  std::printf("%s\n", r ? "ok" : r.error().c_str());
  return r ? 0 : 1;
}
