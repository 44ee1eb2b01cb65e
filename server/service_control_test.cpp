#include "server/service_control.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "server/service.hpp"
#include "server/service_test_support.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corbel_gui::ServiceState;

namespace {

// The real service manager on a socket of the test's own, the data folder
// in a temporary ProgramData shared by the test and the services.
class ServiceControlTest : public corbel_gui::testing::ServiceRoleTest {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", dir_.c_str(), 1);
    ServiceRoleTest::SetUp();
    auto& t = corbel_gui::service_control_timings();
    t.stop_poll = 20ms;
    t.restore_pause = 20ms;
  }
  void TearDown() override {
    manager_.reset();
    ::unsetenv("ProgramData");
  }

  sm::ServiceHandle install(const fs::path& program, std::vector<std::string> args) {
    return ServiceRoleTest::install(program, std::move(args), sm::kStartDemand);
  }
  sm::ServiceHandle install_server() { return install(CORBEL_GUI, {"--service"}); }
  sm::ServiceHandle install_test_service(const std::string& mode) {
    return install(LINKRILL_SM_TEST_SERVICE, {mode, corbel_gui::kServiceName});
  }

  static std::optional<ServiceState> state() {
    auto s = corbel_gui::query_service_state();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::nullopt;
  }
  static bool wait_for(ServiceState wanted) {
    for (int i = 0; i < 1000; ++i) {
      if (state() == wanted) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void start_and_wait(ServiceState wanted = ServiceState::Running) {
    auto r = corbel_gui::start_service();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(wait_for(wanted));
  }

  fs::path marker() const { return dir_ / "VANTREL" / corbel_gui::kRestartMarker; }
  void put_marker() {
    ASSERT_TRUE(corbel_gui::set_recovery_intent(true));
    ASSERT_TRUE(fs::exists(marker()));
  }

  // Points the service at a program that cannot start.
  static void break_program(sm::ServiceHandle& h) {
    sm::ServiceConfig c;
    c.name = corbel_gui::kServiceName;
    c.display_name = "VANTREL 文件服务器";
    c.program = "/nonexistent/corbel_gui";
    c.args = {"--service"};
    ASSERT_TRUE(h.change_config(c));
  }

};

TEST_F(ServiceControlTest, WithoutTheServiceEveryOperationSaysSo) {
  EXPECT_EQ(state(), std::nullopt);
  auto pid = corbel_gui::query_service_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, std::nullopt);
  EXPECT_EQ(corbel_gui::wait_service_stopped(100ms).error(), "等待停止时服务消失");
  EXPECT_EQ(corbel_gui::restore_service_state().error(), "恢复时服务不存在");
  EXPECT_EQ(corbel_gui::start_service().error(), "打开服务失败: 指定的服务未安装。 (os error 1060)");
  EXPECT_EQ(corbel_gui::stop_service().error(), "打开服务失败: 指定的服务未安装。 (os error 1060)");
  auto stopped = corbel_gui::stop_for_maintenance(100ms);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(fs::exists(marker()));
  // Not running before: the operation's own result comes back untouched.
  EXPECT_EQ(corbel_gui::finish_maintenance(false, std::unexpected(std::string("复制失败"))).error(), "复制失败");
}

TEST_F(ServiceControlTest, NoManagerToTalkToIsAQueryFailure) {
  ::setenv(sm::kSocketVariable, (dir_ / "absent.sock").c_str(), 1);
  auto s = corbel_gui::query_service_state();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("打开服务查询失败: ")) << s.error();
  EXPECT_TRUE(corbel_gui::query_service_pid().error().starts_with("打开服务PID查询失败: "));
  EXPECT_TRUE(corbel_gui::start_service().error().starts_with("连接服务管理器失败: "));
}

TEST_F(ServiceControlTest, StartStopAndWaitOnTheRealService) {
  auto h = install_server();
  // Stopped: stopping sends nothing (a stop control would fail with 1062).
  EXPECT_TRUE(corbel_gui::stop_service());
  EXPECT_TRUE(corbel_gui::wait_service_stopped(0ms));
  start_and_wait();

  auto pid = corbel_gui::query_service_pid();
  ASSERT_TRUE(pid && *pid);
  EXPECT_EQ(**pid, h.query_status()->process_id);
  EXPECT_GT(**pid, 0u);
  EXPECT_EQ(corbel_gui::start_service().error(), "启动服务失败: 服务的实例已在运行中。 (os error 1056)");
  // A zero budget asks once and gives up.
  EXPECT_EQ(corbel_gui::wait_service_stopped(0ms).error(), "等待服务停止超时");

  ASSERT_TRUE(corbel_gui::stop_service());
  auto waited = corbel_gui::wait_service_stopped(10s);
  EXPECT_TRUE(waited) << waited.error();
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_EQ(*corbel_gui::query_service_pid(), std::nullopt);
}

