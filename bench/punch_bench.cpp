// Punching between two cone NATs of the namespace lab: N rounds (default 20)
// of connect, list, close, each with a fresh manager node and link. Prints
// the success rate of first attempts, the median and 95th-percentile
// connect times and those of each stage of the connect, and last the median
// connect time in milliseconds.
// Needs root.
//
// usage: bench_punch [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "tests/lab/lab_support.hpp"

namespace {

using namespace linkrill::testing;
using namespace std::chrono_literals;

// The success rate, percentiles and final figure in main rely on this ending the process, since no
// check there has an error path of its own.
[[noreturn]] void die(const std::string& what) { linkrill::bench::die("bench_punch", what); }

using linkrill::bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // atoi gives 0 for text that is not a number, so "abc" is refused here along with 0 and negative
  // counts; "5x" still runs 5 rounds.
  if (rounds < 1) die("ROUNDS must be a positive count");
  NatLab lab;
  std::string why;
  if (!lab.up("pb", why)) die(why);
  if (!lab.router(1, NatLab::Nat::Cone, false, why) || !lab.router(2, NatLab::Nat::Cone, false, why)) die(why);
  if (!lab.host("srv", "1", why) || !lab.host("mgr", "2", why)) die(why);
  const auto share = lab.dir() / "share";
  std::filesystem::create_directories(share);
  std::ofstream(share / "hello.txt") << "hello";

  const std::string peer = std::string(LINKRILL_BINARY_DIR) + "/tests/linkrill_lab_peer";
  // Both peers get the same rendezvous and STUN arguments; they are appended to each command line
  // after its own options.
  const std::vector<std::string> common = {"--rendezvous", kLabRendezvous, "--rendezvous-fingerprint",
                                           lab.rendezvous_fingerprint(), "--stun",
                                           std::string(kLabStun1) + "," + kLabStun2};
  std::vector<std::string> serve_args = {peer, "serve", "--share", "docs=" + share.string()};
  serve_args.insert(serve_args.end(), common.begin(), common.end());
  auto server = lab.spawn("srv", serve_args);
  if (!server) die("cannot start the server");
  // The fingerprint becomes the manager's --peer argument, and waiting for "ready" keeps the
  // server's start-up out of the first round's connect time.
  auto fingerprint = server->wait_for("fingerprint ", 30s);
  if (!fingerprint || !server->wait_for("ready", 30s)) die("the server did not get ready:\n" + lab.logs());

  std::vector<std::string> connect_args = {peer, "connect", "--peer", *fingerprint, "--list", "docs",
                                           "--attempts", std::to_string(rounds)};
  connect_args.insert(connect_args.end(), common.begin(), common.end());
  auto manager = lab.spawn("mgr", connect_args);
  if (!manager) die("cannot start the manager");
  std::vector<double> times;
  // Figures are held here until "closed" arrives, so a round that connects but then fails adds no
  // sample.
  double pending = 0;  // the connect time of the round under way
  constexpr int kStages = 4;
  // The order must match the order of the numbers on the peer's "stages" line, because they are
  // read by position.
  const char* stage_names[kStages] = {"identity and node", "rendezvous link", "punch", "server-number check"};
  std::vector<double> stages[kStages];
  double pending_stages[kStages] = {};
  int done = 0;
  // One manager process runs all the rounds, and only "failed" or "closed" ends one. Lines
  // starting with any other word are skipped, and 60 seconds without a line ends the benchmark.
  while (done < rounds) {
    auto line = manager->read_line(60s);
    if (!line) die("the manager stopped answering:\n" + lab.logs());
    std::istringstream in(*line);
    std::string word;
    in >> word;
    if (word == "stages") {
      for (auto& t : pending_stages) in >> t;
    } else if (word == "connected") {
      in >> pending;
    } else if (word == "failed") {
      ++done;
      std::fprintf(stderr, "round %d: %s\n", done, line->c_str());
    } else if (word == "closed") {
      ++done;
      times.push_back(pending);
      // Pushed together with the total, so each stage has exactly as many samples as times.
      for (int i = 0; i < kStages; ++i) stages[i].push_back(pending_stages[i]);
    }
  }
  manager->wait_exit(10s);

  std::printf("rounds %d\n", rounds);
  // Only closed rounds are in times, so 19 closed of 20 prints 95.0 %.
  std::printf("first-attempt success %.1f %% (%zu of %d)\n", 100.0 * static_cast<double>(times.size()) / rounds,
              times.size(), rounds);
  // Comes after the success line so that a run with no connection still reports 0.0 %, and before
  // the percentiles, which would have no samples.
  if (times.empty()) die("no round connected");
  std::printf("connect median %.0f ms, p95 %.0f ms\n", percentile(times, 0.5), percentile(times, 0.95));
  for (int i = 0; i < kStages; ++i)
    std::printf("  stage %s: median %.1f ms, p95 %.1f ms\n", stage_names[i], percentile(stages[i], 0.5),
                percentile(stages[i], 0.95));
  std::printf("%.0f\n", percentile(times, 0.5));
  return 0;
}
