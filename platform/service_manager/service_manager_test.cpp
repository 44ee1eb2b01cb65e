#include "platform/service_manager/service_manager.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/common/test_command.hpp"
#include "net/transport/test_support.hpp"
#include "platform/process.hpp"
#include "platform/service_manager/daemon.hpp"
#include "platform/service_manager/security.hpp"
#include "platform/service_manager/test_manager.hpp"
#include "platform/service_manager/wire.hpp"

namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkrill::platform::Child;
using linkrill::service_manager::testing::Manager;

namespace {

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the socket inside it.
    ::chmod(dir_.c_str(), 0755);
    ::setenv(sm::kSocketVariable, (dir_ / "sm.sock").c_str(), 1);
    manager_.emplace(dir_, LINKRILL_SM_DAEMON);
  }
  sm::ServiceConfig config(const std::string& name, const std::string& mode, std::vector<std::string> extra = {}) {
    sm::ServiceConfig c;
    c.name = name;
    c.display_name = "test " + mode;
    c.program = LINKRILL_SM_TEST_SERVICE;
    c.args = {mode, name};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
  }

  sm::ServiceHandle create(const std::string& name, const std::string& mode, std::vector<std::string> extra = {}) {
    auto scm = sm::ScManager::connect(sm::access::kManagerAll);
    EXPECT_TRUE(scm.has_value());
    auto h = scm->create_service(config(name, mode, std::move(extra)), sm::access::kServiceAll);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
    return std::move(*h);
  }

  static std::optional<sm::ServiceStatus> wait_for(sm::ServiceHandle& h, sm::ServiceState state,
                                                   std::chrono::milliseconds budget = 5000ms) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      auto st = h.query_status();
      if (st && st->state == state) return *st;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // The scripted service's probe mode, run as another user.
  std::string probe_as_nobody(const std::string& name, const std::string& op) {
    auto r = linkrill::testing::run_command(std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups ") +
                                            LINKRILL_SM_TEST_SERVICE + " probe " + name + " " + op);
    EXPECT_EQ(r.status, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }

  linkrill::transport::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::optional<Manager> manager_;
};

uint32_t code_of(const sm::ScResult<void>& r) { return r ? 0 : r.error().code; }
template <class T>
uint32_t code_of(const sm::ScResult<T>& r) {
  return r ? 0 : r.error().code;
}

int count_lines(const fs::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST_F(ServiceManagerTest, StartsAndStopsACleanService) {
  auto h = create("clean", "clean");
  ASSERT_EQ(code_of(h.start()), 0u);
  auto running = wait_for(h, sm::ServiceState::Running);
  ASSERT_TRUE(running);
  EXPECT_NE(running->process_id, 0u);
  EXPECT_EQ(running->controls_accepted & sm::kAcceptStop, sm::kAcceptStop);
  EXPECT_EQ(::kill(static_cast<pid_t>(running->process_id), 0), 0);

  auto interrogated = h.control(sm::control::kInterrogate);
  ASSERT_TRUE(interrogated);
  EXPECT_EQ(interrogated->state, sm::ServiceState::Running);

  auto stopping = h.control(sm::control::kStop);
  ASSERT_TRUE(stopping) << stopping.error().message();
  auto stopped = wait_for(h, sm::ServiceState::Stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->process_id, 0u);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  // And again: a stopped service starts afresh.
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
}

TEST_F(ServiceManagerTest, ServiceStuckInStopPendingRefusesFurtherControls) {
  auto h = create("pending", "stop-pending");
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  ASSERT_EQ(code_of(h.control(sm::control::kStop)), 0u);
  auto pending = wait_for(h, sm::ServiceState::StopPending);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->check_point, 1u);
  EXPECT_EQ(pending->wait_hint, 5000u);
  EXPECT_NE(pending->process_id, 0u);
  // A user's stop is refused; root's waits for STOPPED, which never comes
  // here, until the control's time is over.
  ASSERT_EQ(code_of(h.set_security("D:(A;;GA;;;SY)(A;;CCLCSWRPWPDTLOCRRC;;;IU)")), 0u);
  EXPECT_EQ(probe_as_nobody("pending", "stop"), "1061");
  EXPECT_EQ(code_of(h.control(sm::control::kStop)), sm::code::kServiceRequestTimeout);
  EXPECT_EQ(code_of(h.start()), sm::code::kServiceAlreadyRunning);
}

