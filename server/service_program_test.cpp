// The real file-server program as a service under the real service manager,
// registered with the test rendezvous server on loopback, reached by a
// manager through a punch round.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "net/common/hash.hpp"
#include "net/node/test_support.hpp"
#include "server/service_test_support.hpp"
#include "server/state/status.hpp"
#include "tests/support/manager_round.hpp"
#include "tests/support/rendezvous/rendezvous.hpp"
#include "tests/support/stun_responder.hpp"

namespace {

using corbel_gui::testing::code_of;
using corbel_gui::testing::ServiceRoleTest;
namespace sm = linkrill::service_manager;
namespace fs = std::filesystem;
namespace status = corbel_gui::status;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixture that gives the service what it needs to go online: a STUN responder and a rendezvous
// server in the test process, a config.json that names both, and one read-only share holding a
// generated file. A test installs the service only after SetUp, so the program finds the complete
// configuration at its first start.
class ServiceProgramTest : public ServiceRoleTest {
 protected:
  void SetUp() override {
    ServiceRoleTest::SetUp();
    auto stun = linkrill::testing::StunResponder::start(
        linkrill::testing::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(stun);
    stun_ = std::move(*stun);
    auto rdv = linkrill::testing::RendezvousServer::start(rt_.executor());
    ASSERT_TRUE(rdv) << rdv.error().message();
    rendezvous_ = std::move(*rdv);

    fs::create_directories(data_dir_);
    // The same rdv_text serves as the server entry and as the key of its pin. With
    // require_signaling_pin set, the pin has to be the fingerprint of the server started just
    // above, so the file can't be written before that start.
    const std::string rdv_text = rendezvous_->target();
    const std::string stun_text = linkrill::config::socket_addr_text(stun_->address());
    // The data folder's copy: nothing lies beside the program.
    std::ofstream(data_dir_ / "config.json")
        << json{{"rendezvous_servers", {rdv_text}},
                {"signaling_pins", {{rdv_text, {rendezvous_->fingerprint()}}}},
                {"require_signaling_pin", true},
                {"stun_servers", {stun_text}},
                {"prediction_stun_servers", {stun_text}},
                {"mapping_confirmation_stun_servers", {stun_text}}}
               .dump();
    docs_ = dir_ / "shares" / "docs";
    fs::create_directories(docs_);
    // The fixed seed gives the same bytes on each run. The size is 3 * 1048576 + 17 = 3145745
    // bytes, so a transfer in blocks of 64 KiB, for example, would end in a short piece of 17
    // bytes.
    std::mt19937_64 random(7);
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(docs_ / "data.bin", std::ios::binary) << bytes;
    std::ofstream(data_dir_ / "server-config.json")
        << json{{"shared_dirs", {json{{"path", docs_.string()}, {"readonly", true}}}}}.dump();
  }

  std::optional<status::ServiceStatusData> status() const { return status::read_service_status(data_dir_); }

  fs::path data_dir_ = dir_ / "VANTREL";
  fs::path docs_;
  // Declared before the rendezvous server, which runs on its executor: members are destroyed in
  // reverse order, so the runtime outlives the server.
  linkrill::node::testing::Runtime rt_;
  std::unique_ptr<linkrill::testing::StunResponder> stun_;
  std::unique_ptr<linkrill::testing::RendezvousServer> rendezvous_;
};

TEST_F(ServiceProgramTest, TheServiceGoesOnlineServesAManagerAndStopsWithinItsBudgets) {
  auto h = install(CORBEL_GUI, {"--service"});
  ASSERT_EQ(code_of(h.start()), 0u);

  // Every phase the file shows on the way, in order.
  std::vector<std::string> phases;
  std::optional<status::ServiceStatusData> last;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Readings that repeat the last phase are dropped: starting, starting, offline, online gives
  // three entries. A phase shorter than the polling gap can be missed, so the checks below fix
  // only the first phase, the last one and the permitted set, not the exact sequence.
  while (std::chrono::steady_clock::now() < end) {
    last = status();
    if (last && (phases.empty() || phases.back() != last->phase)) phases.push_back(last->phase);
    if (last && last->phase == "online") break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(last->phase, "online") << ::testing::PrintToString(phases);
  EXPECT_EQ(phases.front(), "starting") << ::testing::PrintToString(phases);
  for (const auto& p : phases) EXPECT_TRUE(p == "starting" || p == "offline" || p == "online") << p;
  EXPECT_EQ(last->fingerprint.size(), 64u);
  EXPECT_EQ(last->mounts, std::vector<std::string>{"docs"});
  EXPECT_NE(last->demux_port, 0);
  EXPECT_FALSE(last->error);
  auto running = h.query_status();
  ASSERT_TRUE(running);
  // The file can outlive the process that wrote it; the matching process id ties it to the service
  // now running.
  EXPECT_EQ(last->process_id, running->process_id);

  linkrill::testing::ManagerRound round;
  round.config = linkrill::testing::manager_config(rendezvous_->address(), rendezvous_->fingerprint(),
                                                   {stun_->address()});
  round.peer = last->fingerprint;
  round.list = "docs";
  round.read = "docs/data.bin";
  round.digest = *linkrill::blake3_hex_of_file((docs_ / "data.bin").string());
  std::vector<std::weak_ptr<void>> made;
  auto visited = rt_.run(linkrill::testing::run_manager_round(round, {}, &made));
  ASSERT_TRUE(visited) << visited.error().message();
  EXPECT_EQ(visited->names, std::vector<std::string>{"data.bin"});
  EXPECT_EQ(visited->read_bytes, fs::file_size(docs_ / "data.bin"));

  // The clock starts before the control request, so the 6 s limit covers the request as well as
  // the wait. The wait itself allows 25 s, so a slow but finished stop fails on the time check and
  // still shows its exit code.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.control(sm::control::kStop));
  auto stopped = wait_for(h, sm::ServiceState::Stopped, nullptr, 25s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  // Link close and mapping stop have 3 s each; nothing here needs them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  auto after = status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, "online");  // nothing writes a phase on stop
  EXPECT_EQ(after->fingerprint, last->fingerprint);

  // Gives the objects tracked by the round up to 500 * 10 ms = 5 s to be released before the
  // fixture tears down its runtime. Running out of time is not a failure here.
  for (int i = 0; i < 500 && std::any_of(made.begin(), made.end(), [](auto& w) { return !w.expired(); }); ++i)
    std::this_thread::sleep_for(10ms);

  std::ifstream in(data_dir_ / "service.log");
  std::stringstream log;
  log << in.rdbuf();
  for (const char* line : {"服务器编号: ", "信令登记成功", "服务已停止"})
    EXPECT_NE(log.str().find(line), std::string::npos) << line << "\n" << log.str();
}

// A restart of the service manager (SIGTERM to the daemon) stops the online
// service through its own stop sequence, and the next manager starts it again.
TEST_F(ServiceProgramTest, ARestartOfTheManagerStopsTheServiceCleanly) {
  // Time for the stop sequence before the daemon gives up on the service.
  const std::vector<std::string> args{"--env", "ProgramData=" + dir_.string(), "--control-timeout-ms", "20000"};
  manager_->stop();
  manager_->start(args);
  auto h = install(CORBEL_GUI, {"--service"});
  ASSERT_EQ(code_of(h.start()), 0u);
  auto online = [&] {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (auto s = status(); s && s->phase == "online") return s->process_id;
      std::this_thread::sleep_for(20ms);
    }
    return 0u;
  };
  ASSERT_NE(online(), 0u);
  auto ended = manager_->stop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  std::ifstream in(data_dir_ / "service.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("服务已停止"), std::string::npos) << log.str();

  // No start call follows: install() registers the service with kStartAuto by default, so reaching
  // Running shows that the new manager read the registration and started the service itself.
  manager_->start(args);
  auto scm = sm::ScManager::connect();
  ASSERT_TRUE(scm);
  auto again = scm->open_service(corbel_gui::kServiceName, sm::access::kQueryStatus);
  ASSERT_TRUE(again);
  ASSERT_TRUE(wait_for(*again, sm::ServiceState::Running, nullptr, 20s));
}

// Every configured folder missing: the service ends by itself with exit code 1.
TEST_F(ServiceProgramTest, WithoutAValidShareTheServiceStopsWithExitCodeOne) {
  // The configuration from SetUp still names this folder. The start request itself succeeds; the
  // failure shows only later, as the exit code and as phase "error" in the status file.
  fs::remove_all(docs_);
  auto h = install(CORBEL_GUI, {"--service"});
  ASSERT_EQ(code_of(h.start()), 0u);
  auto stopped = wait_for(h, sm::ServiceState::Stopped, nullptr, 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 1u);
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, "error");
}

}  // namespace
