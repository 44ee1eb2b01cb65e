// Tests only: a program that updates itself while it runs. First start:
// fetches the release named by the manifest URL, installs it over its own
// executable and restarts. After the restart (the state file exists) it
// notes that it came back and ends.
//
// Usage: program STATE MANIFEST_URL CA_FILE PUBLIC_KEY
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "net/common/runtime.hpp"
#include "platform/updater/updater.hpp"

namespace up = linkrill::platform::updater;

int main(int argc, char** argv) {
  up::record_start(argc, argv);
  if (argc != 5) return 64;
  std::filesystem::path state = argv[1];
  if (std::filesystem::exists(state)) {
    std::ofstream(state, std::ios::app) << "restarted " << ::getpid() << "\n";
    return 0;
  }
  std::ofstream(state) << "started " << ::getpid() << "\n";
  up::UpdaterSettings s;
  s.program = "corbel_gui";
  s.public_key = argv[4];
  s.current_version = "1.0.0";
  s.ca_file = argv[3];
  auto updater = up::Updater::build(s, {argv[2]});
  if (!updater) {
    std::cerr << updater.error().message() << "\n";
    return 2;
  }
  linkrill::Runtime runtime;
  auto installed = runtime.block_on([](up::Updater u) -> linkrill::Task<linkrill::Result<void>> {
    auto release = co_await u.check();
    if (!release) co_return std::unexpected(release.error());
    if (!*release) co_return linkrill::fail(linkrill::ErrorKind::NotFound, "no newer release");
    auto staged = co_await u.download(**release, nullptr);
    if (!staged) co_return std::unexpected(staged.error());
    co_return std::move(*staged).install();
  }(*updater));
  if (!installed) {
    std::cerr << installed.error().message() << "\n";
    return 3;
  }
  auto r = up::restart_program();
  std::cerr << r.error().message() << "\n";
  return 4;
}
