/*
 * Checks the service role mostly from outside, as a process under a real service manager. Tests
 * install the real program or the scripted test host, drive it through the service handle, and
 * judge it by the reported state, the exit code and the files left under VANTREL in the scratch
 * folder. The last two tests call the role's functions in the test process itself. The shutdown
 * flag is not reset anywhere here, so the test that expects it unset must run before anything in
 * this process requests a shutdown; installed services run in processes of their own.
 */
#include "net/common/runtime.hpp"
#include "server/service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "net/common/test_command.hpp"
#include "net/transport/test_support.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/service_manager/test_manager.hpp"
#include "server/service_test_support.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using corbel_gui::testing::code_of;
using corbel_gui::testing::ServiceRoleTest;

TEST_F(ServiceRoleTest, TheProgramRunsUnderTheManagerAndStopsCleanly) {
  auto h = install(CORBEL_GUI, {"--service"});
  ASSERT_EQ(code_of(h.start()), 0u);
  auto running = wait_for(h, sm::ServiceState::Running);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->controls_accepted, sm::kAcceptStop | sm::kAcceptShutdown);
  EXPECT_TRUE(fs::is_directory(dir_ / "VANTREL"));

  auto t0 = std::chrono::steady_clock::now();
  auto taken = h.control(sm::control::kStop);
  ASSERT_TRUE(taken) << taken.error().message();
  auto stopped = wait_for(h, sm::ServiceState::Stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Control codes it does not know are refused by its handler.
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  EXPECT_EQ(code_of(h.control(200)), sm::code::kInvalidServiceControl);
  EXPECT_EQ(code_of(h.control(sm::control::kInterrogate)), 0u);
}

TEST_F(ServiceRoleTest, ACoreThatIgnoresTheStopIsGivenUpAfterTheBudget) {
  auto h = install(CORBEL_SERVICE_TEST_HOST, {"ignore"});
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  auto taken = h.control(sm::control::kStop);
  ASSERT_TRUE(taken);
  // Shared by both waits below: wait_for only raises it, so it ends as the highest check point
  // seen during the whole stop. A 300 ms budget in 50 ms passes leaves room for about six steps,
  // well above the 2 that must be exceeded.
  uint32_t max_check_point = 0;
  auto pending = wait_for(h, sm::ServiceState::StopPending, &max_check_point);
  ASSERT_TRUE(pending);
  // Budget 300 ms + runtime 300 ms + one 50 ms pass.
  EXPECT_EQ(pending->wait_hint, 650u);
  auto stopped = wait_for(h, sm::ServiceState::Stopped, &max_check_point);
  ASSERT_TRUE(stopped);
  EXPECT_GT(max_check_point, 2u);  // the check point rose while it waited
  EXPECT_EQ(stopped->win32_exit_code, 1u);
  EXPECT_EQ(status_errors(), "文件服务核心未能在超时内收尾\n");
}

TEST_F(ServiceRoleTest, ACoreThatEndsBadlyStopsTheServiceWithExitCodeOne) {
  struct Case {
    const char* mode;
    const char* status_error;
  };
  // The panic core throws, so no failure text of its own survives and a fixed one takes its place.
  // The fail core returns its text, which follows the prefix. There "waiter released" has to come
  // first: the waiting task's frame must be destroyed before the status error is written.
  for (const Case& c : {Case{"panic", "文件服务核心异常退出：文件服务核心任务意外丢失\n"},
                        // What the failed core left waiting is let go with its runtime.
                        Case{"fail", "waiter released\n文件服务核心异常退出：节点启动失败: 端口被占用\n"}}) {
    // The test host appends to this file, so the text of the first case would otherwise still be
    // there in the second.
    fs::remove(dir_ / "VANTREL" / "status-errors.txt");
    {
      // The handle lives only in this scope. A deleted service keeps its name until the last
      // handle is closed, and the loop below waits up to 400 * 5 ms = 2 s for that, because the
      // next case installs under the same name.
      auto h = install(CORBEL_SERVICE_TEST_HOST, {c.mode});
      ASSERT_EQ(code_of(h.start()), 0u);
      auto stopped = wait_for(h, sm::ServiceState::Stopped);
      ASSERT_TRUE(stopped) << c.mode;
      EXPECT_EQ(stopped->win32_exit_code, 1u) << c.mode;
      EXPECT_EQ(status_errors(), c.status_error);
      ASSERT_TRUE(h.delete_service());
    }
    // Gone once stopped and closed.
    auto scm = sm::ScManager::connect();
    for (int i = 0; i < 400 && scm->open_service(corbel_gui::kServiceName, sm::access::kQueryStatus); ++i)
      std::this_thread::sleep_for(5ms);
  }
}