// Root's stop of a service still starting is queued until it is RUNNING,
// then taken; a user's is refused.
TEST_F(ServiceManagerTest, RootsStopOfAStartingServiceWaitsForRunning) {
  const fs::path gate = dir_ / "gate";
  auto h = create("gated", "gated", {(dir_ / "starts").string(), gate.string()});
  ASSERT_EQ(code_of(h.set_security("D:(A;;GA;;;SY)(A;;CCLCSWRPWPDTLOCRRC;;;IU)")), 0u);
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::StartPending));
  EXPECT_EQ(probe_as_nobody("gated", "stop"), "1061");
  // Root's stop on a connection of its own, sent without waiting. The
  // daemon reads its connections in the order they came, so once a later
  // one has its answer, the stop has been taken in: while still starting.
  auto call = [](int fd, const sm::wire::json& m) {
    EXPECT_TRUE(sm::wire::send_frame(fd, m));
    auto r = sm::wire::recv_frame(fd, 10s);
    return r ? *r : sm::wire::json();
  };
  auto fd = sm::wire::connect_socket();
  ASSERT_TRUE(fd);
  linkrill::platform::Fd root(*fd);
  ASSERT_EQ(call(root.get(), {{"op", sm::wire::kOpConnect}, {"rights", 1}}).value("error", 1u), 0u);
  auto later = sm::ScManager::connect();
  ASSERT_TRUE(later);
  auto opened = call(root.get(), {{"op", sm::wire::kOpOpen}, {"name", "gated"}, {"rights", sm::access::kStop}});
  ASSERT_EQ(opened.value("error", 1u), 0u);
  ASSERT_TRUE(sm::wire::send_frame(root.get(), {{"op", sm::wire::kOpControl}, {"handle", opened["handle"]}, {"code", 1}}));
  auto queried = later->open_service("gated", sm::access::kQueryStatus);
  ASSERT_TRUE(queried);
  auto still = queried->query_status();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->state, sm::ServiceState::StartPending);
  std::ofstream(gate.string() + ".run").close();
  auto answer = sm::wire::recv_frame(root.get(), 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("error", 1u), 0u) << answer->dump();
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
}

TEST_F(ServiceManagerTest, CrashIsRestartedAfterTheDelayAndTheCountResetsAfterTheWindow) {
  fs::path starts = dir_ / "starts";
  auto h = create("crash", "crash", {starts.string()});
  // First failure restarts, the second in a row does nothing.
  // The window is wide enough for two slow starts of an instrumented build.
  sm::FailureActions fa{2500ms, {{sm::FailureActionType::Restart, 100ms}, {sm::FailureActionType::None, 0ms}}};
  ASSERT_EQ(code_of(h.change_failure_actions(fa)), 0u);
  ASSERT_EQ(code_of(h.start()), 0u);
  auto wait_lines = [&](int n) {
    for (int i = 0; i < 400 && count_lines(starts) < n; ++i) std::this_thread::sleep_for(5ms);
    return count_lines(starts);
  };
  EXPECT_EQ(wait_lines(2), 2);
  auto stopped = wait_for(h, sm::ServiceState::Stopped);
  ASSERT_TRUE(stopped);
  auto second_failure = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(starts), 2);
  auto after = h.query_status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, sm::ServiceState::Stopped);
  EXPECT_EQ(after->win32_exit_code, sm::code::kProcessAborted);

  // Past the reset window the next failure counts as the first again.
  std::this_thread::sleep_until(second_failure + 2600ms);
  ASSERT_EQ(code_of(h.start()), 0u);
  EXPECT_EQ(wait_lines(4), 4);
}

