// The file server's page and dispatcher behind the page bridge, for the
// browser tests: `corbel_gui_bridge PROGRAM` prints the page's address on its
// first line and serves until its standard input closes. PROGRAM is the real
// corbel_gui, which the elevated roles run. The data folder, the service
// manager and the firewall shell come from the environment as in the window;
// CORBEL_TEST_CA names the CA the update check trusts,
// CORBEL_TEST_UPDATE_SERVER its release manifest and CORBEL_TEST_PUBLIC_KEY
// the release key (Base64 of the minisign public-key file). Control lines on
// standard input are the call controls of page_bridge.hpp (count, delay,
// fail, emit), each answered by one line.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "net/common/runtime.hpp"
#include "server/commands.hpp"
#include "server/elevation.hpp"
#include "server/startup.hpp"
#include "server/updates.hpp"
#include "server/window.hpp"
#include "tests/support/page_bridge.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corbel_gui_bridge PROGRAM\n";
    return 2;
  }
  corbel_gui::elevation_settings().executable = argv[1];
  linkrill::Runtime runtime(2);
  static corbel_gui::ServerUpdates updates;
  if (const char* ca = std::getenv("CORBEL_TEST_CA")) updates.settings.ca_file = ca;
  if (const char* key = std::getenv("CORBEL_TEST_PUBLIC_KEY")) updates.settings.public_key = key;
  if (const char* server = std::getenv("CORBEL_TEST_UPDATE_SERVER")) {
    updates.update_servers = [s = std::string(server)] { return std::vector<std::string>{s}; };
  }
  corbel_gui::set_server_command_context(corbel_gui::ServerCommandContext{runtime.executor(), &updates});
  linkrill::testing::CallControls controls(runtime.executor());
  auto bridge = linkrill::testing::PageBridge::start(runtime.executor(), corbel_gui::page_files(),
                                                     controls.wrap(corbel_gui::dispatch_server_command));
  if (!bridge) {
    std::cerr << bridge.error().message() << "\n";
    return 1;
  }
  // The window's own log reaches the page as it does in the window.
  corbel_gui::install_window_logging((*bridge)->shell());
  std::cout << (*bridge)->url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    auto answer = controls.control((*bridge)->shell(), line);
    std::cout << answer.value_or("unknown-control") << std::endl;
  }
  corbel_gui::set_server_command_context(std::nullopt);
  (*bridge)->stop();
  runtime.shutdown();
  return 0;
}
