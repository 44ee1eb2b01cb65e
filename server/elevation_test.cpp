#include "server/elevation.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "net/common/test_command.hpp"
#include "net/transport/test_support.hpp"
#include "net/transport/identity.hpp"
#include "platform/service_manager/test_manager.hpp"
#include "server/roles.hpp"
#include "server/state/protection.hpp"
#include "server/state/share_config.hpp"
#include "server/service_control.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkrill::testing::run_command;
using linkrill::testing::shell_quoted;

namespace {

std::vector<fs::path> result_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("install-result-")) out.push_back(e.path());
  }
  return out;
}

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.c_str(), 0755);
    ::setenv("ProgramData", dir_.c_str(), 1);
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0755);
  }
  void TearDown() override {
    auto& s = corbel_gui::elevation_settings();
    s = {};
    ::unsetenv("ProgramData");
  }

  linkrill::transport::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  fs::path data_ = dir_ / "VANTREL";
};

// A stand-in for the program, run without an elevator: it behaves as its
// first argument says and records the arguments it got.
TEST_F(ElevationTest, TheResultFileDecidesWhateverTheExitStatus) {
  fs::path script = dir_ / "stand-in";
  std::ofstream(script) << R"(#!/bin/sh
echo "$@" > "$ProgramData/args.txt"
mode=$1
while [ $# -gt 0 ]; do [ "$1" = --request-id ] && id=$2; shift; done
out="$ProgramData/VANTREL/install-result-$id.json"
case $mode in
  late) (sleep 0.1; printf '{"error":null,"ok":true,"request_id":"%s"}' "$id" > "$out") & exit 0 ;;
  other-id) printf '{"error":null,"ok":true,"request_id":"%s"}' 0123456789abcdef0123456789abcdef > "$out" ;;
  failed) printf '{"error":"共享配置写入失败","ok":false,"request_id":"%s"}' "$id" > "$out"; exit 1 ;;
  damaged) printf '{"ok":true,"ok":true,"request_id":"%s"}' "$id" > "$out" ;;
  crashed) exit 3 ;;
esac
exit 0
)";
  ::chmod(script.c_str(), 0755);
  auto& s = corbel_gui::elevation_settings();
  s.elevator = corbel_gui::Elevator{};
  s.executable = script;
  s.read_pause = 20ms;
  s.result_reads = 25;

  struct Case {
    const char* mode;
    corbel_gui::Outcome expected;
  };
  const Case cases[] = {
      {"late", {}},
      {"other-id", std::unexpected(std::string("提权结果请求编号不匹配"))},
      {"failed", std::unexpected(std::string("共享配置写入失败"))},
      {"damaged", std::unexpected(std::string("提权结果损坏"))},
      {"crashed", std::unexpected(std::string("提权操作未返回结果"))},
      {"silent", std::unexpected(std::string("提权操作未返回结果"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corbel_gui::run_elevated(std::string(c.mode) + " --x  y"), c.expected) << c.mode;
  }
  // One word per argument, the request id last, a fresh one each time.
  std::ifstream in(dir_ / "args.txt");
  std::string args(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(args.size(), std::string("silent --x y --request-id ").size() + 32 + 1) << args;
  EXPECT_TRUE(args.starts_with("silent --x y --request-id ")) << args;
  // Each read result file is removed.
  EXPECT_TRUE(result_files(data_).empty());
}

// Result files an ordinary caller could not remove go with a later elevated run.
TEST_F(ElevationTest, AnElevatedRunRemovesResultFilesNoLongerAwaited) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the sweep is the elevated run's";
  const fs::path stale = data_ / "install-result-00000000000000000000000000000000.json";
  const fs::path recent = data_ / "install-result-11111111111111111111111111111111.json";
  std::ofstream(stale) << "{}";
  std::ofstream(recent) << "{}";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  auto& s = corbel_gui::elevation_settings();
  s.elevator = corbel_gui::Elevator{};
  s.executable = CORBEL_ELEVATION_TEST_HOST;
  EXPECT_EQ(corbel_gui::run_elevated("--recovery-intent off"), corbel_gui::Outcome{});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_EQ(result_files(data_).size(), 1u);
}

// The failure names the elevator it tried and where that came from.
TEST_F(ElevationTest, AnElevatorThatCannotStartIsReported) {
  auto& s = corbel_gui::elevation_settings();
  s.elevator = corbel_gui::elevator_from_text("/nonexistent/elevator -n");
  auto r = corbel_gui::run_elevated("--recovery-intent on");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("启动管理员权限失败: /nonexistent/elevator -n: ")) << r.error();

  s.elevator.reset();
  ::setenv("VANTREL_ELEVATOR", "/nonexistent/sudo -n", 1);
  r = corbel_gui::run_elevated("--recovery-intent on");
  ::unsetenv("VANTREL_ELEVATOR");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("启动管理员权限失败: /nonexistent/sudo -n (VANTREL_ELEVATOR): ")) << r.error();
}

