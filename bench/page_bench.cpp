// The manager's page through the page bridge, in Debian's chromium and in
// WebKitGTK (the windows' engine), with a stand-in for the program's
// commands: one connected server whose share "big" holds 10,000 entries and
// "huge" 100,000. page_bench.mjs drives the browsers and prints the
// figures; the last line is the median time to draw "big" in chromium in
// milliseconds.
//
// Besides the manager's own commands the stand-in answers one of the
// benchmark's: "bench_progress" {transfers, interval_ms, events} sends
// `events` "transfer-progress" events for each of `transfers` downloads, one
// every `interval_ms` per download, each carrying the wall-clock time it was
// sent ("sent_us", microseconds since the epoch), and answers once all are
// sent.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "manager/files.hpp"
#include "manager/run.hpp"
#include "net/common/runtime.hpp"
#include "tests/support/page_bridge.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using linkrill::platform::Answer;
using linkrill::proto::EntryKind;
using linkrill::proto::EntryMeta;

constexpr int kEntries = 10'000;
constexpr int kHugeEntries = 100'000;
const std::string kFingerprint(64, 'b');

[[noreturn]] void die(const std::string& what) { linkrill::bench::die("bench_page", what); }

json status() {
  return {{"connected", true}, {"remote", "127.0.0.1:9"}, {"fingerprint", kFingerprint}, {"mode", "p2p"},
          {"generation", 1}};
}

// One folder in ten, the rest files of the common kinds, sizes and times
// spread out so that every sort key has work to do; in the manager's own
// form for the page.
std::string big_listing(int count) {
  static const char* const kinds[] = {"txt", "pdf", "jpg", "mp4", "zip", "docx", "xlsx", "cpp", "log", "png"};
  std::vector<EntryMeta> entries;
  uint64_t mix = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < count; ++i) {
    mix ^= mix << 13;
    mix ^= mix >> 7;
    mix ^= mix << 17;
    char number[8];
    std::snprintf(number, sizeof number, count > 10'000 ? "%05d" : "%04d", i);
    const bool dir = i % 10 == 0;
    std::string name = dir ? std::string("项目资料 ") + number
                           : std::string("报告-") + number + "." + kinds[mix % std::size(kinds)];
    entries.push_back({name, dir ? EntryKind::Dir : EntryKind::File, dir ? 0 : mix % (1ull << 32),
                       1'600'000'000'000ull + mix % 100'000'000'000ull});
  }
  return ferrant_gui::listing_json(entries).dump();
}

uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every transfer in its own thread, so their events interleave as real ones do.
void send_progress(linkrill::platform::Shell& shell, int transfers, int interval_ms, int events) {
  std::vector<std::thread> senders;
  const uint64_t total = 1ull << 30;
  for (int t = 0; t < transfers; ++t) {
    senders.emplace_back([&shell, t, transfers, interval_ms, events, total] {
      // Spread over the interval rather than all at once.
      std::this_thread::sleep_for(std::chrono::microseconds(interval_ms * 1000 * t / transfers));
      auto next = std::chrono::steady_clock::now();
      for (int i = 1; i <= events; ++i) {
        shell.emit("transfer-progress", {{"id", 1000 + t},
                                         {"kind", "download"},
                                         {"name", "传输-" + std::to_string(t) + ".bin"},
                                         {"done", total / events * i},
                                         {"total", total},
                                         {"finished", false},
                                         {"error", nullptr},
                                         {"file_idx", 0},
                                         {"file_total", 0},
                                         {"sent_us", now_us()}});
        next += std::chrono::milliseconds(interval_ms);
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& s : senders) s.join();
}

int run_node(const std::string& script, const std::string& url) {
  std::vector<std::string> args{"node", script, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start node");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  linkrill::Runtime runtime(2);
  const std::string root =
      ferrant_gui::listing_json({{"big", EntryKind::Dir, 0, 0}, {"huge", EntryKind::Dir, 0, 0}}).dump();
  const std::string big = big_listing(kEntries);
  const std::string huge = big_listing(kHugeEntries);
  std::vector<std::thread> busy;
  auto dispatcher = [&](linkrill::platform::Shell& shell, linkrill::platform::PageCall& call) {
    const json& args = *call.args;
    if (call.command == "device_list") {
      call.respond(Answer::value(json::array({{{"id", 1}, {"fingerprint", kFingerprint}, {"note", "基准"}, {"added_at", 0}}})));
    } else if (call.command == "connect_device" || call.command == "connection_status") {
      call.respond(Answer::value(status()));
    } else if (call.command == "list") {
      const std::string path = args.value("path", "");
      if (path.empty()) call.respond(Answer{true, root});
      else if (path == "big") call.respond(Answer{true, big});
      else if (path == "huge") call.respond(Answer{true, huge});
      else call.respond(Answer::failure("路径不存在"));
    } else if (call.command == "check_update") {
      call.respond(Answer::value(json(nullptr)));
    } else if (call.command == "cancel_transfer") {
      call.respond(Answer::value(json(true)));
    } else if (call.command == "bench_progress") {
      // Off the bridge's thread: the page's other calls go on meanwhile.
      busy.emplace_back([&shell, respond = call.respond, t = args.value("transfers", 8),
                         ms = args.value("interval_ms", 10), n = args.value("events", 100)] {
        send_progress(shell, t, ms, n);
        respond(Answer::value(json(true)));
      });
    } else {
      call.respond(Answer::failure("基准不提供此命令：" + call.command));
    }
    return true;
  };
  auto bridge = linkrill::testing::PageBridge::start(runtime.executor(), ferrant_gui::page_files(), dispatcher);
  if (!bridge) die(bridge.error().message());
  const int code = run_node(std::string(LINKRILL_SOURCE_DIR) + "/bench/page_bench.mjs", (*bridge)->url());
  for (auto& t : busy) t.join();
  (*bridge)->stop();
  runtime.shutdown();
  return code;
}
