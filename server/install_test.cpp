#include "server/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/common/test_command.hpp"
#include "net/transport/test_support.hpp"
#include "platform/service_manager/test_manager.hpp"
#include "server/elevation.hpp"
#include "server/service.hpp"
#include "server/service_control.hpp"
#include "server/startup.hpp"
#include "server/state/status.hpp"
#include "server/test_shell.hpp"
#include "server/updates.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corbel_gui::ServiceState;
using linkrill::testing::run_command;
using linkrill::testing::shell_quoted;

namespace {

// One read of the whole file: the program is large, and a character-wise
// read of it takes seconds under the sanitizers.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

using Recorder = corbel_gui::testing::RecordingShell;

// The real service manager, a root-owned ProgramData and ProgramFiles of the
// test's own, and the program (a copy of the role host) that gets installed.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: installs a service and protects its folder";
    if (run_command("command -v setpriv").status != 0) GTEST_SKIP() << "setpriv missing";
    ::chmod(dir_.c_str(), 0755);
    fs::create_directories(files_);
    fs::create_directories(bin_);
    ::chmod(files_.c_str(), 0755);
    ::chmod(bin_.c_str(), 0755);
    fs::copy_file(CORBEL_ELEVATION_TEST_HOST, program_);
    ::chmod(program_.c_str(), 0755);
    ::setenv(sm::kSocketVariable, (dir_ / "sm.sock").c_str(), 1);
    ::setenv("ProgramData", dir_.c_str(), 1);
    ::setenv("ProgramFiles", files_.c_str(), 1);
    manager_.emplace(dir_, LINKRILL_SM_DAEMON);
    manager_->stop();
    manager_->start({"--env", "ProgramData=" + dir_.string()});
    corbel_gui::elevation_settings().executable = program_;
    auto& t = corbel_gui::service_control_timings();
    t.stop_poll = 20ms;
    t.restore_pause = 50ms;
  }
  void TearDown() override {
    manager_.reset();
    corbel_gui::elevation_settings() = {};
    corbel_gui::install_settings() = {};
    ::unsetenv("ProgramData");
    ::unsetenv("ProgramFiles");
  }

  static std::optional<ServiceState> state() {
    auto s = corbel_gui::query_service_state();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::nullopt;
  }
  static bool wait_for(std::optional<ServiceState> wanted) {
    for (int i = 0; i < 1000; ++i) {
      if (state() == wanted) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static uint32_t pid() {
    auto p = corbel_gui::query_service_pid();
    return p && *p ? **p : 0;
  }

  // A page command run by the role host as nobody; its printed line.
  std::string as_nobody(const std::string& command, const std::string& args) {
    auto r = run_command("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ProgramData=" + shell_quoted(dir_.string()) + " " +
                         sm::kSocketVariable + "=" + shell_quoted((dir_ / "sm.sock").string()) +
                         " setpriv --reuid=nobody --regid=nogroup --clear-groups " + shell_quoted(program_.string()) +
                         " --call-command " + command + " " + shell_quoted(args));
    return r.output;
  }

  // Another build of the program: the same code with other bytes.
  fs::path changed_program() {
    fs::path p = bin_ / "corbel_gui-changed";
    fs::copy_file(program_, p);
    std::ofstream(p, std::ios::app | std::ios::binary) << "changed";
    ::chmod(p.c_str(), 0755);
    return p;
  }

  linkrill::transport::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  fs::path files_ = dir_ / "programs";
  fs::path bin_ = dir_ / "bin";
  fs::path program_ = bin_ / "corbel_gui";
  fs::path installed_ = files_ / "VANTREL Server" / "corbel-gui.exe";
  std::optional<sm::testing::Manager> manager_;
};

TEST_F(InstallTest, InstallRunsTheProtectedCopyThatOrdinaryUsersStartAndStop) {
  EXPECT_EQ(corbel_gui::installed_program_path(), installed_);
  auto r = corbel_gui::install_service();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bytes_of(installed_), bytes_of(program_));
  struct stat st {};
  ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(installed_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(bytes_of(installed_.parent_path() / corbel_gui::kInstalledVersionName),
            std::string(corbel_gui::kProgramVersion) + "\n");

  // Running: the installed copy, in its service role.
  ASSERT_TRUE(wait_for(ServiceState::Running));
  uint32_t p = pid();
  ASSERT_NE(p, 0u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p) + "/exe"), installed_);
  std::string cmdline = bytes_of("/proc/" + std::to_string(p) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--service\0", 10)), std::string::npos);

  // Installing again updates the existing service and brings it back.
  r = corbel_gui::install_service();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(wait_for(ServiceState::Running));

  // The window's commands, unelevated.
  EXPECT_TRUE(as_nobody("svc_control", R"({"action":"stop"})").starts_with("ok null"));
  EXPECT_EQ(state(), ServiceState::Stopped);
  std::string status = as_nobody("svc_status", "{}");
  EXPECT_TRUE(status.starts_with(R"x(ok {"installed":true,"running":false,"pending":false,"phase":"stopped")x"))
      << status;
  EXPECT_TRUE(as_nobody("svc_control", R"({"action":"start"})").starts_with("ok null"));
  EXPECT_TRUE(wait_for(ServiceState::Running));
  EXPECT_TRUE(as_nobody("svc_install", "{}").starts_with("ok \"服务已安装\""));
  EXPECT_TRUE(as_nobody("svc_control", R"({"action":"Start"})").starts_with("未知操作"));

  r = corbel_gui::uninstall_service();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(wait_for(std::nullopt));
  EXPECT_FALSE(fs::exists(installed_.parent_path()));
  // Twice: nothing to do.
  EXPECT_TRUE(corbel_gui::uninstall_service());
  EXPECT_TRUE(as_nobody("svc_uninstall", "{}").starts_with("ok \"服务未安装\""));
}