TEST_F(ServiceManagerTest, ErrorCodesFromTheirCauses) {
  auto scm = sm::ScManager::connect(sm::access::kManagerAll);
  ASSERT_TRUE(scm);
  auto running = create("running", "clean");
  ASSERT_EQ(code_of(running.start()), 0u);
  ASSERT_TRUE(wait_for(running, sm::ServiceState::Running));
  auto stopped = create("stopped", "clean");
  auto no_stop = create("nostop", "no-stop");
  ASSERT_EQ(code_of(no_stop.start()), 0u);
  ASSERT_TRUE(wait_for(no_stop, sm::ServiceState::Running));
  auto doomed = create("doomed", "clean");
  ASSERT_EQ(code_of(doomed.start()), 0u);
  ASSERT_TRUE(wait_for(doomed, sm::ServiceState::Running));
  ASSERT_EQ(code_of(doomed.delete_service()), 0u);

  struct Case {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t expected;
  };
  const Case cases[] = {
      {"open a missing service", [&] { return code_of(scm->open_service("missing", sm::access::kQueryStatus)); },
       sm::code::kServiceDoesNotExist},
      {"open a bad name", [&] { return code_of(scm->open_service("../etc", sm::access::kQueryStatus)); },
       sm::code::kInvalidName},
      {"create an existing service",
       [&] { return code_of(scm->create_service(config("running", "clean"), sm::access::kServiceAll)); },
       sm::code::kServiceExists},
      {"start a running service", [&] { return code_of(running.start()); }, sm::code::kServiceAlreadyRunning},
      {"stop a stopped service", [&] { return code_of(stopped.control(sm::control::kStop)); },
       sm::code::kServiceNotActive},
      {"stop a service that does not take stop", [&] { return code_of(no_stop.control(sm::control::kStop)); },
       sm::code::kInvalidServiceControl},
      {"a user control its handler does not know", [&] { return code_of(running.control(200)); },
       sm::code::kInvalidServiceControl},
      {"a control code that does not exist", [&] { return code_of(running.control(77)); },
       sm::code::kInvalidParameter},
      {"delete twice", [&] { return code_of(doomed.delete_service()); }, sm::code::kServiceMarkedForDelete},
      {"start a service marked for delete", [&] { return code_of(doomed.start()); },
       sm::code::kServiceMarkedForDelete},
      {"create over a service marked for delete",
       [&] { return code_of(scm->create_service(config("doomed", "clean"), sm::access::kServiceAll)); },
       sm::code::kServiceMarkedForDelete},
      {"a handle opened without the right",
       [&] {
         auto h = scm->open_service("running", sm::access::kQueryStatus);
         return h ? code_of(h->control(sm::control::kStop)) : 1u;
       },
       sm::code::kAccessDenied},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;

  // The marked service goes once it has stopped and its handles are closed.
  ASSERT_EQ(code_of(doomed.control(sm::control::kStop)), 0u);
  ASSERT_TRUE(wait_for(doomed, sm::ServiceState::Stopped));
  { auto gone = std::move(doomed); }
  uint32_t reopened = 0;
  for (int i = 0; i < 400; ++i) {
    reopened = code_of(scm->open_service("doomed", sm::access::kQueryStatus));
    if (reopened != 0) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(reopened, sm::code::kServiceDoesNotExist);

  // Run by hand, the service finds no manager that started it.
  auto outside = linkrill::testing::run_command(std::string(LINKRILL_SM_TEST_SERVICE) + " clean running");
  EXPECT_NE(outside.status, 0);
  EXPECT_NE(outside.output.find("(os error 1063)"), std::string::npos) << outside.output;
}

TEST_F(ServiceManagerTest, ServiceThatNeverContactsTheManagerIsEnded) {
  manager_->stop();
  manager_->start({"--contact-timeout-ms", "200"});
  auto silent = create("silent", "silent");
  EXPECT_EQ(code_of(silent.start()), sm::code::kServiceRequestTimeout);
  auto st = silent.query_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, sm::ServiceState::Stopped);
  EXPECT_EQ(st->win32_exit_code, sm::code::kServiceRequestTimeout);
  // The answer may come before the killed process has left the table.
  linkrill::testing::CommandResult ps;
  for (int i = 0; i < 200; ++i) {
    ps = linkrill::testing::run_command("pgrep -f '[l]inkrill_sm_test_service silent silent'");
    if (ps.status != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ps.status, 0) << ps.output;
}

TEST_F(ServiceManagerTest, OtherUsersQueryAndInterrogateAndStartOrStopOnlyWhenGranted) {
  auto h = create("guarded", "clean");
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  EXPECT_EQ(probe_as_nobody("guarded", "query"), "0");
  EXPECT_EQ(probe_as_nobody("guarded", "interrogate"), "0");
  EXPECT_EQ(probe_as_nobody("guarded", "stop"), "5");
  EXPECT_EQ(probe_as_nobody("guarded", "delete"), "5");
  EXPECT_EQ(probe_as_nobody("guarded", "create"), "5");

  // The installer's descriptor lets users start and stop, not delete.
  ASSERT_EQ(code_of(h.set_security("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCSWRPWPDTLOCRRC;;;IU)")), 0u);
  EXPECT_EQ(probe_as_nobody("guarded", "stop"), "0");
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
  EXPECT_EQ(probe_as_nobody("guarded", "start"), "0");
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  EXPECT_EQ(probe_as_nobody("guarded", "delete"), "5");

  // While root holds the manager's lock users may ask, not start or stop;
  // root may, and the lock goes with its holder's connection.
  {
    auto scm = sm::ScManager::connect(sm::access::kManagerAll);
    ASSERT_TRUE(scm);
    auto lock = scm->lock_service_database();
    ASSERT_TRUE(lock) << lock.error().message();
    auto other = sm::ScManager::connect(sm::access::kManagerAll);
    ASSERT_TRUE(other);
    EXPECT_EQ(code_of(other->lock_service_database()), sm::code::kServiceDatabaseLocked);
    EXPECT_EQ(probe_as_nobody("guarded", "stop"), "1055");
    EXPECT_EQ(probe_as_nobody("guarded", "interrogate"), "0");
    EXPECT_EQ(code_of(h.control(sm::control::kStop)), 0u);
    ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
    EXPECT_EQ(probe_as_nobody("guarded", "start"), "1055");
    EXPECT_EQ(code_of(h.start()), 0u);
  }
  EXPECT_EQ(probe_as_nobody("guarded", "stop"), "0");
}

// Peer process ids are reused, so a connection carrying the started
// process's id proves nothing; only the socket handed over at spawn does.
TEST_F(ServiceManagerTest, OnlyTheHandedOverSocketTakesTheServiceSide) {
  auto claimed = create("claimed", "public-socket");
  EXPECT_EQ(code_of(claimed.start()), sm::code::kProcessAborted);
  auto st = claimed.query_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, sm::ServiceState::Stopped);
}

TEST_F(ServiceManagerTest, StatusAfterTheProcessEndedIsIgnoredAndTheServiceIsStopped) {
  auto h = create("orphan", "orphan-status");
  ASSERT_EQ(code_of(h.start()), 0u);
  auto stopped = wait_for(h, sm::ServiceState::Stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, sm::code::kProcessAborted);
  // The forked copy reports, then closes the last copy of the socket.
  auto gone = linkrill::testing::run_command("for i in $(seq 200); do pgrep -f '[l]inkrill_sm_test_service orphan-status' "
                                             ">/dev/null || exit 0; sleep 0.01; done; exit 1");
  EXPECT_EQ(gone.status, 0);
  auto after = h.query_status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, sm::ServiceState::Stopped);
  EXPECT_EQ(after->process_id, 0u);
  EXPECT_EQ(code_of(h.start()), 0u);
}

