// Installing and removing the file server's service with its own program:
// the real service manager daemon on a temporary socket, temporary
// ProgramData and ProgramFiles, 5 rounds of install -> RUNNING and
// uninstall -> gone, each timed from the call to the first query that shows
// the state. Root only (the installed folder is handed to root). Prints
// `key: value` lines; the last one is the median install in milliseconds.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/service_support.hpp"
#include "server/elevation.hpp"
#include "server/install.hpp"
#include "server/service_control.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

bool wait_state(std::optional<corbel_gui::ServiceState> wanted) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    auto s = corbel_gui::query_service_state();
    if (s && *s == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

int run(const fs::path& dir) {
  const fs::path files = dir / "programs";
  fs::create_directories(files);
  ::chmod(dir.c_str(), 0755);
  ::chmod(files.c_str(), 0755);
  ::setenv("ProgramData", dir.c_str(), 1);
  ::setenv("ProgramFiles", files.c_str(), 1);
  auto daemon = linkrill::bench::ServiceDaemon::start(dir, {"--env", "ProgramData=" + dir.string()});
  if (!daemon) return 1;
  corbel_gui::elevation_settings().executable = CORBEL_GUI;

  std::vector<double> installs, removals;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    if (auto r = corbel_gui::install_service(); !r || !wait_state(corbel_gui::ServiceState::Running)) {
      std::fprintf(stderr, "round %d: install: %s\n", i, r ? "no RUNNING" : r.error().c_str());
      return 1;
    }
    installs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    if (auto r = corbel_gui::uninstall_service(); !r || !wait_state(std::nullopt)) {
      std::fprintf(stderr, "round %d: uninstall: %s\n", i, r ? "still there" : r.error().c_str());
      return 1;
    }
    removals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("rounds: %d\n", kRounds);
  std::printf("uninstall_median_ms: %.1f\n", median_of(removals));
  std::printf("install_median_ms: %.1f\n", median_of(installs));
  return 0;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench install needs root\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench-install-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  int rc = run(tmpl);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return rc;
}