TEST_F(InstallTest, SyncReplacesARunningProgramAndSkipsItself) {
  ASSERT_TRUE(corbel_gui::install_service());
  ASSERT_TRUE(wait_for(ServiceState::Running));
  const uint32_t before = pid();
  EXPECT_FALSE(corbel_gui::service_binary_differs());

  // The installed program is busy (running): it is replaced, not written into.
  fs::path changed = changed_program();
  corbel_gui::elevation_settings().executable = changed;
  EXPECT_TRUE(corbel_gui::service_binary_differs());
  auto r = corbel_gui::sync_service_binary();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bytes_of(installed_), bytes_of(changed));
  EXPECT_FALSE(corbel_gui::service_binary_differs());
  ASSERT_TRUE(wait_for(ServiceState::Running));
  EXPECT_NE(pid(), before);
  EXPECT_FALSE(fs::exists(dir_ / "VANTREL" / corbel_gui::kRestartMarker));
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 2);

  // The installed program syncing itself: left whole.
  const std::string whole = bytes_of(installed_);
  corbel_gui::elevation_settings().executable = installed_;
  r = corbel_gui::sync_service_binary();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bytes_of(installed_), whole);
  ASSERT_TRUE(wait_for(ServiceState::Running));

  // A newer service is never replaced by this older program.
  std::ofstream(installed_.parent_path() / corbel_gui::kInstalledVersionName) << "99.0.0\n";
  corbel_gui::elevation_settings().executable = program_;
  const uint32_t running = pid();
  EXPECT_FALSE(corbel_gui::service_binary_differs());
  r = corbel_gui::sync_service_binary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已安装的服务程序版本较新（99.0.0），不会降级到 " + std::string(corbel_gui::kProgramVersion));
  EXPECT_EQ(bytes_of(installed_), whole);
  EXPECT_EQ(pid(), running);
}

// The window's start-up task, elevated by being root already.
TEST_F(InstallTest, TheWindowSyncsADifferingServiceProgramAndSaysSo) {
  ASSERT_TRUE(corbel_gui::install_service());
  ASSERT_TRUE(wait_for(ServiceState::Running));
  corbel_gui::elevation_settings().elevator = corbel_gui::Elevator{};
  corbel_gui::elevation_settings().executable = changed_program();
  Recorder shell;
  corbel_gui::auto_sync_service_binary(shell, 0ms);
  ASSERT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(shell.events[0].first, "service-binary-syncing");
  EXPECT_EQ(shell.events[1].first, "service-binary-sync-finished");
  EXPECT_EQ(shell.events[1].second.dump(), R"({"message":"服务程序已自动同步到当前版本","ok":true})");
  EXPECT_TRUE(wait_for(ServiceState::Running));
  // Now equal: nothing to say.
  shell.events.clear();
  corbel_gui::auto_sync_service_binary(shell, 0ms);
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(InstallTest, SyncWithoutAServiceOnlyCopiesTheProgram) {
  auto r = corbel_gui::sync_service_binary();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bytes_of(installed_), bytes_of(program_));
  EXPECT_EQ(state(), std::nullopt);
}

