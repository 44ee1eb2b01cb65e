/*
 * Checks the page's service view and log reading. The view is computed first from hand-made
 * states, records and process ids at a fixed time, then through svc_status with a scripted service
 * under a real manager and status files written by hand. The log half tests the line filter alone,
 * then polls files that are appended to, rotated and emptied, handing each answer's position to
 * the next call as the page does. The log tests share a fixture that gives each its own folder.
 */
#include "server/service_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "net/transport/test_support.hpp"
#include "platform/service_manager/test_manager.hpp"
#include "server/log_filter.hpp"
#include "server/service.hpp"
#include "server/state/service_log.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corbel_gui::ServiceState;
using corbel_gui::status::ServiceStatusData;

namespace {

constexpr uint64_t kNow = 1'800'000'000;

// A record that counts as fresh when the service's process id equals `pid`; cases then spoil one
// property at a time to show which one matters.
ServiceStatusData live_record(uint32_t pid, uint64_t updated_at = kNow) {
  ServiceStatusData r;
  r.phase = "online";
  r.fingerprint = "ABCD-1234";
  r.online = true;
  r.mounts = {"文档"};
  r.demux_port = 40123;
  r.version = "3.0.6";
  r.updated_at = updated_at;
  r.boot_id = "boot-1";
  r.process_id = pid;
  return r;
}

std::expected<std::optional<uint32_t>, std::string> pid_is(uint32_t pid) { return std::optional<uint32_t>(pid); }

// The heartbeat is judged only in RUNNING: there it needs a boot id, the queried process id and an
// age under 16 seconds, or the phase turns to unknown. In other states the phase follows the
// manager, and an absent record brings no stale error.
TEST(ServiceStatusView, FreshnessNeedsTheServicesOwnRecentHeartbeat) {
  struct Case {
    const char* what;
    std::optional<ServiceState> state;
    std::optional<ServiceStatusData> record;
    const char* phase;
    bool online;
    nlohmann::json error;
  };
  auto stopped_with_error = live_record(0);
  stopped_with_error.error = "监听失败";
  auto no_boot = live_record(77);
  no_boot.boot_id.clear();
  const std::string stale = corbel_gui::kTextHeartbeatStale;
  const Case cases[] = {
      {"fresh", ServiceState::Running, live_record(77), "online", true, nullptr},
      {"15 s old", ServiceState::Running, live_record(77, kNow - 15), "online", true, nullptr},
      {"16 s old", ServiceState::Running, live_record(77, kNow - 16), "unknown", false, stale},
      {"from the future", ServiceState::Running, live_record(77, kNow + 100), "online", true, nullptr},
      {"an earlier process", ServiceState::Running, live_record(76), "unknown", false, stale},
      {"no boot id", ServiceState::Running, no_boot, "unknown", false, stale},
      {"no record", ServiceState::Running, std::nullopt, "unknown", false, stale},
      {"stopped", ServiceState::Stopped, stopped_with_error, "stopped", false, "监听失败"},
      {"pause pending", ServiceState::PausePending, live_record(77), "stop_pending", false, nullptr},
      {"start pending", ServiceState::StartPending, live_record(77), "start_pending", false, nullptr},
      {"not installed", std::nullopt, std::nullopt, "stopped", false, nullptr},
  };
  for (const Case& c : cases) {
    auto v = corbel_gui::service_status_view(c.state, c.record, [] { return pid_is(77); }, kNow);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ((*v)["phase"], c.phase) << c.what;
    EXPECT_EQ((*v)["online"], c.online) << c.what;
    EXPECT_EQ((*v)["error"], c.error) << c.what;
    EXPECT_EQ((*v)["running"], c.state == ServiceState::Running) << c.what;
    EXPECT_EQ((*v)["pending"], c.state == ServiceState::StartPending) << c.what;
    EXPECT_EQ((*v)["installed"], c.state.has_value()) << c.what;
    // What the record says is passed on whatever the freshness.
    EXPECT_EQ((*v)["fingerprint"], c.record ? c.record->fingerprint : "") << c.what;
    EXPECT_EQ((*v)["demux_port"], c.record ? c.record->demux_port : 0) << c.what;
  }
  auto v = corbel_gui::service_status_view(ServiceState::Running, live_record(77), [] { return pid_is(77); }, kNow);
  // Comparing the whole text also fixes the order of the keys. It catches a missing key too, which
  // the lookups above would not when null is expected, since operator[] on a non-const object adds
  // the key with null.
  EXPECT_EQ(v->dump(),
            R"({"installed":true,"running":true,"pending":false,"phase":"online","fingerprint":"ABCD-1234",)"
            R"("online":true,"mounts":["文档"],"demux_port":40123,"error":null,"version":"3.0.6",)"
            R"("updated_at":1800000000})");
  // A failed process id query is the command's failure, never "not running".
  auto failed = corbel_gui::service_status_view(ServiceState::Running, live_record(77),
                                                [] { return std::expected<std::optional<uint32_t>, std::string>(
                                                         std::unexpected(std::string("查询服务PID失败: x"))); },
                                                kNow);
  EXPECT_EQ(failed.error(), "查询服务PID失败: x");
}

// The real manager running a scripted service; status files written by hand.
TEST(ServiceStatus, CraftedStatusFilesAgainstTheRunningService) {
  linkrill::transport::testing::ScratchDir scratch;
  const fs::path dir = scratch.path();
  ::setenv(sm::kSocketVariable, (dir / "sm.sock").c_str(), 1);
  ::setenv("ProgramData", dir.c_str(), 1);
  sm::testing::Manager manager(dir, LINKRILL_SM_DAEMON);
  auto scm = sm::ScManager::connect(sm::access::kManagerAll);
  ASSERT_TRUE(scm);
  sm::ServiceConfig c;
  c.name = corbel_gui::kServiceName;
  c.program = LINKRILL_SM_TEST_SERVICE;
  c.args = {"clean", corbel_gui::kServiceName};
  auto h = scm->create_service(c, sm::access::kServiceAll);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->start());
  uint32_t pid = 0;
  // query_service_pid gives nullopt until the service is RUNNING, so it is asked again; 1000 tries
  // with 5 ms sleeps allow about 5 seconds.
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    auto p = corbel_gui::query_service_pid();
    if (p && *p) pid = **p;
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(pid, 0u);
  const fs::path data = dir / "VANTREL";
  fs::create_directories(data);
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  struct Case {
    const char* what;
    std::optional<std::string> file;
    const char* phase;
  };
  // Only the first passes: 60 seconds is past the limit of 16, pid + 1 is not the running process,
  // and cut-off JSON counts as no record rather than failing the command.
  const Case cases[] = {
      {"own", corbel_gui::status::service_status_to_json(live_record(pid, now)), "online"},
      {"stale", corbel_gui::status::service_status_to_json(live_record(pid, now - 60)), "unknown"},
      {"foreign", corbel_gui::status::service_status_to_json(live_record(pid + 1, now)), "unknown"},
      {"damaged", std::string("{\"phase\":\"online\","), "unknown"},
      {"missing", std::nullopt, "unknown"},
  };
  for (const Case& k : cases) {
    fs::remove(data / "service-status.json");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // svc_status reads it.
    if (k.file) std::ofstream(data / "service-status.json") << *k.file;
    auto v = corbel_gui::svc_status(now);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["phase"], k.phase) << k.what;
    EXPECT_EQ((*v)["running"], true) << k.what;
  }
  ::unsetenv("ProgramData");
}