TEST_F(ServiceRoleTest, TheProgramProtectsItsDataFolderAndRecordsWhenItCannot) {
  const fs::path data = dir_ / "VANTREL";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0777);
  std::ofstream(data / "server-config.json") << "{}";
  ::chmod((data / "server-config.json").c_str(), 0666);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  {
    auto h = install(CORBEL_GUI, {"--service"});
    ASSERT_EQ(code_of(h.start()), 0u);
    ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
    // The start tightened what was set loose above: 0777 became 0755 and 0666 became 0644. With
    // 0711 on the identity folder, others can pass through it but not list it.
    EXPECT_EQ(mode(data), 0755u);
    EXPECT_EQ(mode(data / "server-config.json"), 0644u);
    EXPECT_EQ(mode(data / "identity"), 0711u);
    ASSERT_TRUE(h.control(sm::control::kStop));
    ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));

    // A link planted in the folder: the service gives up at once, and the
    // window learns why.
    fs::create_directory_symlink("/etc", data / "planted");
    ASSERT_EQ(code_of(h.start()), 0u);
    auto stopped = wait_for(h, sm::ServiceState::Stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->win32_exit_code, 1u);
    std::ifstream in(data / "service-status.json");
    std::string status((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(status.find("\"phase\":\"error\""), std::string::npos) << status;
    EXPECT_NE(status.find("身份目录安全策略失败：Protected tree contains reparse point"), std::string::npos) << status;

    // In a folder that others could still change, nothing is written at all.
    fs::remove(data / "service-status.json");
    ::chmod(data.c_str(), 0777);
    // The planted link is still in place, and that separates this start from the first one, which
    // turned the same 0777 into 0755. Since the old status file was removed, its absence
    // afterwards shows that this start wrote none.
    ASSERT_EQ(code_of(h.start()), 0u);
    stopped = wait_for(h, sm::ServiceState::Stopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->win32_exit_code, 1u);
    EXPECT_FALSE(fs::exists(data / "service-status.json"));
  }
}

// What peers put into the default root (any depth) is theirs: it never
// keeps the service from starting.
TEST_F(ServiceRoleTest, PeerContentInTheDefaultRootDoesNotStopTheService) {
  fs::path deep = dir_ / "VANTREL" / "share-default";
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  auto h = install(CORBEL_GUI, {"--service"});
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  ASSERT_TRUE(h.control(sm::control::kStop));
  auto stopped = wait_for(h, sm::ServiceState::Stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
}

// With its manager gone nobody would ever stop it, and the next manager
// would start a second copy: the service stops itself within its budget.
TEST_F(ServiceRoleTest, AServiceWhoseManagerDiesStopsWithinItsBudget) {
  for (const char* core : {"ok", "ignore"}) {
    SCOPED_TRACE(core);
    uint32_t pid = 0;
    {
      // Started on demand so that the manager restarted below does not launch the service again
      // before it is deleted.
      auto h = install(CORBEL_SERVICE_TEST_HOST, {core}, sm::kStartDemand);
      ASSERT_EQ(code_of(h.start()), 0u);
      auto running = wait_for(h, sm::ServiceState::Running);
      ASSERT_TRUE(running);
      pid = running->process_id;
      manager_->crash();
    }
    // Budget 300 ms + runtime 300 ms for the one that ignores the stop.
    EXPECT_TRUE(sm::testing::process_ended(static_cast<pid_t>(pid), 3s));
    manager_->start({"--env", "ProgramData=" + dir_.string()});
    auto scm = sm::ScManager::connect(sm::access::kManagerAll);
    ASSERT_TRUE(scm);
    auto h = scm->open_service(corbel_gui::kServiceName, sm::access::kServiceAll);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->delete_service());
  }
}