TEST_F(ServiceControlTest, TheMaintenanceBracketStopsAndBringsBackARunningService) {
  auto h = install_server();
  start_and_wait();
  auto was_running = corbel_gui::stop_for_maintenance(10s);
  ASSERT_TRUE(was_running) << was_running.error();
  EXPECT_TRUE(*was_running);
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_TRUE(fs::exists(marker()));
  std::ifstream in(marker());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");

  // The maintenance failed: its own text, the service back, the marker gone.
  auto done = corbel_gui::finish_maintenance(true, std::unexpected(std::string("复制服务程序失败: 磁盘已满")));
  EXPECT_EQ(done.error(), "复制服务程序失败: 磁盘已满");
  EXPECT_TRUE(wait_for(ServiceState::Running));
  EXPECT_FALSE(fs::exists(marker()));

  // A second bracket that succeeds.
  was_running = corbel_gui::stop_for_maintenance(10s);
  ASSERT_TRUE(was_running && *was_running);
  EXPECT_TRUE(corbel_gui::finish_maintenance(true, {}));
  EXPECT_TRUE(wait_for(ServiceState::Running));
  EXPECT_FALSE(fs::exists(marker()));

  // A stopped service stays stopped through a bracket.
  ASSERT_TRUE(corbel_gui::stop_service());
  ASSERT_TRUE(corbel_gui::wait_service_stopped(10s));
  was_running = corbel_gui::stop_for_maintenance(10s);
  ASSERT_TRUE(was_running);
  EXPECT_FALSE(*was_running);
  EXPECT_TRUE(corbel_gui::finish_maintenance(false, {}));
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ServiceControlTest, AServiceThatWillNotStartAgainKeepsTheMarker) {
  auto h = install_server();
  start_and_wait();
  auto was_running = corbel_gui::stop_for_maintenance(10s);
  ASSERT_TRUE(was_running && *was_running);
  break_program(h);
  auto done = corbel_gui::finish_maintenance(true, {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("操作已完成；恢复服务失败: 启动服务失败: ")) << done.error();
  EXPECT_TRUE(done.error().ends_with("；恢复意图已保留")) << done.error();
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(ServiceControlTest, AStartingServiceIsStoppedOnlyOnceRunning) {
  auto h = install_test_service("start-pending");
  start_and_wait(ServiceState::StartPending);
  // Root's stop waits for RUNNING, which never comes here: the control's
  // time runs out and the service is left as it was.
  auto r = corbel_gui::stop_for_maintenance(1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "停止服务失败: 服务没有及时响应启动或控制请求。 (os error 1053)；已恢复原运行状态");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(state(), ServiceState::StartPending);
  auto stop = corbel_gui::stop_service();
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().starts_with("停止服务失败: ")) << stop.error();
  EXPECT_TRUE(stop.error().ends_with("(os error 1053)")) << stop.error();
  // Restoring a starting service only clears the intent.
  put_marker();
  EXPECT_TRUE(corbel_gui::restore_service_state());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ServiceControlTest, AServiceStuckStoppingIsWatchedButNeverForced) {
  // The wait runs out, the restoration watches a bounded number of passes
  // and starts nothing, and the marker stays.
  auto h = install_test_service("stop-pending");
  start_and_wait();
  auto r = corbel_gui::stop_for_maintenance(100ms);
  EXPECT_EQ(r.error(), "等待服务停止超时；有界恢复观测超时，未对过渡状态盲目启动；恢复意图已保留");
  EXPECT_EQ(state(), ServiceState::StopPending);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(ServiceControlTest, TheServiceClearsTheMarkerWhenItRuns) {
  auto h = install_server();
  put_marker();
  start_and_wait();
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ServiceControlTest, TheRecoveryIntentFile) {
  EXPECT_TRUE(corbel_gui::set_recovery_intent(false));  // nothing to delete
  put_marker();
  EXPECT_TRUE(corbel_gui::set_recovery_intent(true));  // replaced
  EXPECT_TRUE(corbel_gui::set_recovery_intent(false));
  EXPECT_FALSE(fs::exists(marker()));
  // A data folder that is not a folder: not a question of rights, so no
  // elevated run is tried either.
  fs::remove_all(dir_ / "VANTREL");
  std::ofstream(dir_ / "VANTREL") << "x";
  auto r = corbel_gui::request_recovery_intent(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("恢复意图落盘失败: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(os error 20)")) << r.error();
}

TEST_F(ServiceControlTest, TheWindowStartRestoreFollowsTheMarker) {
  std::vector<std::string> logs;
  auto restore = [&] { corbel_gui::restore_service_after_update([&](const std::string& t) { logs.push_back(t); }); };

  // No service: the marker stays for a later start.
  put_marker();
  restore();
  EXPECT_TRUE(fs::exists(marker()));

  auto h = install_server();
  // No marker: a stopped service stays stopped.
  ASSERT_TRUE(corbel_gui::set_recovery_intent(false));
  restore();
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_TRUE(logs.empty());

  // Marker and a stopped service: started, the marker gone.
  put_marker();
  restore();
  EXPECT_TRUE(wait_for(ServiceState::Running));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(logs, std::vector<std::string>{"更新完成，正在恢复服务运行…"});

  // Marker and a running service: only the marker goes.
  put_marker();
  restore();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(logs.size(), 1u);

  // Marker and a service that fails to start: the marker stays.
  ASSERT_TRUE(corbel_gui::stop_service());
  ASSERT_TRUE(corbel_gui::wait_service_stopped(10s));
  break_program(h);
  put_marker();
  restore();
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_TRUE(fs::exists(marker()));

  // The manager unreachable: the marker stays.
  ::setenv(sm::kSocketVariable, (dir_ / "absent.sock").c_str(), 1);
  restore();
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(ServiceControlTest, TheWindowStartRestoreLeavesAPendingServiceAlone) {
  auto h = install_test_service("start-pending");
  start_and_wait(ServiceState::StartPending);
  put_marker();
  corbel_gui::restore_service_after_update([](const std::string&) { ADD_FAILURE() << "nothing to report"; });
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(state(), ServiceState::StartPending);
}

}  // namespace
