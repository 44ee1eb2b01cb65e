// The manager's connect command on loopback: N times (default 20)
// connect_device through the test rendezvous server to a listening file
// server, each a fresh attempt (a new connect tears the last one down), with
// the median, 95th and 99th percentile of the whole command and of each
// stage the attempt's telemetry records; then `list` of a 10,000-entry
// folder through the command; then MANAGERS managers (default 64), each with
// its own identity, connecting at once: how many got in at their first
// try, the 95th percentile of those tries, and how many of the others got
// in at their next. The last line is the connect median in milliseconds.
//
// usage: bench_connect [ROUNDS [MANAGERS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "manager/connect.hpp"
#include "manager/connection.hpp"
#include "manager/devices.hpp"
#include "manager/files.hpp"
#include "bench/bench_support.hpp"
#include "tests/support/listening_server.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { linkrill::bench::die("bench_connect", what); }

using linkrill::bench::percentile;

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// One manager of many: its own state, data folder and identity.
struct Manager {
  ferrant_gui::AppState state;
  std::unique_ptr<ferrant_gui::App> app;
  std::filesystem::path dir;
};

// `count` managers connect to the server at once, and those that failed
// once more; what their first tries and their next ones came to.
void connect_at_once(linkrill::node::testing::Runtime& rt, const std::filesystem::path& root, int count,
                     const std::string& server_fingerprint, const linkrill::config::NetworkConfig& config) {
  std::vector<std::unique_ptr<Manager>> managers;
  for (int i = 0; i < count; ++i) {
    auto m = std::make_unique<Manager>();
    m->dir = root / ("manager-" + std::to_string(i));
    m->app = std::make_unique<ferrant_gui::App>(ferrant_gui::App{m->state, rt.executor(), m->dir, {}, {}});
    m->app->connect.load_config = [config] { return config; };
    auto timing = std::make_shared<ferrant_gui::ConnectTiming>();
    timing->initiator.gather = linkrill::testing::loopback_gather();
    m->app->connect.timing = timing;
    if (auto added = ferrant_gui::device_add(*m->app, server_fingerprint, "bench"); !added) die(added.error());
    managers.push_back(std::move(m));
  }
  auto all_connect = [&](const std::vector<Manager*>& who) {
    std::vector<std::future<std::pair<bool, double>>> tries;
    for (auto* m : who)
      tries.push_back(asio::co_spawn(rt.executor(), [](ferrant_gui::App* app) -> linkrill::Task<std::pair<bool, double>> {
        const auto t0 = Steady::now();
        auto connected = co_await ferrant_gui::connect_device(*app, 1);
        co_return std::pair{connected.has_value(), ms_since(t0)};
      }(m->app.get()), asio::use_future));
    std::vector<std::pair<bool, double>> out;
    for (auto& t : tries) out.push_back(t.get());
    return out;
  };
  std::vector<Manager*> everyone;
  for (auto& m : managers) everyone.push_back(m.get());
  auto first = all_connect(everyone);
  std::vector<double> first_times;
  std::vector<Manager*> failed;
  for (std::size_t i = 0; i < first.size(); ++i) {
    first_times.push_back(first[i].second);
    if (!first[i].first) failed.push_back(everyone[i]);
  }
  const auto next = all_connect(failed);
  const auto next_ok = std::count_if(next.begin(), next.end(), [](const auto& r) { return r.first; });
  std::printf("%d managers at once: %zu first-try successes, p95 of the first tries %.1f ms; %zu of %zu others in at their next\n",
              count, first.size() - failed.size(), percentile(first_times, 0.95), static_cast<std::size_t>(next_ok),
              failed.size());
  for (auto& m : managers) {
    auto keeper = m->state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
    (void)rt.run(ferrant_gui::client_disconnect(*m->app));
    if (keeper) (void)rt.run(keeper->join());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) die("ROUNDS must be a positive count");
  const int at_once = argc > 2 ? std::atoi(argv[2]) : 64;
  if (at_once < 1) die("MANAGERS must be a positive count");
  linkrill::node::testing::Runtime rt;
  auto hub = linkrill::testing::RendezvousServer::start(rt.executor());
  if (!hub) die(hub.error().message());
  auto server = std::make_unique<linkrill::testing::ListeningServer>(rt, **hub);
  for (int i = 0; i < 10'000; ++i) server->tree().file("docs/many/f" + std::to_string(i), "");

  const auto dir = std::filesystem::temp_directory_path() / ("linkrill-bench-connect-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ferrant_gui::AppState state;
  ferrant_gui::App app{state, rt.executor(), dir, {}, {}};
  linkrill::config::NetworkConfig config;
  config.rendezvous_addrs = {(*hub)->address()};
  config.signaling_pins[(*hub)->target()] = {(*hub)->fingerprint()};
  app.connect.load_config = [config] { return config; };
  auto timing = std::make_shared<ferrant_gui::ConnectTiming>();
  timing->initiator.gather = linkrill::testing::loopback_gather();
  app.connect.timing = timing;
  if (auto added = ferrant_gui::device_add(app, server->fingerprint(), "bench"); !added) die(added.error());

  std::vector<double> totals;
  std::map<int, std::vector<double>> stages;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Steady::now();
    auto connected = rt.run(ferrant_gui::connect_device(app, 1));
    if (!connected) die("connect: " + connected.error());
    totals.push_back(ms_since(t0));
  }
  for (const auto& record : linkrill::telemetry::history_records(state.metrics)) {
    if (record.outcome != linkrill::telemetry::ConnectOutcome::ApplicationReady) continue;
    for (const auto& s : record.stages)
      stages[s.stage].push_back(static_cast<double>(s.end_us - s.start_us) / 1000.0);
  }
  std::printf("connect_device -> connected, %d rounds: median %.1f ms, p95 %.1f ms, p99 %.1f ms\n", rounds,
              percentile(totals, 0.5), percentile(totals, 0.95), percentile(totals, 0.99));
  const char* names[] = {"signalling link", "identity, STUN, node", "punch", "certificate check", "listing probe",
                         "commit"};
  for (const auto& [stage, times] : stages)
    std::printf("  stage %d (%s): median %.1f ms, p95 %.1f ms, p99 %.1f ms\n", stage, names[stage],
                percentile(times, 0.5), percentile(times, 0.95), percentile(times, 0.99));

  std::vector<double> lists;
  std::size_t entries = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Steady::now();
    auto listed = rt.run(ferrant_gui::list_command(app, "docs/many"));
    if (!listed) die("list: " + listed.error());
    lists.push_back(ms_since(t0));
    entries = (*listed)["names"].size();
  }
  std::printf("list of %zu entries through the command: median %.1f ms\n", entries, percentile(lists, 0.5));

  auto keeper = state.standby_task.with([](auto& t) { return std::exchange(t, std::nullopt); });
  (void)rt.run(ferrant_gui::client_disconnect(app));
  if (keeper) (void)rt.run(keeper->join());
  connect_at_once(rt, dir, at_once, server->fingerprint(), config);
  server.reset();
  std::filesystem::remove_all(dir);
  std::printf("%.1f\n", percentile(totals, 0.5));
  return 0;
}