// The window reads the status and the log as an ordinary user, whatever
// umask the manager was started with.
TEST_F(ServiceRoleTest, TheServiceSetsTheModesTheWindowNeeds) {
  manager_->stop();
  {
    // The umask is changed only around the start: the manager inherits 077 as a child process and
    // keeps it, while the destructor gives the test process its old value back. Under 077 a file
    // created with 0666 ends up 0600 and a folder created with 0777 ends up 0700, so the 0644 and
    // 0755 expected below can't come from creation alone.
    struct Umask {
      mode_t old = ::umask(077);
      ~Umask() { ::umask(old); }
    } strict;
    manager_->start({"--env", "ProgramData=" + dir_.string()});
  }
  auto h = install(CORBEL_GUI, {"--service"});
  ASSERT_EQ(code_of(h.start()), 0u);
  const fs::path data = dir_ / "VANTREL";
  std::string phase;
  for (int i = 0; i < 2000 && phase != "unconfigured"; ++i) {
    std::ifstream in(data / "service-status.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    phase = text.find("\"phase\":\"unconfigured\"") != std::string::npos ? "unconfigured" : "";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(phase, "unconfigured");
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(data), 0755u);
  EXPECT_EQ(mode(data / "service-status.json"), 0644u);
  EXPECT_EQ(mode(data / "service.log"), 0644u);
  ASSERT_TRUE(h.control(sm::control::kStop));
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
}

// Run by hand (by a user through sudo, say), it touches nothing.
TEST_F(ServiceRoleTest, OutsideTheManagerTheServiceRoleFails) {
  auto r = linkrill::testing::run_command("ProgramData=" + linkrill::testing::shell_quoted(dir_.string()) + " " +
                                          std::string(CORBEL_GUI) + " --service");
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.output, "服务运行失败: 服务调度失败: 服务进程无法连接到服务控制器上。 (os error 1063)\n");
  EXPECT_FALSE(fs::exists(dir_ / "VANTREL"));
}

TEST(ShutdownFlag, EveryWaiterWakesAndLaterWaitsEndAtOnce) {
  EXPECT_FALSE(corbel_gui::shutdown_requested());
  linkrill::Runtime rt(2);
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(rt.executor(), [&]() -> linkrill::Task<void> {
      co_await corbel_gui::service_shutdown_wait();
      ++woken;
    }, asio::detached);
  }
  // Gives the three waiters time to reach the wait; a count of 0 afterwards shows that none got
  // through without a request.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  corbel_gui::request_shutdown();
  for (int i = 0; i < 500 && woken.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(corbel_gui::shutdown_requested());
  // The flag stays set, so a wait begun after the request returns at once; otherwise block_on
  // would hang here.
  rt.block_on(corbel_gui::service_shutdown_wait());
}

TEST(ControlHandler, AnswersKnownCodesAndRefusesUnknownOnes) {
  for (uint32_t c : {2u, 3u, 4u, 6u, 15u, 32u}) EXPECT_EQ(corbel_gui::service_control_handler(c), 0u) << c;
  // The refused 11 and 17 lie among the accepted codes (6 < 11 < 15 < 17 < 32), so the handler has
  // to match single codes, not a range.
  for (uint32_t c : {0u, 11u, 17u, 128u, 255u}) EXPECT_EQ(corbel_gui::service_control_handler(c), 120u) << c;
  EXPECT_EQ(corbel_gui::service_control_handler(1), 0u);
}

}  // namespace