TEST_F(InstallTest, ADescriptorTheManagerRefusesFailsTheInstall) {
  corbel_gui::install_settings().security = "D:(A;;GA;;;WD)";
  auto r = corbel_gui::install_service();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("设置服务访问权限失败: ")) << r.error();
  EXPECT_NE(state(), ServiceState::Running);
}

TEST_F(InstallTest, APendingServiceIsNotTouched) {
  auto scm = sm::ScManager::connect(sm::access::kManagerAll);
  ASSERT_TRUE(scm);
  sm::ServiceConfig c = corbel_gui::service_info(LINKRILL_SM_TEST_SERVICE);
  c.args = {"start-pending", corbel_gui::kServiceName};
  auto h = scm->create_service(c, sm::access::kServiceAll);
  ASSERT_TRUE(h);
  ASSERT_TRUE(corbel_gui::start_service());
  ASSERT_TRUE(wait_for(ServiceState::StartPending));
  // Root's stop waits for RUNNING, which never comes: it times out, and
  // nothing is replaced.
  auto r = corbel_gui::install_service();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("停止服务失败: 服务没有及时响应启动或控制请求。")) << r.error();
  EXPECT_FALSE(fs::exists(installed_));
  EXPECT_EQ(state(), ServiceState::StartPending);
}

// An ordinary user may stop the service but not install, update or remove
// it: each says that it needs root before it touches anything.
TEST_F(InstallTest, AnOrdinaryUsersMaintenanceSaysItNeedsRootAndChangesNothing) {
  ASSERT_TRUE(corbel_gui::install_service());
  ASSERT_TRUE(wait_for(ServiceState::Running));
  const uint32_t running = pid();
  const std::string installed = bytes_of(installed_);
  const fs::path other = changed_program();
  for (const char* role : {"--install-service", "--uninstall-service", "--sync-service-binary"}) {
    SCOPED_TRACE(role);
    auto r = run_command("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ProgramData=" + shell_quoted(dir_.string()) +
                         " " + sm::kSocketVariable + "=" + shell_quoted((dir_ / "sm.sock").string()) +
                         " setpriv --reuid=nobody --regid=nogroup --clear-groups " + shell_quoted(other.string()) +
                         " " + role);
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.output, std::string(corbel_gui::kTextMaintenanceNeedsRoot) + "\n");
    EXPECT_EQ(state(), ServiceState::Running);
    EXPECT_EQ(pid(), running);
    EXPECT_EQ(bytes_of(installed_), installed);
  }
}

// The removed service's last record said online; afterwards it says that
// nothing runs, and keeps what identifies the server.
TEST_F(InstallTest, AnUninstallLeavesAStatusFileOfNoRunningService) {
  ASSERT_TRUE(corbel_gui::install_service());
  ASSERT_TRUE(wait_for(ServiceState::Running));
  namespace status = corbel_gui::status;
  status::ServiceStatusData online;
  online.phase = "online";
  online.fingerprint = std::string(64, 'a');
  online.online = true;
  online.mounts = {"docs"};
  online.demux_port = 4433;
  online.version = "3.0.6";
  online.boot_id = "b";
  online.process_id = pid();
  ASSERT_TRUE(status::write_service_status(dir_ / "VANTREL", online));
  ASSERT_TRUE(corbel_gui::uninstall_service());
  auto after = status::read_service_status(dir_ / "VANTREL");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, "offline");
  EXPECT_FALSE(after->online);
  EXPECT_EQ(after->process_id, 0u);
  EXPECT_EQ(after->demux_port, 0);
  EXPECT_EQ(after->fingerprint, online.fingerprint);
  EXPECT_EQ(after->mounts, online.mounts);
}