TEST(PageLogLine, TheTextBehindTheTagUnlessItTalksAboutTheNetwork) {
  struct Case {
    const char* line;
    std::optional<std::string> kept;
  };
  // Text is trimmed, and a line with no tag or no text left gives nothing. The network word is
  // matched by exact case: STUN and stun drop a line, Stun does not. A low level alone drops
  // nothing, as the TRACE line shows.
  const Case cases[] = {
      {"2026-01-02T03:04:05.678901Z  INFO 服务已启动 port=1", "服务已启动 port=1"},
      {"2026-01-02T03:04:05.678901Z ERROR   失败了  ", "失败了"},
      {"t  WARN first  INFO second", "second"},  // INFO is looked for first
      {"t  INFO    ", std::nullopt},
      {"t  INFO", std::nullopt},
      {"no tag at all", std::nullopt},
      {"t  INFO STUN 探测", std::nullopt},
      {"t  INFO stun probe", std::nullopt},
      {"t  INFO Stun probe", "Stun probe"},
      {"t DEBUG 接入连接已关闭", std::nullopt},
      {"t TRACE 细节", "细节"},
  };
  for (const Case& c : cases) EXPECT_EQ(corbel_gui::parse_log_line(c.line), c.kept) << c.line;
}

class ServiceLogTest : public ::testing::Test {
 protected:
  // Appends lines numbered from `from`; those whose number divides by pass_every are kept by the
  // filter, the others start with STUN and are dropped. With pass_every 1 all are kept.
  void write_lines(int from, int count, int pass_every) {
    std::ofstream out(log_, std::ios::app);
    for (int i = from; i < from + count; ++i)
      out << "2026-01-02T03:04:05.000000Z  INFO " << (i % pass_every == 0 ? "行 " : "STUN ") << i << "\n";
  }
  linkrill::transport::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  fs::path log_ = dir_ / "service.log";
};

TEST_F(ServiceLogTest, TheTailHoldsTheLastKeptLinesOldestFirst) {
  // 1000 / 150 + 1 is 7 in integer division, and 0, 7 and so on to 994 are 143 numbers, fewer than
  // the 200 one answer holds, so the first line is still there.
  write_lines(0, 1000, 1000 / 150 + 1);  // 143 kept
  auto kept = corbel_gui::service_log_tail(dir_);
  ASSERT_EQ(kept.size(), 143u);
  EXPECT_EQ(kept.front(), "行 0");
  fs::remove(log_);
  write_lines(0, 1000, 2);  // 500 kept: the last 200
  kept = corbel_gui::service_log_tail(dir_);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "行 600");
  EXPECT_EQ(kept.back(), "行 998");
  // Not UTF-8: nothing.
  std::ofstream(log_, std::ios::app) << "t  INFO \xff\n";
  // One bad byte empties the whole answer, the good lines before it included.
  EXPECT_TRUE(corbel_gui::service_log_tail(dir_).empty());
  fs::remove(log_);
  EXPECT_TRUE(corbel_gui::service_log_tail(dir_).empty());
}

