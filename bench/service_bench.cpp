// Start and stop latency of a service under the service manager: the real
// daemon on a temporary socket and the scripted clean test service, 20
// rounds of start -> RUNNING and stop -> STOPPED, each timed from the call to
// the first query that shows the state. Prints `key: value` lines; the last
// one is the median start in milliseconds.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_manager.hpp"
#include "platform/process.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/service_manager/wire.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 20;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool wait_for(sm::ServiceHandle& h, sm::ServiceState state) {
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    auto st = h.query_status();
    if (st && st->state == state) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Median and max of `v`, sorted in place.
std::pair<double, double> stats(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return {(v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2, v.back()};
}

int run(const fs::path& dir) {
  linkrill::bench::BenchManager manager(dir, LINKRILL_SM_DAEMON);
  if (!manager.started()) return 1;
  auto scm = sm::ScManager::connect(sm::access::kManagerAll);
  if (!scm) {
    std::fprintf(stderr, "connecting: %s\n", scm.error().message().c_str());
    return 1;
  }
  sm::ServiceConfig c;
  c.name = "bench";
  c.display_name = "bench";
  c.program = LINKRILL_SM_TEST_SERVICE;
  c.args = {"clean", "bench"};
  auto h = scm->create_service(c, sm::access::kServiceAll);
  if (!h) {
    std::fprintf(stderr, "creating: %s\n", h.error().message().c_str());
    return 1;
  }
  std::vector<double> starts, stops;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto started = h->start();
    if (!started || !wait_for(*h, sm::ServiceState::Running)) {
      std::fprintf(stderr, "round %d: no RUNNING\n", i);
      return 1;
    }
    starts.push_back(ms_since(t0));
    t0 = Clock::now();
    auto stopped = h->control(sm::control::kStop);
    if (!stopped || !wait_for(*h, sm::ServiceState::Stopped)) {
      std::fprintf(stderr, "round %d: no STOPPED\n", i);
      return 1;
    }
    stops.push_back(ms_since(t0));
  }
  auto [stop_median, stop_max] = stats(stops);
  auto [start_median, start_max] = stats(starts);
  std::printf("rounds: %d\n", kRounds);
  std::printf("stop_median_ms: %.2f\nstop_max_ms: %.2f\n", stop_median, stop_max);
  std::printf("start_max_ms: %.2f\nstart_median_ms: %.2f\n", start_max, start_median);
  return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-service-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  int rc = run(tmpl);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return rc;
}
