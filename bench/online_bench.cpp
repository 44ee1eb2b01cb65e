// How fast the real file-server service comes online and back: the service
// manager daemon on a temporary socket runs `corbel_gui --service` with its
// data folder in a temporary ProgramData, registered with the test
// rendezvous server and STUN responder on loopback. Measured, ROUNDS times
// each (default 10): service start -> phase "online" in the status file (a
// new boot_id), a watched edit of config.json -> registered again, and a
// manager's connect -> first listing (punch round, server-number check,
// listing). The start is cut into stages by the service log's time stamps:
// the process up and logging, identity and folder protection ("服务器编号"),
// node, mapping and registration ("信令登记成功"), and the phase reaching
// the status file. Needs root (the service protects its data folder). Prints
// `key: value` lines; the last one is the median start -> online in ms.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "net/common/log.hpp"
#include "net/common/runtime.hpp"
#include "platform/process.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "bench/service_support.hpp"
#include "server/state/status.hpp"
#include "tests/support/manager_round.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"
#include "tests/support/stun_responder.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so the caller's order stays. Ten values average indices 5 and 4; nine use index 4
// twice. The list must not be empty, which main ensures by refusing fewer than one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// The time of the first line of service.log at or after `after` that holds
// `text`; its stamps read "2026-01-02T03:04:05.678901Z  INFO message".
std::optional<std::chrono::system_clock::time_point> logged_at(const fs::path& log, std::string_view text,
                                                               std::chrono::system_clock::time_point after) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    std::tm tm{};
    unsigned micros = 0;
    // All seven numbers must be read, so a line that holds the text but has no such stamp is
    // passed over. The last field is taken as microseconds, which is right only while the log
    // writes six digits.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
      continue;
    // tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0. timegm reads the
    // fields as UTC, as the stamp's Z says; mktime would shift them by the local zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
    if (at >= after) return at;
  }
  return std::nullopt;
}

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Calls done() until it first returns true, so done may keep what it found. The half-millisecond
// sleep limits how finely the callers can time. The budget is checked only between calls, so a
// slow done() can overrun it.
template <class F>
bool poll(F done, std::chrono::seconds budget = std::chrono::seconds(30)) {
  const auto end = Clock::now() + budget;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// Member order matters: data_dir is built from dir, and the peers, declared after rt, are
// destroyed before the runtime that the rendezvous server works on. Both peers are null until
// run() sets them, and write_config, connections and registered need them.
struct Bench {
  explicit Bench(fs::path d) : dir(std::move(d)), data_dir(dir / "VANTREL") {}
  fs::path dir;
  fs::path data_dir;
  linkrill::Runtime rt{2};
  std::unique_ptr<linkrill::testing::StunResponder> stun;
  std::unique_ptr<linkrill::testing::RendezvousServer> rendezvous;

  std::optional<corbel_gui::status::ServiceStatusData> status() const {
    return corbel_gui::status::read_service_status(data_dir);
  }

  void write_config(bool second_stun) {
    const std::string rdv = rendezvous->target();
    json stun_list = {linkrill::config::socket_addr_text(stun->address())};
    if (second_stun) stun_list.push_back("127.0.0.1:9");
    // The braces decide the JSON shape: a list made up of pairs that start with a string becomes
    // an object, so signaling_pins maps the target to an array of one fingerprint, while {rdv} is
    // an array of one string.
    json c{{"rendezvous_servers", {rdv}},
           {"signaling_pins", {{rdv, {rendezvous->fingerprint()}}}},
           {"require_signaling_pin", true},
           {"stun_servers", stun_list},
           {"prediction_stun_servers", {linkrill::config::socket_addr_text(stun->address())}},
           {"mapping_confirmation_stun_servers", {linkrill::config::socket_addr_text(stun->address())}}};
    const fs::path tmp = data_dir / "config.json.tmp";
    // The temporary stream closes, and so flushes, at the end of this statement. The rename then
    // swaps the whole file in at once, so the service watching config.json never reads a
    // half-written one.
    std::ofstream(tmp) << c.dump();
    fs::rename(tmp, data_dir / "config.json");
  }

  // Connections of the node `fp` to the rendezvous server, ended or open.
  size_t connections(const std::string& fp) const {
    // Both lists are added up so that a connection still counts after it ends, and a rise means a
    // new one.
    size_t n = 0;
    for (const auto& c : rendezvous->closed_connections()) n += c.fingerprint == fp;
    for (const auto& o : rendezvous->online_nodes()) n += o.fingerprint == fp;
    return n;
  }
  bool registered(const std::string& fp) const {
    for (const auto& o : rendezvous->online_nodes())
      if (o.fingerprint == fp) return true;
    return false;
  }
};

// A failed query counts as "not yet", so an error that lasts shows up as false after poll's 30
// seconds.
bool wait_state(sm::ServiceHandle& h, sm::ServiceState state) {
  return poll([&] {
    auto st = h.query_status();
    return st && st->state == state;
  });
}

// Sets up the peers, the folder, the daemon and the service, then takes the three measurements in
// turn on that one service. The later two need the fingerprint learned in the start rounds and the
// service left running by the last of them. A step that fails returns 1 before any figure is
// printed.
int run(Bench& b, int rounds) {
  auto stun = linkrill::testing::StunResponder::start(
      linkrill::testing::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto rdv = linkrill::testing::RendezvousServer::start(b.rt.executor());
  if (!stun || !rdv) {
    std::fprintf(stderr, "starting the test peers failed\n");
    return 1;
  }
  b.stun = std::move(*stun);
  b.rendezvous = std::move(*rdv);
  fs::create_directories(b.data_dir);
  const fs::path docs = b.dir / "shares" / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "a.txt") << "hello";
  std::ofstream(b.data_dir / "server-config.json") << json{{"shared_dirs", {docs.string()}}}.dump();
  // The file names the addresses of both peers, so they must be up first, and the service needs it
  // at its first start.
  b.write_config(false);

  // The service must use the folder this program reads: with ProgramData set to b.dir, its data
  // folder has to come out as b.data_dir, the VANTREL folder inside.
  auto daemon = linkrill::bench::ServiceDaemon::start(b.dir, {"--env", "ProgramData=" + b.dir.string()});
  if (!daemon) return 1;

  auto scm = sm::ScManager::connect(sm::access::kManagerAll);
  if (!scm) return 1;
  sm::ServiceConfig c;
  c.name = "VANTRELFileServer";
  c.display_name = "VANTREL 文件服务器";
  c.start_type = sm::kStartDemand;
  c.program = CORBEL_GUI;
  c.args = {"--service"};
  auto h = scm->create_service(c, sm::access::kServiceAll);
  if (!h) {
    std::fprintf(stderr, "creating the service: %s\n", h.error().message().c_str());
    return 1;
  }

  std::vector<double> start_online;
  constexpr int kStages = 4;
  const char* stage_names[kStages] = {"process up, logging", "identity, folder protection",
                                      "node, mapping, registration", "phase in the status file"};
  // These must match the service's own log messages. If the wording changes there, the search
  // below finds nothing and the run ends with 1. The last stage has no text, since it ends when
  // the status file is seen.
  const char* stage_ends[kStages - 1] = {"VANTREL 文件服务器服务启动", "服务器编号", "信令登记成功"};
  std::vector<double> stages[kStages];
  std::string boot_id, fingerprint;
  for (int i = 0; i < rounds + 1; ++i) {
    // The steady clock times the whole start; the wall clock is there to be compared with the
    // log's stamps.
    const auto t0 = Clock::now();
    const auto wall0 = std::chrono::system_clock::now();
    if (!h->start()) return 1;
    bool online = poll([&] {
      auto s = b.status();
      // The status file can still show "online" from the previous start, so only a boot_id other
      // than the last one counts.
      if (!s || s->phase != "online" || s->boot_id == boot_id) return false;
      boot_id = s->boot_id;
      fingerprint = s->fingerprint;
      return true;
    });
    if (!online) {
      std::fprintf(stderr, "the service did not come online\n");
      return 1;
    }
    const auto wall1 = std::chrono::system_clock::now();
    // The first start also creates the identity: not counted.
    if (i > 0) {
      start_online.push_back(ms_since(t0));
      // Each stage begins where the last one ended, which also skips log lines of earlier starts.
      // Ends at 40, 90, 130 and 135 ms after wall0 give stages of 40, 50, 40 and 5, which add up
      // to the whole.
      auto mark = wall0;
      for (int k = 0; k < kStages; ++k) {
        auto end = k < kStages - 1 ? logged_at(b.data_dir / "service.log", stage_ends[k], mark) : wall1;
        if (!end) {
          std::fprintf(stderr, "no \"%s\" in the service log\n", stage_ends[k]);
          return 1;
        }
        stages[k].push_back(ms_between(mark, *end));
        mark = *end;
      }
    }
    // The last start is not stopped: the edits and connects below need the service online.
    if (i == rounds) break;
    if (!h->control(sm::control::kStop) || !wait_state(*h, sm::ServiceState::Stopped)) return 1;
  }

  std::vector<double> edit_registered;
  for (int i = 0; i < rounds; ++i) {
    // Waits for the registration of the previous edit to settle, or it could be taken for the
    // answer to the next one.
    if (!poll([&] { return b.registered(fingerprint); })) return 1;
    const size_t before = b.connections(fingerprint);
    const auto t0 = Clock::now();
    // The config began without the second STUN entry, so adding it in even rounds and dropping it
    // in odd ones changes the content each time.
    b.write_config(i % 2 == 0);
    // Being registered is not enough, as the old connection would pass at once; the count must
    // rise too.
    if (!poll([&] { return b.connections(fingerprint) > before && b.registered(fingerprint); })) {
      std::fprintf(stderr, "no new registration after an edit\n");
      return 1;
    }
    edit_registered.push_back(ms_since(t0));
  }

  std::vector<double> connect_listing;
  for (int i = 0; i < rounds; ++i) {
    linkrill::testing::ManagerRound round;
    round.config =
        linkrill::testing::manager_config(b.rendezvous->address(), b.rendezvous->fingerprint(), {b.stun->address()});
    round.peer = fingerprint;
    round.list = "docs";
    // The strand keeps one round's handlers from running side by side. get() blocks until the
    // coroutine is done, so round outlives it.
    auto report = asio::co_spawn(asio::make_strand(b.rt.executor()), linkrill::testing::run_manager_round(round),
                                 asio::use_future)
                      .get();
    if (!report) {
      std::fprintf(stderr, "manager round: %s\n", report.error().message().c_str());
      return 1;
    }
    connect_listing.push_back(static_cast<double>(report->listed.count()));
  }

  (void)h->control(sm::control::kStop);
  (void)wait_state(*h, sm::ServiceState::Stopped);
  (void)h->delete_service();

  std::printf("rounds: %d\n", rounds);
  std::printf("edit_to_registered_ms: %.1f\n", median(edit_registered));
  std::printf("connect_to_first_listing_ms: %.1f\n", median(connect_listing));
  for (int k = 0; k < kStages; ++k)
    std::printf("start_stage_%d_ms (%s): %.1f\n", k + 1, stage_names[k], median(stages[k]));
  std::printf("start_to_online_max_ms: %.1f\n", *std::max_element(start_online.begin(), start_online.end()));
  std::printf("start_to_online_ms: %.1f\n", median(start_online));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, so that ends in the usage line as well.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: bench_online [ROUNDS]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_online needs root: the service protects its data folder\n");
    return 1;
  }
  linkrill::log::set_log_sinks({});
  char tmpl[] = "/tmp/linkrill-bench-online-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  int rc;
  {
    // The block ends the peers and the runtime before the folder is removed; the daemon, local to
    // run(), is gone by then.
    Bench b(tmpl);
    rc = run(b, rounds);
  }
  std::error_code ec;
  // With ec a failed removal neither throws nor changes the exit code.
  fs::remove_all(tmpl, ec);
  return rc;
}