// The page polls with the position it got: across rotations and repeated
// texts every line arrives exactly once.
TEST_F(ServiceLogTest, PollingFromAPositionLosesAndRepeatsNothing) {
  corbel_gui::service_log::RotatingLogWriter writer(log_, 600);
  auto line = [](const std::string& text) {
    return corbel_gui::service_log::format_log_line(std::chrono::system_clock::now(), spdlog::level::warn, text);
  };
  ASSERT_TRUE(writer.write_line(line("启动")));
  auto page = corbel_gui::service_log_since(dir_, std::nullopt);
  std::vector<std::string> seen = page.lines;
  std::vector<std::string> written = {"启动"};
  for (int round = 0; round < 12; ++round) {
    // The same back-off text again and again, and a line still being
    // written when the page looks.
    for (int i = 0; i < 3; ++i) {
      // The first text is the same in every round, so a reader that dropped lines by comparing
      // texts would lose it; the others, such as 第 3.1 行, are unique.
      std::string text = i == 0 ? "连接失败，5 秒后重试" : "第 " + std::to_string(round) + "." + std::to_string(i) + " 行";
      ASSERT_TRUE(writer.write_line(line(text)));
      written.push_back(text);
    }
    if (round % 4 == 3) {
      // In rounds 3, 7 and 11 the poll meets a line of which 20 bytes are written. With a time
      // stamp like those above, that ends just behind the dot after the seconds. The position must
      // stay in front of the line so that the next poll reads it whole.
      std::ofstream(log_, std::ios::app) << line("半行").substr(0, 20);
      page = corbel_gui::service_log_since(dir_, page.next);
      seen.insert(seen.end(), page.lines.begin(), page.lines.end());
      std::ofstream(log_, std::ios::app) << line("半行").substr(20);
      written.push_back("半行");
    }
    page = corbel_gui::service_log_since(dir_, page.next);
    seen.insert(seen.end(), page.lines.begin(), page.lines.end());
  }
  EXPECT_TRUE(fs::exists(dir_ / "service.log.old"));
  EXPECT_EQ(seen, written);
  // Nothing new: nothing twice.
  EXPECT_TRUE(corbel_gui::service_log_since(dir_, page.next).lines.empty());
  // A position from elsewhere starts at the beginning of the current file.
  EXPECT_FALSE(corbel_gui::service_log_since(dir_, std::string("1:99999999")).lines.empty());
}

// The first look meets a line still being written: it comes once, when
// whole. A log written anew in place that has grown past the position
// again is read from its start, not from the middle of its new lines.
TEST_F(ServiceLogTest, AHalfLineAtTheFirstLookAndALogRewrittenInPlaceLoseAndRepeatNothing) {
  write_lines(0, 3, 1);
  std::ofstream(log_, std::ios::app) << "2026-01-02T03:04:05.000000Z  INFO 半行";
  auto page = corbel_gui::service_log_since(dir_, std::nullopt);
  EXPECT_EQ(page.lines, (std::vector<std::string>{"行 0", "行 1", "行 2"}));
  std::ofstream(log_, std::ios::app) << "\n";
  page = corbel_gui::service_log_since(dir_, page.next);
  EXPECT_EQ(page.lines, (std::vector<std::string>{"半行"}));

  // Truncating keeps the file's identity, so the old position still names this file.
  std::ofstream(log_, std::ios::trunc).close();  // the same file, emptied
  // The position stood at byte 161: three lines of 40 bytes and one of 41. The six new lines take
  // 42 each, 252 in all, so the file's size alone does not show that it was emptied.
  write_lines(100, 6, 1);
  page = corbel_gui::service_log_since(dir_, page.next);
  EXPECT_EQ(page.lines, (std::vector<std::string>{"行 100", "行 101", "行 102", "行 103", "行 104", "行 105"}));
  EXPECT_TRUE(corbel_gui::service_log_since(dir_, page.next).lines.empty());
}

TEST_F(ServiceLogTest, OneAnswerIsBoundedAndTheNextContinues) {
  write_lines(0, 450, 1);
  std::vector<std::string> seen;
  // A position that matches no file reads from the start of the log; nullopt would give only the
  // last 200 lines.
  std::string next = "0:0";
  // 450 lines take three answers: 200, 200 and 50. `next` has to follow the last line returned,
  // since pointing at the log's end would lose the rest.
  for (int i = 0; i < 3; ++i) {
    auto page = corbel_gui::service_log_since(dir_, next);
    EXPECT_LE(page.lines.size(), corbel_gui::kLogLinesPerAnswer);
    seen.insert(seen.end(), page.lines.begin(), page.lines.end());
    next = page.next;
  }
  ASSERT_EQ(seen.size(), 450u);
  EXPECT_EQ(seen.back(), "行 449");
}

}  // namespace