// A client run as nobody: its printed lines, while it keeps its connections.
class Hog {
 public:
  Hog(int connections, int pause_ms) {
    auto child = Child::spawn({"/usr/bin/setpriv",
                               {"--reuid=nobody", "--regid=nogroup", "--clear-groups", LINKRILL_SM_TEST_SERVICE, "hog",
                                std::to_string(connections), std::to_string(pause_ms)},
                               {}});
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
  }
  ~Hog() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  // The next line it prints; empty when it ended first.
  std::string line() {
    std::string text;
    char c;
    while (out_ && ::read(out_->get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

 private:
  std::optional<Child> child_;
  std::optional<linkrill::platform::Fd> out_;
};

TEST_F(ServiceManagerTest, OneUserCannotCrowdOutRootOrTheServices) {
  Hog first(40, 0);
  EXPECT_EQ(first.line(), "16");  // that user's share
  Hog second(200, 0);
  EXPECT_EQ(second.line(), "0");
  // Root still connects, and a service still reaches the manager.
  auto h = create("spare", "clean");
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
}

// A client that floods a service with interrogations as nobody, until
// ended: each of its lines as it comes.
class Flood {
 public:
  Flood(const std::string& name, int connections) {
    auto child = Child::spawn({"/usr/bin/setpriv",
                               {"--reuid=nobody", "--regid=nogroup", "--clear-groups", LINKRILL_SM_TEST_SERVICE, "flood",
                                name, std::to_string(connections)},
                               {}});
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
  }
  ~Flood() { (void)counts(); }
  // Waits for the line `wanted` (the flood's first success, or its first
  // refusal: the user's share of the queue is full); false when it ended.
  bool saw(const std::string& wanted) {
    for (std::string line; next(line);)
      if (line == wanted) return true;
    return false;
  }
  // Ends it; its "ok=A refused=B other=C".
  std::string counts() {
    if (!child_) return {};
    ::kill(child_->pid(), SIGTERM);
    std::string line, last;
    while (next(line)) last = line;
    (void)child_->wait();
    child_.reset();
    return last;
  }

 private:
  bool next(std::string& line) {
    line.clear();
    char c;
    while (out_ && ::read(out_->get(), &c, 1) == 1) {
      if (c == '\n') return true;
      line += c;
    }
    return false;
  }
  std::optional<Child> child_;
  std::optional<linkrill::platform::Fd> out_;
};

// Users may interrogate as much as they like; root's stops still get
// through, in turn, and one user holds only a few places in the queue.
TEST_F(ServiceManagerTest, ControlsWaitTheirTurnAndUsersCannotCrowdOutRoot) {
  auto running = [&](const std::string& name, const std::string& mode) {
    auto h = create(name, mode);
    EXPECT_EQ(code_of(h.start()), 0u);
    EXPECT_TRUE(wait_for(h, sm::ServiceState::Running));
    return h;
  };
  {
    auto h = running("busy", "clean");
    Flood flood("busy", 15);
    // Root's controls start once the flood's are being answered.
    ASSERT_TRUE(flood.saw("ok"));
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(code_of(h.control(sm::control::kStop)), 0u);
      ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
      ASSERT_EQ(code_of(h.start()), 0u);
      ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
    }
    const std::string counts = flood.counts();
    EXPECT_TRUE(counts.starts_with("ok=")) << counts;
  }
  {
    // A handler that takes its time: the queue fills, to one user's share.
    auto h = running("slow", "slow-control");
    Flood flood("slow", 12);
    ASSERT_TRUE(flood.saw("refused"));
    // Behind at most one user's share of 200 ms controls.
    EXPECT_EQ(code_of(h.control(sm::control::kStop)), 0u);
    ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
    const std::string counts = flood.counts();
    EXPECT_TRUE(counts.starts_with("ok=")) << counts;
  }
}

// A manager that dies (killed, crashed) leaves its services behind: each
// stops by itself, and one that does not is ended by the next manager.
TEST_F(ServiceManagerTest, ServicesDoNotOutliveTheirManager) {
  auto pid_of = [&](const std::string& name, const std::string& mode) {
    auto h = create(name, mode);
    EXPECT_EQ(code_of(h.start()), 0u);
    auto running = wait_for(h, sm::ServiceState::Running);
    return running ? static_cast<pid_t>(running->process_id) : 0;
  };
  pid_t clean = pid_of("left-clean", "clean");
  pid_t stuck = pid_of("left-stuck", "stop-pending");  // takes the stop, never ends
  ASSERT_NE(clean, 0);
  ASSERT_NE(stuck, 0);
  manager_->crash();
  EXPECT_TRUE(sm::testing::process_ended(clean, 2s));
  EXPECT_FALSE(sm::testing::process_ended(stuck, 200ms));
  manager_->start();
  EXPECT_TRUE(sm::testing::process_ended(stuck, 2s));
}

// A manager that is stopped (SIGTERM, as systemctl restart does) first
// stops its services as root's stop would: each finishes its own stop, and
// one still not ended after the control time is killed.
TEST_F(ServiceManagerTest, AStoppedManagerStopsItsServicesFirst) {
  const fs::path log = dir_ / "ends.log";
  auto clean = create("ends-clean", "clean", {log.string()});
  auto stuck = create("ends-stuck", "stop-pending");  // takes the stop, never ends
  ASSERT_EQ(code_of(clean.start()), 0u);
  ASSERT_EQ(code_of(stuck.start()), 0u);
  auto a = wait_for(clean, sm::ServiceState::Running);
  auto b = wait_for(stuck, sm::ServiceState::Running);
  ASSERT_TRUE(a && b);
  auto st = manager_->stop();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  std::ifstream in(log);
  std::stringstream lines;
  lines << in.rdbuf();
  EXPECT_EQ(lines.str(), "start\nstopped\n");
  EXPECT_TRUE(sm::testing::process_ended(static_cast<pid_t>(a->process_id), 0ms));
  EXPECT_TRUE(sm::testing::process_ended(static_cast<pid_t>(b->process_id), 0ms));
}

TEST(ServiceManagerSocket, RootTakesTheNamedSocketOnlyFromAFolderRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands a folder to another user";
  linkrill::transport::testing::ScratchDir scratch;
  const fs::path users = scratch.path() / "users";
  fs::create_directories(users);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ::setenv(sm::kSocketVariable, (users / "sm.sock").c_str(), 1);
  EXPECT_EQ(sm::socket_path(), fs::path(sm::kDefaultSocket));
  ::setenv(sm::kSocketVariable, "relative.sock", 1);
  EXPECT_EQ(sm::socket_path(), fs::path(sm::kDefaultSocket));
  ::setenv(sm::kSocketVariable, (scratch.path() / "sm.sock").c_str(), 1);
  EXPECT_EQ(sm::socket_path(), scratch.path() / "sm.sock");
  ::unsetenv(sm::kSocketVariable);
}

TEST_F(ServiceManagerTest, IdleConnectionsOfUsersAreClosed) {
  manager_->stop();
  manager_->start({"--idle-timeout-ms", "200"});
  Hog hog(5, 1500);
  EXPECT_EQ(hog.line(), "5");
  EXPECT_EQ(hog.line(), "5");
  // A service's own connection is idle most of the time and stays.
  auto h = create("quiet", "clean");
  ASSERT_EQ(code_of(h.start()), 0u);
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(code_of(h.control(sm::control::kInterrogate)), 0u);
}

// The client gives up after 45 s; a daemon waiting longer for a service
// would answer into the client's next call.
TEST_F(ServiceManagerTest, WaitsForServicesStayBelowTheClientsWait) {
  manager_->stop();
  for (const char* flag : {"--contact-timeout-ms", "--control-timeout-ms"}) {
    auto child = Child::spawn({LINKRILL_SM_DAEMON,
                               {"--socket", manager_->socket().string(), "--state", manager_->state().string(), flag,
                                std::to_string(sm::kCallTimeout.count() + 15000)},
                               {}});
    ASSERT_TRUE(child);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 2) << flag;
  }
  EXPECT_LT(sm::kMaxServiceWait, sm::kCallTimeout);
}

TEST(ServiceSecurity, DescriptorsBeyondAllowEntriesAreRefused) {
  for (const char* bad : {"", "O:SYD:(A;;GA;;;SY)", "D:(D;;GA;;;SY)", "D:(A;;GA;;;WD)", "D:(A;;ZZ;;;SY)",
                          "D:(A;;GA;;;SY", "D:(A;OI;GA;;;SY)", "D:(A;;G;;;SY)"}) {
    EXPECT_EQ(code_of(sm::parse_security(bad)), sm::code::kInvalidParameter) << bad;
  }
  auto sec = sm::parse_security("D:(A;;GA;;;SY)(A;;CCLCRPWP;;;IU)");
  ASSERT_TRUE(sec);
  EXPECT_EQ(sm::granted_rights(*sec, 0), sm::access::kServiceAll);
  EXPECT_EQ(sm::granted_rights(*sec, 65534),
            sm::access::kQueryConfig | sm::access::kQueryStatus | sm::access::kStart | sm::access::kStop);
}

// A raw socket to the daemon, to send what no client library would.
class RawPeer {
 public:
  RawPeer() {
    auto fd = sm::wire::connect_socket();
    fd_ = fd ? *fd : -1;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send_bytes(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  std::string frame(const std::string& payload) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return out + payload;
  }
  uint32_t ask(const std::string& payload) {
    send_bytes(frame(payload));
    return answer();
  }
  uint32_t answer() {
    auto r = sm::wire::recv_frame(fd_, 2s);
    if (!r) return 0xffffffff;
    return r->value("error", 0xfffffffeu);
  }
  bool closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

TEST_F(ServiceManagerTest, BadInputGetsAClearErrorAndTheDaemonKeepsServing) {
  {
    RawPeer p;
    EXPECT_EQ(p.ask(R"({"op":"query","handle":1})"), sm::code::kInvalidHandle);  // before connect
    EXPECT_EQ(p.ask("{not json"), sm::code::kInvalidData);
    EXPECT_EQ(p.ask(R"({"op":"connect","op":"connect","rights":1})"), sm::code::kInvalidData);
    EXPECT_EQ(p.ask("[1,2]"), sm::code::kInvalidData);
    EXPECT_EQ(p.ask(R"({"op":"connect","rights":983103})"), 0u);
    EXPECT_EQ(p.ask(R"({"op":"frobnicate"})"), sm::code::kInvalidFunction);
    EXPECT_EQ(p.ask(R"({"op":7})"), sm::code::kInvalidFunction);
    EXPECT_EQ(p.ask(R"({"op":"open","name":"a/b","rights":4})"), sm::code::kInvalidName);
    EXPECT_EQ(p.ask(R"({"op":"open","name":"","rights":4})"), sm::code::kInvalidName);
    EXPECT_EQ(p.ask(R"({"op":"open","name":"x","rights":-4})"), sm::code::kInvalidParameter);
    EXPECT_EQ(p.ask(R"({"op":"create","config":{"name":"x"},"rights":1})"), sm::code::kInvalidParameter);
    EXPECT_EQ(p.ask(R"({"op":"query","handle":99})"), sm::code::kInvalidHandle);
  }
  {
    RawPeer p;  // an oversized frame is answered, then the stream is closed
    p.send_bytes(std::string("\x00\x00\x10\x00", 4));
    EXPECT_EQ(p.answer(), sm::code::kInvalidData);
    EXPECT_TRUE(p.closed());
  }
  {
    RawPeer p;  // half a frame, then gone
    p.send_bytes(std::string("\x20\x00\x00\x00{\"op\"", 9));
  }
  auto scm = sm::ScManager::connect();
  ASSERT_TRUE(scm);
  EXPECT_EQ(code_of(scm->open_service("missing", sm::access::kQueryStatus)), sm::code::kServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, RegistryOutlivesTheDaemonAndACorruptOneIsRefused) {
  {
    auto keep = create("kept", "clean");
    auto doomed = create("doomed", "clean");
    ASSERT_EQ(code_of(keep.set_security("D:(A;;GA;;;SY)(A;;LCRP;;;IU)")), 0u);
    ASSERT_EQ(code_of(doomed.delete_service()), 0u);
  }
  manager_->stop();
  manager_->start();
  auto scm = sm::ScManager::connect();
  ASSERT_TRUE(scm);
  EXPECT_EQ(code_of(scm->open_service("kept", sm::access::kStart)), 0u);
  EXPECT_EQ(code_of(scm->open_service("doomed", sm::access::kQueryStatus)), sm::code::kServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(manager_->state().string() + ".tmp"));

  manager_->stop();
  { std::ofstream(manager_->state()) << "{\"services\": [{\"config\": 1}]}"; }
  auto child = Child::spawn({LINKRILL_SM_DAEMON, {"--socket", manager_->socket().string(), "--state", manager_->state().string()}, {}});
  ASSERT_TRUE(child);
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  auto err = linkrill::platform::read_up_to(*child->take_stderr(), 4096);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("服务状态文件损坏"), std::string::npos) << *err;
}

}  // namespace

// The state folder says what runs as root and which processes the next
// start kills: made 0755 whatever the umask, and the daemon refuses to start
// from one that others can change or with a link in the state file's place.
TEST_F(ServiceManagerTest, TheStateFolderIsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands a folder to another user";
  manager_->stop();
  auto start_with = [&](const fs::path& state) {
    auto child = Child::spawn({LINKRILL_SM_DAEMON, {"--socket", manager_->socket().string(), "--state", state.string()}, {}});
    EXPECT_TRUE(child);
    return child ? std::optional<Child>(std::move(*child)) : std::nullopt;
  };
  auto refused = [&](const fs::path& state, const std::string& why) {
    auto child = start_with(state);
    ASSERT_TRUE(child);
    // It ends, or it serves: whichever comes first.
    for (;;) {
      auto done = child->try_wait();
      ASSERT_TRUE(done);
      if (*done) break;
      if (fs::exists(manager_->socket())) {
        ::kill(child->pid(), SIGTERM);
        (void)child->wait();
        FAIL() << "started with " << state;
      }
      std::this_thread::sleep_for(5ms);
    }
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1) << state;
    auto err = linkrill::platform::read_up_to(*child->take_stderr(), 4096);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(why), std::string::npos) << *err;
  };