// Without a rendezvous server the service cannot go online: the install
// says so where a person sees it, and says nothing once one is configured.
TEST_F(InstallTest, AnInstallWithoutARendezvousServerWarns) {
  const fs::path log = dir_ / "VANTREL" / "service.log";
  ::testing::internal::CaptureStderr();
  auto r = corbel_gui::install_service();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(err.find(corbel_gui::kTextNoRendezvousServer), std::string::npos) << err;
  EXPECT_NE(bytes_of(log).find(std::string(" WARN ") + corbel_gui::kTextNoRendezvousServer), std::string::npos)
      << bytes_of(log);

  std::ofstream(dir_ / "VANTREL" / "config.json") << R"({"rendezvous_servers": ["127.0.0.1:7000"]})";
  fs::remove(log);
  ::testing::internal::CaptureStderr();
  r = corbel_gui::install_service();
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(err.find(corbel_gui::kTextNoRendezvousServer), std::string::npos) << err;
  EXPECT_EQ(bytes_of(log).find(corbel_gui::kTextNoRendezvousServer), std::string::npos);
}

// Every local user may start and stop the service. While root maintains it,
// theirs are refused and root's stop waits for a start or stop under way,
// so root's maintenance never fails for a user's cycling, and the service
// is never left marked for delete while running again.
TEST_F(InstallTest, RootsMaintenanceSucceedsWhileAUserCyclesTheService) {
  ASSERT_TRUE(corbel_gui::install_service());
  ASSERT_TRUE(wait_for(ServiceState::Running));
  const fs::path stop = dir_ / "users-stop";
  // The users run a copy in the test's own folder: the build tree may lie in
  // a folder that nobody cannot enter (a clone made with mktemp -d).
  const fs::path client = bin_ / "sm-test-service";
  fs::copy_file(LINKRILL_SM_TEST_SERVICE, client);
  ::chmod(client.c_str(), 0755);
  std::vector<fs::path> outputs;
  std::vector<linkrill::platform::Child> users;
  for (const char* order : {"start stop", "stop start"}) {
    const fs::path out = dir_ / ("user-" + std::to_string(outputs.size()));
    std::ofstream(out).close();
    ::chmod(out.c_str(), 0666);
    outputs.push_back(out);
    const std::string probe = shell_quoted(client.string()) + " probe " + corbel_gui::kServiceName;
    const std::string loop = "while [ ! -e " + shell_quoted(stop.string()) + " ]; do for op in " + order + "; do " +
                             probe + " $op >> " + shell_quoted(out.string()) + "; done; done";
    auto child = linkrill::platform::Child::spawn(
        {"/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", loop}, {}});
    ASSERT_TRUE(child);
    users.push_back(std::move(*child));
  }
  // A user's start or stop that went through since the last look.
  int seen = 0;
  auto users_got_through = [&] {
    for (int i = 0; i < 6000; ++i) {
      int now = 0;
      for (const auto& out : outputs) {
        std::istringstream lines(bytes_of(out));
        for (std::string line; std::getline(lines, line);) now += line == "0";
      }
      if (now > seen) {
        seen = now;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  int succeeded = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(users_got_through());
    auto gone = corbel_gui::uninstall_service();
    EXPECT_TRUE(gone) << gone.error();
    auto back = corbel_gui::install_service();
    EXPECT_TRUE(back) << back.error();
    auto synced = corbel_gui::sync_service_binary();
    EXPECT_TRUE(synced) << synced.error();
    succeeded += gone && back && synced;
  }
  std::ofstream(stop).close();
  for (auto& user : users) EXPECT_TRUE(user.wait());
  EXPECT_EQ(succeeded, 10);
  EXPECT_TRUE(state().has_value());
  EXPECT_TRUE(fs::exists(installed_));
}

// The roles as the window starts them: the result record of the run.
TEST_F(InstallTest, TheRoleLeavesItsResultRecord) {
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  auto run = run_command(shell_quoted(program_.string()) + " --uninstall-service --request-id " + id);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(bytes_of(dir_ / "VANTREL" / ("install-result-" + id + ".json")),
            R"({"error":null,"ok":true,"request_id":"0123456789abcdef0123456789ABCDEF"})");
}

}  // namespace
