// The manager's page and dispatcher behind the page bridge, for the browser
// tests: `ferrant_gui_bridge DATA_DIR` prints the page's address on its first
// line and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "manager/app_state.hpp"
#include "manager/commands.hpp"
#include "manager/run.hpp"
#include "net/common/async.hpp"
#include "tests/support/page_bridge.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ferrant_gui_bridge DATA_DIR\n";
    return 2;
  }
  ferrant_gui::AppState state;
  linkrill::Runtime runtime(2);
  ferrant_gui::App app{state, runtime.executor(), std::filesystem::path(argv[1]), {}, {}};
  auto bridge = linkrill::testing::PageBridge::start(runtime.executor(), ferrant_gui::page_files(),
                                                     ferrant_gui::make_dispatcher(app));
  if (!bridge) {
    std::cerr << bridge.error().message() << "\n";
    return 1;
  }
  std::cout << (*bridge)->url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  (*bridge)->stop();
  runtime.shutdown();
  return 0;
}