TEST(Elevator, KnownElevatorsAndHowTheyRefuse) {
  using Env = corbel_gui::Elevator::Env;
  auto sudo = corbel_gui::elevator_from_text(" sudo  -n ");
  EXPECT_EQ(sudo.prefix, (std::vector<std::string>{"sudo", "-n"}));
  EXPECT_EQ(sudo.env, Env::Kept);
  EXPECT_EQ(sudo.refused, std::vector<int>{1});
  auto pkexec = corbel_gui::elevator_from_text("/usr/bin/pkexec");
  EXPECT_EQ(pkexec.env, Env::Reset);
  EXPECT_EQ(pkexec.refused, (std::vector<int>{126, 127}));
  auto none = corbel_gui::elevator_from_text("");
  EXPECT_TRUE(none.prefix.empty());
  EXPECT_EQ(none.env, Env::Inherit);
}

// pkexec's prompt and its policy rules name the program it runs: that must
// be this program, with nothing set on the command line before it.
TEST_F(ElevationTest, PkexecRunsTheProgramItself) {
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "pkexec") << "#!/bin/sh\necho \"$@\" > \"$ProgramData/pkexec-args.txt\"\n";
  ::chmod((bin / "pkexec").c_str(), 0755);
  auto& s = corbel_gui::elevation_settings();
  s.elevator = corbel_gui::elevator_from_text((bin / "pkexec").string());
  s.executable = "/opt/vantrel/corbel_gui";
  s.result_reads = 1;
  EXPECT_FALSE(corbel_gui::run_elevated("--recovery-intent on"));
  std::ifstream in(dir_ / "pkexec-args.txt");
  std::string args(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(args.starts_with("/opt/vantrel/corbel_gui --recovery-intent on --request-id ")) << args;
}

