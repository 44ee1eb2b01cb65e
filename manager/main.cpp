#include "manager/run.hpp"
#include "platform/updater/updater.hpp"

int main(int argc, char** argv) {
  // The restart after an update runs this same start again.
  linkrill::platform::updater::record_start(argc, argv);
  return ferrant_gui::run_manager();
}