  const mode_t old_mask = ::umask(0);
  {
    auto child = start_with(dir_ / "fresh" / "deeper" / "services.json");
    ::umask(old_mask);
    ASSERT_TRUE(child);
    for (int i = 0; i < 1000 && !fs::exists(manager_->socket()); ++i) std::this_thread::sleep_for(5ms);
    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(child->wait());
  }
  for (const fs::path& made : {dir_ / "fresh", dir_ / "fresh" / "deeper"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }

  const fs::path users = dir_ / "users";
  fs::create_directories(users);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  refused(users / "services.json", "服务状态目录可被其他用户改动");
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  refused(shared / "services.json", "服务状态目录可被其他用户改动");

  const fs::path linked = dir_ / "linked";
  fs::create_directories(linked);
  { std::ofstream(dir_ / "elsewhere.json") << "{\"services\": []}"; }
  fs::create_symlink(dir_ / "elsewhere.json", linked / "services.json");
  refused(linked / "services.json", "读取服务状态文件失败");
}

// A stopped service goes when deleted, whoever still holds a handle to it
// (a user's would keep root from installing it again), and such a handle
// never reaches the service registered next under the same name.
TEST_F(ServiceManagerTest, AHandleDoesNotKeepADeletedServiceAlive) {
  auto held = create("again", "clean");
  {
    auto scm = sm::ScManager::connect(sm::access::kManagerAll);
    ASSERT_TRUE(scm);
    auto h = scm->open_service("again", sm::access::kDelete);
    ASSERT_TRUE(h);
    ASSERT_EQ(code_of(h->delete_service()), 0u);
  }
  auto next = create("again", "clean");
  EXPECT_EQ(code_of(held.query_status()), sm::code::kInvalidHandle);
  EXPECT_EQ(code_of(held.start()), sm::code::kInvalidHandle);
  EXPECT_EQ(code_of(next.query_status()), 0u);
}