// pkexec's 127 is a refusal only when it says so; when it could not ask at
// all, the failure says what failed and what else to use.
TEST_F(ElevationTest, PkexecThatCouldNotAskIsNoRefusal) {
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  auto& s = corbel_gui::elevation_settings();
  s.elevator = corbel_gui::elevator_from_text((bin / "pkexec").string());
  s.result_reads = 1;
  struct Case {
    int status;
    const char* said;
    bool refusal;
  } cases[] = {
      {126, "Error executing command as another user: Request dismissed", true},
      {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.", true},
      {127, "Error executing command as another user: No authentication agent found.", false},
      {127, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    fs::remove(bin / "pkexec");
    std::ofstream(bin / "pkexec") << "#!/bin/sh\nprintf '%s\\n' " << shell_quoted(c.said) << " >&2\nexit " << c.status
                                  << "\n";
    ::chmod((bin / "pkexec").c_str(), 0755);
    auto r = corbel_gui::run_elevated("--recovery-intent on");
    ASSERT_FALSE(r);
    if (c.refusal) {
      EXPECT_EQ(r.error(), "需要管理员权限——未确认授权");
    } else {
      EXPECT_TRUE(r.error().starts_with(std::string(corbel_gui::kTextElevatorCouldNotAsk) + (bin / "pkexec").string() +
                                        ": " + (*c.said ? c.said : "(no message)")))
          << r.error();
      EXPECT_NE(r.error().find("VANTREL_ELEVATOR"), std::string::npos) << r.error();
    }
  }
}

// The real pkexec with no polkit daemon to ask, run by an ordinary user.
TEST(RealPkexec, WithoutPolkitTheFailureSaysWhatFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the caller as nobody";
  if (run_command("test -u \"$(command -v pkexec)\" && command -v setpriv").status != 0)
    GTEST_SKIP() << "no setuid pkexec or no setpriv";
  if (run_command("pgrep -x polkitd").status == 0) GTEST_SKIP() << "a polkit daemon runs: pkexec would ask it";
  linkrill::transport::testing::ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  // The program runs from the scratch folder: pkexec refuses a path that
  // its caller cannot reach, and a build tree may lie in a folder only
  // root can enter.
  const fs::path host = scratch.path() / "corbel_elevation_test_host";
  std::error_code copied;
  fs::copy_file(CORBEL_ELEVATION_TEST_HOST, host, copied);
  ASSERT_FALSE(copied) << copied.message();
  ::chmod(host.c_str(), 0755);
  auto r = run_command("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ProgramData=" + shell_quoted(scratch.path().string()) +
                       " setpriv --reuid=nobody --regid=nogroup --clear-groups " + shell_quoted(host.string()) +
                       " --call-elevated '--recovery-intent on'");
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_TRUE(r.output.starts_with(std::string(corbel_gui::kTextElevatorCouldNotAsk) +
                                   "pkexec (VANTREL_ELEVATOR not set): Error getting authority"))
      << r.output;
  EXPECT_NE(r.output.find("VANTREL_ELEVATOR=\"sudo -n\""), std::string::npos) << r.output;
}

// Elevated, the program takes the caller's ProgramData only from a folder
// that root alone can change; the caller looks for the result where the
// elevated run will write it.
TEST_F(ElevationTest, TheElevatedRunIgnoresAFolderTheCallerCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands a folder to another user";
  fs::path users = dir_ / "users";
  fs::create_directories(users / "VANTREL");
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ::setenv("ProgramData", users.c_str(), 1);
  corbel_gui::distrust_callers_program_data();
  EXPECT_EQ(corbel_gui::data_dir_path(), fs::path("/var/lib/VANTREL"));
  ::setenv("ProgramData", users.c_str(), 1);
  EXPECT_EQ(corbel_gui::elevated_data_dir_path(corbel_gui::Elevator{}), fs::path("/var/lib/VANTREL"));
  EXPECT_EQ(corbel_gui::elevated_data_dir_path(corbel_gui::elevator_from_text("sudo -n")), fs::path("/var/lib/VANTREL"));
  EXPECT_EQ(corbel_gui::elevated_data_dir_path(corbel_gui::elevator_from_text("pkexec")), fs::path("/var/lib/VANTREL"));
  ::setenv("ProgramData", dir_.c_str(), 1);
  corbel_gui::distrust_callers_program_data();
  EXPECT_EQ(corbel_gui::data_dir_path(), data_);
  EXPECT_EQ(corbel_gui::elevated_data_dir_path(corbel_gui::elevator_from_text("sudo -n")), data_);
  // pkexec passes no variable on: the elevated run uses the default.
  EXPECT_EQ(corbel_gui::elevated_data_dir_path(corbel_gui::elevator_from_text("pkexec")), fs::path("/var/lib/VANTREL"));
}

// The arguments the README's sudo entry allows: the role switches the
// window's elevated runs use, each with its value and the request id.
constexpr const char* kSudoersArguments =
    "^--(install-service|uninstall-service|sync-service-binary|regen-identity|recovery-intent (on|off)|"
    "apply-config [0-9a-fA-F]+) --request-id [0-9a-f]{32}$";

// The real elevator: sudo -n with an entry the test writes, the caller an
// ordinary user (nobody) who cannot write in the data folder.
class SudoElevationTest : public ElevationTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: writes a sudoers entry and runs the caller as nobody";
    if (run_command("command -v sudo visudo setpriv").status != 0) GTEST_SKIP() << "sudo, visudo or setpriv missing";
    ElevationTest::SetUp();
  }
  void TearDown() override {
    if (!sudoers_.empty()) fs::remove(sudoers_);
    ElevationTest::TearDown();
  }

  // Lets nobody run `program` as root without a password with the role
  // switches the elevated runs use, keeping the program's variables and no
  // others: the entry the README gives. `any_arguments` gives the looser
  // entry it gave before, which names no switch.
  void allow(const fs::path& program, bool any_arguments = false) {
    sudoers_ = "/etc/sudoers.d/linkrill-svcctl-" + std::to_string(::getpid());
    std::string escaped;
    for (char c : program.string()) {
      if (c == ',' || c == ':' || c == '=' || c == '\\' || c == ' ') escaped += '\\';
      escaped += c;
    }
    if (!any_arguments) escaped += " " + std::string(kSudoersArguments);
    std::string kept;
    for (const char* name : corbel_gui::kElevatedEnvironment) kept += (kept.empty() ? "" : " ") + std::string(name);
    const std::string alias = "LINKRILL_TEST_" + std::to_string(::getpid());
    fs::path draft = dir_ / "sudoers.draft";
    std::ofstream(draft) << "Cmnd_Alias " << alias << " = " << escaped << "\n"
                         << "Defaults!" << alias << " env_keep += \"" << kept << "\"\n"
                         << "nobody ALL=(root) NOPASSWD: " << alias << "\n";
    auto check = run_command("visudo -cf " + shell_quoted(draft.string()));
    ASSERT_EQ(check.status, 0) << check.output;
    ASSERT_EQ(run_command("install -m 0440 -o root -g root " + shell_quoted(draft.string()) + " " + sudoers_).status, 0);
  }

  // The host run as nobody; its printed line and exit status.
  linkrill::testing::CommandResult as_nobody(const fs::path& host, const std::string& what, const std::string& value,
                                            const std::string& extra_env = "") {
    return run_command("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ProgramData=" + shell_quoted(dir_.string()) +
                       " " + extra_env + " VANTREL_ELEVATOR='sudo -n' setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                       shell_quoted(host.string()) + " " + what + " " + shell_quoted(value));
  }

  // Entries are machine-wide: each test allows only a copy of its own, so
  // that tests running side by side never allow one another's callers.
  fs::path own_copy(const std::string& folder, const fs::path& program = CORBEL_ELEVATION_TEST_HOST) {
    fs::path dir = dir_ / folder;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    fs::path host = dir / "corbel_gui";
    fs::copy_file(program, host);
    ::chmod(host.c_str(), 0755);
    return host;
  }

  fs::path marker() const { return data_ / corbel_gui::kRestartMarker; }
  std::string sudoers_;
};

TEST_F(SudoElevationTest, TheRecoveryIntentFallsBackToAnElevatedRun) {
  fs::path host = own_copy("bin");
  allow(host);
  auto on = as_nobody(host, "--call-recovery", "on");
  EXPECT_EQ(on.output, "ok\n");
  EXPECT_EQ(WEXITSTATUS(on.status), 0);
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // written by the elevated run
  EXPECT_EQ(result_files(data_).size(), 1u);

  auto off = as_nobody(host, "--call-recovery", "off");
  EXPECT_EQ(off.output, "ok\n");
  EXPECT_FALSE(fs::exists(marker()));
  // Nothing left to delete: no elevated run at all.
  EXPECT_EQ(as_nobody(host, "--call-recovery", "off").output, "ok\n");
  EXPECT_EQ(result_files(data_).size(), 2u);

  // A role that fails: its own text, not a consent failure.
  auto bad = as_nobody(host, "--call-elevated", "--apply-config 7b7");
  EXPECT_EQ(bad.output, "配置载荷解码失败: Odd number of digits\n");
  EXPECT_EQ(WEXITSTATUS(bad.status), 1);
  // What the entry does not name, sudo refuses.
  auto refused = as_nobody(host, "--call-elevated", "--recovery-intent ON");
  EXPECT_EQ(refused.output, "需要管理员权限——未确认授权\n");
}

// sudo matches the entry against the arguments joined by spaces, so one
// argument holding a whole role command passes it. The program finds no
// role in it and, root on behalf of another user, opens no window (which
// would be root's, on the caller's display, its folder chooser included).
TEST_F(SudoElevationTest, OneArgumentHoldingARoleCommandOpensNoRootWindow) {
  fs::path host = own_copy("bin", CORBEL_GUI);
  allow(host);
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto through_sudo = [&](const std::string& args) {
    return run_command("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ProgramData=" + shell_quoted(dir_.string()) +
                       " setpriv --reuid=nobody --regid=nogroup --clear-groups sudo -n " + shell_quoted(host.string()) +
                       " " + args);
  };
  auto joined = through_sudo(shell_quoted("--recovery-intent on --request-id " + id));
  EXPECT_EQ(WEXITSTATUS(joined.status), 1);
  EXPECT_NE(joined.output.find(corbel_gui::kTextRootForAnotherUser), std::string::npos) << joined.output;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(result_files(data_).empty());

  // The role as the window asks for it still runs.
  auto role = through_sudo("--recovery-intent on --request-id " + id);
  EXPECT_EQ(WEXITSTATUS(role.status), 0) << role.output;
  EXPECT_TRUE(fs::exists(marker()));
}

// A user allowed to elevate the program could start it as the service, and
// the entry the README gave before allowed any arguments. The service role
// started so takes nothing from the caller: not their data folder (which
// held a link that the status record once was written through), and
// nothing at all before the service manager has taken it as its service.
TEST_F(SudoElevationTest, AServiceRoleStartedByAUserTouchesNothing) {
  fs::path host = own_copy("bin", CORBEL_GUI);
  const fs::path pd = dir_ / "pd";
  fs::create_directories(pd / "VANTREL");
  const fs::path secret = dir_ / "secret";
  std::ofstream(secret) << "root's own";
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, pd / "VANTREL" / "service-status.json.tmp");
  ASSERT_EQ(run_command("chown -hR nobody:nogroup " + shell_quoted(pd.string())).status, 0);
  auto service_as_nobody = [&] {
    return run_command("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ProgramData=" + shell_quoted(pd.string()) +
                       " setpriv --reuid=nobody --regid=nogroup --clear-groups sudo -n " + shell_quoted(host.string()) +
                       " --service");
  };
  // The README's entry does not let it start at all.
  allow(host);
  auto refused = service_as_nobody();
  EXPECT_EQ(WEXITSTATUS(refused.status), 1);
  EXPECT_NE(refused.output.find("sudo:"), std::string::npos) << refused.output;

  allow(host, true);
  auto r = service_as_nobody();
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.output.find(corbel_gui::kTextRootForAnotherUser), std::string::npos) << r.output;
  std::ifstream in(secret);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
  struct stat st {};
  ASSERT_EQ(::stat((pd / "VANTREL").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // not taken over
  EXPECT_FALSE(fs::exists(pd / "VANTREL" / "identity"));
}

// The variable naming the manager's socket comes from the caller: root's
// run takes it only from a folder that root alone can change, since a
// socket elsewhere may be the caller's own manager, answering root's calls.
TEST_F(SudoElevationTest, TheElevatedRunIgnoresAManagerSocketTheCallerCouldFake) {
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, linkrill::service_manager::kDefaultSocket);
    linkrill::platform::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      GTEST_SKIP() << "a service manager runs on the default socket; the role would act on it";
  }
  const fs::path fake_dir = dir_ / "fake";
  fs::create_directories(fake_dir);
  ASSERT_EQ(::chown(fake_dir.c_str(), 65534, 65534), 0);
  const fs::path fake = fake_dir / "sm.sock";
  linkrill::platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, fake.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  // Whoever comes is counted and sent away at once.
  std::atomic<bool> done{false};
  std::atomic<int> callers{0};
  std::thread fake_manager([&] {
    while (!done) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++callers;
          ::close(c);
        }
      }
    }
  });
  fs::path host = own_copy("bin");
  allow(host);
  auto r = as_nobody(host, "--call-elevated", "--uninstall-service",
                     "LINKRILL_SERVICE_MANAGER_SOCKET=" + shell_quoted(fake.string()));
  done = true;
  fake_manager.join();
  EXPECT_EQ(callers.load(), 0) << r.output;
  // It asked the default socket instead, where no manager runs here.
  EXPECT_NE(r.output.find("(os error 1722)"), std::string::npos) << r.output;
}

