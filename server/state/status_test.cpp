/*
 * Checks the status record as JSON, its file under concurrent reading, and the two tasks that
 * refresh it. The file tests use a manual clock, so that write times can be compared exactly, and
 * a forked reader tests that a rewrite is seen whole. The task tests run on a two-thread runtime
 * and poll the file from the test thread until the expected state appears. They then set the stop
 * and join the task, which uses objects owned by the test.
 */
#include "net/common/runtime.hpp"
#include "net/common/tasks.hpp"
#include "server/state/status.hpp"
#include "server/state/status_tasks.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "net/transport/test_support.hpp"
#include "server/state/text.hpp"

namespace corbel_gui::status {
namespace {

using namespace std::chrono_literals;
using TempDir = linkrill::transport::testing::ScratchDir;
using linkrill::transport::testing::read_text;
using linkrill::transport::testing::write_text;

// Nearly all fields differ from their defaults, so one lost on the way shows up in a comparison.
// The error stays unset, and the write time 5 is far from the clock times used below.
ServiceStatusData sample() {
  ServiceStatusData s;
  s.phase = "online";
  s.fingerprint = std::string(64, 'a');
  s.online = true;
  s.mounts = {"Photos", "文档"};
  s.demux_port = 40123;
  s.version = "3.0.6";
  s.updated_at = 5;
  s.network_epoch = 3;
  s.boot_id = std::string(32, 'b');
  s.process_id = 4242;
  return s;
}

std::shared_ptr<linkrill::ManualClock> clock_at(int64_t unix_ms) {
  return std::make_shared<linkrill::ManualClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms)));
}

