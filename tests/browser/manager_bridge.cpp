// The manager's page and dispatcher behind the page bridge, for the browser
// tests: `ferrant_gui_bridge DATA_DIR [--server | --config FILE]` prints the
// page's address on its first line and serves until its standard input
// closes. Without either option the manager has no deployment configuration.
//
// With --config the manager reads its deployment configuration (rendezvous
// servers and their pins, STUN servers) from FILE, a config.json, as the
// program reads the one beside it: for a suite that runs its own network and
// a real file server.
//
// With --server it also runs a test rendezvous server and a listening file
// server on loopback (shares "docs" and, read-only, "locked"), and the
// manager's configuration names that rendezvous. Its second line is then a
// JSON object {"fingerprint", "docs", "locked"}. Control lines on standard
// input, each answered by one line:
//   wait-standby          once the manager has a standby connection (10 s
//                         at most): "standby" or "no-standby"
//   drop-primary          once the manager has a standby (10 s at most), the
//                         server closes its end of the manager's primary
//                         connection: "dropped", "no-standby" or "no-primary"
//   hold KIND MS PATH     the server's next request of KIND ("list" or
//                         "read") for PATH waits MS ms
//                         first: "held"; the lines "notice holding" and
//                         "notice released" follow when it starts and ends
// and, with or without --server, the call controls of page_bridge.hpp
// (count, delay, fail, emit).
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "manager/app_state.hpp"
#include "manager/commands.hpp"
#include "manager/connection.hpp"
#include "manager/run.hpp"
#include "net/common/runtime.hpp"
#include "net/config/config.hpp"
#include "tests/support/manager_test_server.hpp"
#include "tests/support/page_bridge.hpp"

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard g(out_mutex);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_server = argc == 3 && std::string(argv[2]) == "--server";
  const bool with_config = argc == 4 && std::string(argv[2]) == "--config";
  if (argc != 2 && !with_server && !with_config) {
    std::cerr << "usage: ferrant_gui_bridge DATA_DIR [--server | --config FILE]\n";
    return 2;
  }
  ferrant_gui::AppState state;
  linkrill::node::testing::Runtime runtime;
  ferrant_gui::App app{state, runtime.executor(), std::filesystem::path(argv[1]), {}, {}};
  // Nothing leaves loopback: no deployment configuration, and the update
  // checks meet a closed port.
  const std::string no_updates = "https://127.0.0.1:1/client/latest.json";
  app.updates.settings.manifest_url = no_updates;
  app.updates.update_servers = [no_updates] { return std::vector<std::string>{no_updates}; };
  app.connect.load_config = [] { return linkrill::config::NetworkConfig{}; };
  if (with_config) {
    app.connect.load_config = [file = std::filesystem::path(argv[3])] {
      return linkrill::config::read_config_file(file);
    };
  }
  ferrant_gui::testing::TestServer test_server;
  test_server.served->notice = [](const std::string& what) { say("notice " + what); };
  if (with_server && !test_server.start(runtime, app)) return 1;
  linkrill::testing::CallControls controls(runtime.executor());
  auto bridge = linkrill::testing::PageBridge::start(runtime.executor(), ferrant_gui::page_files(),
                                                     controls.wrap(ferrant_gui::make_dispatcher(app)));
  if (!bridge) {
    std::cerr << bridge.error().message() << "\n";
    return 1;
  }
  say((*bridge)->url());
  if (with_server) say(test_server.describe());
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string control;
    words >> control;
    if (with_server && control == "wait-standby") {
      say(test_server.wait_for_standby(state) ? "standby" : "no-standby");
    } else if (with_server && control == "drop-primary") {
      say(test_server.drop_primary(state));
    } else if (with_server && control == "hold") {
      long ms = 0;
      std::string kind, path;
      words >> kind >> ms;
      std::getline(words >> std::ws, path);
      std::lock_guard g(test_server.served->mutex);
      test_server.served->hold = ferrant_gui::testing::Served::Hold{kind, path, std::chrono::milliseconds(ms)};
      say("held");
    } else if (auto answer = controls.control((*bridge)->shell(), line)) {
      say(*answer);
    } else {
      say("unknown-control");
    }
  }
  (*bridge)->stop();
  auto keeper = state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
  (void)runtime.run(ferrant_gui::client_disconnect(app));
  if (keeper) (void)runtime.run(keeper->join());
  return 0;
}