// On a fresh machine the data folder does not exist yet, and an ordinary
// caller cannot create it: the elevated run does.
TEST_F(SudoElevationTest, AFreshMachineWithoutADataFolderStillElevates) {
  fs::remove_all(data_);
  fs::path host = own_copy("bin");
  allow(host);
  auto on = as_nobody(host, "--call-recovery", "on");
  EXPECT_EQ(on.output, "ok\n");
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(result_files(data_).size(), 1u);
}

TEST_F(SudoElevationTest, ARefusedElevationIsAConsentFailureAndLeavesNoResult) {
  auto r = as_nobody(own_copy("bin"), "--call-recovery", "on");
  EXPECT_EQ(r.output, "需要管理员权限——未确认授权\n");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(result_files(data_).empty());
}

TEST_F(SudoElevationTest, AProgramPathWithAQuoteStillRuns) {
  fs::path host = own_copy("it's here");
  allow(host);
  auto r = as_nobody(host, "--call-recovery", "on");
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_TRUE(fs::exists(marker()));
}

// The data folder as the installed service leaves it: root's, closed to
// the window's user.
TEST_F(SudoElevationTest, ConfigurationAndIdentityWritesFallBackToOneElevatedRun) {
  ASSERT_TRUE(linkrill::transport::load_or_create_identity(data_ / "identity"));
  ASSERT_TRUE(corbel_gui::protection::harden_data_dir(data_));
  fs::path host = own_copy("bin");
  allow(host);
  const std::string dirs = R"({"sharedDirs":[{"path":"/srv/共享","readonly":true}],"preventSleep":false})";
  auto saved = as_nobody(host, "--call-command save_config", dirs);
  EXPECT_EQ(saved.output, "ok null\n");
  std::ifstream in(data_ / "server-config.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, corbel_gui::share_config::stored_config_to_pretty_json(
                      {{corbel_gui::share_config::SharedDir::entry("/srv/共享", true)}, false}));
  EXPECT_EQ(result_files(data_).size(), 1u);

  // Too large for one argument: refused before any elevation.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) many.push_back("/srv/" + std::string(40, 'a') + std::to_string(i));
  const std::string big = nlohmann::json{{"sharedDirs", many}, {"preventSleep", true}}.dump();
  auto refused = as_nobody(host, "--call-command save_config", big);
  EXPECT_TRUE(refused.output.starts_with("保存配置失败: 配置过大（")) << refused.output;
  EXPECT_EQ(result_files(data_).size(), 1u);

  // A new server number, made by the elevated run and read back from its
  // certificate; no service is installed under this test's manager.
  auto old = linkrill::transport::load_identity(data_ / "identity");
  ASSERT_TRUE(old && *old);
  ::setenv("LINKRILL_SERVICE_MANAGER_SOCKET", (dir_ / "sm.sock").c_str(), 1);
  linkrill::service_manager::testing::Manager manager(dir_, LINKRILL_SM_DAEMON);
  ::unsetenv("LINKRILL_SERVICE_MANAGER_SOCKET");
  ::chmod(dir_.c_str(), 0755);
  const std::string socket = "LINKRILL_SERVICE_MANAGER_SOCKET=" + shell_quoted((dir_ / "sm.sock").string());
  auto regen = as_nobody(host, "--call-command regen_identity", "{}", socket);
  auto now = linkrill::transport::load_identity(data_ / "identity");
  ASSERT_TRUE(now && *now) << regen.output;
  EXPECT_NE((*now)->fingerprint, (*old)->fingerprint);
  EXPECT_EQ(regen.output, "ok \"" + (*now)->fingerprint + "\"\n");
  EXPECT_FALSE(fs::exists(data_ / "identity.swap"));
  EXPECT_TRUE(corbel_gui::protection::harden_data_dir(data_));
}

}  // namespace