TEST(Status, WritesCompactRecordInKeyOrderWithTheWriteTime) {
  TempDir dir;
  // The 999 milliseconds show that the write time is cut to whole seconds, not rounded: the file
  // must say 1700000123, not 1700000124.
  auto clock = clock_at(1'700'000'123'999);
  ServiceStatusData s = sample();
  ASSERT_TRUE(write_service_status(dir.path(), s, *clock));
  EXPECT_EQ(s.updated_at, 5u) << "the record in memory is left alone";
  EXPECT_EQ(read_text(dir.path() / "service-status.json"),
            "{\"phase\":\"online\",\"fingerprint\":\"" + std::string(64, 'a') +
                "\",\"online\":true,\"mounts\":[\"Photos\",\"文档\"],\"demux_port\":40123,\"error\":null,"
                "\"version\":\"3.0.6\",\"updated_at\":1700000123,\"network_epoch\":3,\"boot_id\":\"" +
                std::string(32, 'b') + "\",\"process_id\":4242}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "service-status.json.tmp"));

  auto back = read_service_status(dir.path());
  ASSERT_TRUE(back);
  // The file carries the clock's time where the record in memory still has 5, so the expected
  // value is adjusted before the comparison.
  s.updated_at = 1'700'000'123;
  EXPECT_EQ(*back, s);

  s.error = "网络连接中断，正在自动重连…";
  ASSERT_TRUE(write_service_status(dir.path(), s, *clock));
  EXPECT_EQ(read_service_status(dir.path())->error, s.error);
}

TEST(Status, ReadingRules) {
  // Complete except for updated_at, which the cases add themselves; a key added a second time
  // makes the record a duplicate-key error.
  const std::string base = R"("phase":"starting","fingerprint":"","online":false,"mounts":[],"demux_port":0,"version":"3.0.6")";
  struct Case {
    std::string text;
    bool readable;
  };
  // Null is accepted for error but not for network_epoch. Extra text after the closing brace
  // spoils an otherwise good record.
  const Case cases[] = {
      {"{" + base + R"(,"updated_at":9})", true},  // boot_id, epoch, pid, error absent
      {"{" + base + R"(,"updated_at":9,"extra":{"x":[1]},"error":null})", true},
      {"{" + base + "}", false},  // no updated_at
      {"{" + base + R"(,"updated_at":9,"phase":"online"})", false},
      {"{" + base + R"(,"updated_at":-1})", false},
      {"{" + base + R"(,"updated_at":9,"demux_port":70000})", false},
      {"{" + base + R"(,"updated_at":9,"network_epoch":null})", false},
      {"{" + base + R"(,"updated_at":9,"error":5})", false},
      {"{" + base + R"(,"updated_at":9} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    write_text(dir.path() / "service-status.json", c.text);
    auto got = read_service_status(dir.path());
    ASSERT_EQ(got.has_value(), c.readable);
    // The readable cases both give 9 as the write time and leave out the other optional fields, so
    // one set of checks fits both.
    if (got) {
      EXPECT_EQ(got->updated_at, 9u);
      EXPECT_EQ(got->boot_id, "");
      EXPECT_EQ(got->network_epoch, 0u);
      EXPECT_EQ(got->process_id, 0u);
      EXPECT_FALSE(got->error);
    }
  }
  TempDir empty;
  EXPECT_FALSE(read_service_status(empty.path()));
}

TEST(Status, MarkErrorWithoutAFileWritesAnEmptyRecord) {
  TempDir dir;
  auto clock = clock_at(2'000'000'000'000);
  // There is nothing to read here, so the fields other than phase, error and write time must come
  // out as defaults.
  mark_status_error(dir.path(), "身份目录安全策略失败：x", *clock);
  EXPECT_EQ(read_text(dir.path() / "service-status.json"),
            R"({"phase":"error","fingerprint":"","online":false,"mounts":[],"demux_port":0,"error":"身份目录安全策略失败：x",)"
            R"("version":"","updated_at":2000000000,"network_epoch":0,"boot_id":"","process_id":0})");
}

TEST(Status, MarkErrorKeepsTheOtherFields) {
  TempDir dir;
  auto clock = clock_at(1'700'000'000'000);
  ASSERT_TRUE(write_service_status(dir.path(), sample(), *clock));
  mark_status_error(dir.path(), "文件服务核心未能在超时内收尾", *clock);
  ServiceStatusData want = sample();
  want.phase = "error";
  want.online = false;
  want.error = "文件服务核心未能在超时内收尾";
  want.updated_at = 1'700'000'000;
  // Comparing the optional itself with the record makes an unreadable file a plain mismatch;
  // dereferencing an empty one would be undefined.
  EXPECT_EQ(read_service_status(dir.path()), want);
}

// Another process reads the file the whole time it is being rewritten.
TEST(Status, ReaderInAnotherProcessNeverSeesAPartialRecord) {
  TempDir dir;
  ServiceStatusData s = sample();
  // The file must exist before the fork, because the reader counts a missing file as a bad read.
  ASSERT_TRUE(write_service_status(dir.path(), s));
  // The parent writes one byte into this pipe to end the reader.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its copy of the write end, so the pipe also reports a hang-up, and the loop
  // ends, if the parent dies early.
  if (pid == 0) {
    ::close(stop[1]);
    // The exit code is 0 only with no bad read and at least one read, so a child that was stopped
    // before it looked at the file does not pass.
    int reads = 0, bad = 0;
    char byte;
    while (true) {
      pollfd p{stop[0], POLLIN, 0};
      // A timeout of zero makes this a mere look at the pipe, and the reading goes on without a
      // pause.
      if (::poll(&p, 1, 0) > 0) break;
      auto text = read_file_limited(dir.path() / "service-status.json", 1 << 20);
      if (!text || !parse_service_status(*text)) ++bad;
      ++reads;
    }
    (void)::read(stop[0], &byte, 1);
    ::_exit(bad == 0 && reads > 0 ? 0 : 1);
  }
  ::close(stop[0]);
  // The mounts number 0 to 6 and have 0 to 49 letters: round 0 writes none, round 48 writes six of
  // 48 letters.
  for (int i = 0; i < 600; ++i) {
    // Records of changing length, so a torn one would not parse.
    s.mounts.assign(static_cast<std::size_t>(i % 7), std::string(static_cast<std::size_t>(i % 50), 'm'));
    ASSERT_TRUE(write_service_status(dir.path(), s));
  }
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ::close(stop[1]);
  int status = 0;
  // The exit status is valid only after the wait, which also reaps the child.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader saw a torn or missing record";
}

// A stop signal for the tasks. The flag remembers the stop for a task that asks later, while the
// notification wakes those already waiting; set() therefore raises the flag first.
struct Stop {
  std::atomic<bool> flag{false};
  linkrill::Notify notify;
  void set() {
    flag = true;
    notify.notify_all();
  }
};

// The epoch is taken before the flag is looked at. If set() runs between that look and the wait,
// the epoch has moved on and the wait ends at once; taken afterwards, it could miss the only
// wake-up. The pointer is passed by value so that the coroutine keeps the Stop alive.
linkrill::Task<Result<void>> wait_stop(std::shared_ptr<Stop> stop) {
  uint64_t epoch = stop->notify.epoch();
  if (stop->flag) co_return Result<void>{};
  co_return co_await stop->notify.wait_since(epoch);
}

// Polls `check` until it holds or a generous deadline passes.
template <class F>
bool eventually(F check) {
  // A thousand sleeps of 5 ms give at least five seconds, and the check after the loop covers a
  // change during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return check();
}

// Holds what the task tests share. The stop must be declared before shutdown, whose initializer
// copies the pointer. The record starts out default, and file() reads from disk, so the tests see
// what another process would see.
class StatusTasks : public ::testing::Test {
 protected:
  linkrill::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<linkrill::ManualClock> clock = clock_at(1'700'000'000'000);
  std::shared_ptr<Stop> stop = std::make_shared<Stop>();
  ShutdownWait shutdown = [s = stop] { return wait_stop(s); };
  SharedStatus status = std::make_shared<linkrill::Locked<ServiceStatusData>>();
  StatusTimings fast{10ms};

  std::optional<ServiceStatusData> file() const { return read_service_status(dir.path()); }
};

TEST_F(StatusTasks, HeartbeatKeepsTheWriteTimeFreshAndEndsOnStop) {
  // The heartbeat invents no content, so the phase and error expected in the file are put into the
  // shared record first.
  status->with([](ServiceStatusData& s) {
    s.phase = "unconfigured";
    s.error = std::string(kTextUnconfigured);
  });
  auto task = linkrill::spawn(rt.executor(), status_heartbeat_task(status, dir.path(), shutdown, fast, clock));
  // No file exists until the first beat, hence the test for presence before the dereference.
  ASSERT_TRUE(eventually([&] { return file() && file()->updated_at == 1'700'000'000; }));
  // The manual clock supplies only the write times; the 10 ms periods pass in real time. The next
  // beat must therefore show exactly seven seconds more.
  clock->advance(7s);
  ASSERT_TRUE(eventually([&] { return file() && file()->updated_at == 1'700'000'007; }));
  EXPECT_EQ(file()->phase, "unconfigured");
  EXPECT_EQ(file()->error, std::string(kTextUnconfigured));

  stop->set();
  EXPECT_TRUE(rt.block_on(task.join()));
  // Beats stamp their copy, so the shared record still has its initial 0.
  EXPECT_EQ(status->with([](const ServiceStatusData& s) { return s.updated_at; }), 0u);
}

TEST_F(StatusTasks, MonitorFollowsTheOnlineFlag) {
  auto online = std::make_shared<OnlineFlag>();
  // Atomic because the callback runs on the runtime's threads. The first call reports no port and
  // later ones 5000, so seeing 5000 in the file proves that a second round ran.
  std::atomic<int> port_calls{0};
  LocalPort port = [&]() -> std::optional<uint16_t> {
    return ++port_calls > 1 ? std::optional<uint16_t>(5000) : std::nullopt;
  };
  status->with([](ServiceStatusData& s) { s.fingerprint = "f"; });
  auto task = linkrill::spawn(
      rt.executor(), status_monitor_task({"A", "B"}, dir.path(), online, port, status, shutdown, fast, clock));
  // The first pass runs at once.
  ASSERT_TRUE(eventually([&] { return file().has_value(); }));
  ASSERT_TRUE(eventually([&] { return file()->demux_port == 5000; }));
  // One snapshot serves the checks that follow, so they describe the same write.
  auto offline = *file();
  EXPECT_EQ(offline.phase, "offline");
  EXPECT_FALSE(offline.online);
  EXPECT_EQ(offline.error, std::string(kTextOffline));
  EXPECT_EQ(offline.mounts, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(offline.fingerprint, "f");

  online->store(true);
  ASSERT_TRUE(eventually([&] { return file()->phase == "online"; }));
  EXPECT_TRUE(file()->online);
  EXPECT_FALSE(file()->error);
  // The change must reach the shared record too, or a heartbeat would put the old phase back into
  // the file.
  EXPECT_EQ(status->with([](const ServiceStatusData& s) { return s.phase; }), "online");

  stop->set();
  EXPECT_TRUE(rt.block_on(task.join()));
}

// A change of the flag is written at once, not at the next round of the
// monitor (here an hour away).
TEST_F(StatusTasks, MonitorWritesAChangeOfTheFlagAtOnce) {
  auto online = std::make_shared<OnlineFlag>();
  // The null callback stands for an unknown port. With a period of an hour, no timed round can
  // fall within the polling deadline, so only the flag can cause the later writes.
  auto task = linkrill::spawn(rt.executor(), status_monitor_task({"A"}, dir.path(), online, nullptr, status, shutdown,
                                                                 StatusTimings{1h}, clock));
  // Waiting for the first offline record ensures that the initial pass is over before the flag
  // changes; otherwise that pass itself might write "online".
  ASSERT_TRUE(eventually([&] { return file() && file()->phase == "offline"; }));
  online->store(true);
  ASSERT_TRUE(eventually([&] { return file()->phase == "online"; }));
  // A second change shows that the monitor takes a new epoch in each round instead of waiting on a
  // used one.
  online->store(false);
  ASSERT_TRUE(eventually([&] { return file()->phase == "offline"; }));
  EXPECT_EQ(file()->error, std::string(kTextOffline));
  // The stop must also cut short the hour-long wait, or the join below would hang.
  stop->set();
  EXPECT_TRUE(rt.block_on(task.join()));
}

}  // namespace
}  // namespace corbel_gui::status
