#include "server/network_watch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "net/common/test_command.hpp"

using namespace std::chrono_literals;
using linkrill::testing::run_command;

namespace {

// The watcher's sockets are made inside a network namespace of the test's
// own, which the test changes with `ip -n`.
class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace";
    ns_ = "svcctl-nw-" + std::to_string(::getpid());
    ASSERT_EQ(run_command("ip netns add " + ns_).status, 0);
    made_ = true;
  }
  void TearDown() override {
    watch_.reset();
    if (made_) (void)run_command("ip netns delete " + ns_);
  }

  void watch_inside() {
    std::string error;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        error = "cannot enter the namespace";
      } else if (auto w = corbel_gui::watch_network_changes()) {
        watch_ = std::move(*w);
      } else {
        error = w.error();
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
    ASSERT_EQ(error, "");
  }

  void ip(const std::string& args) {
    auto r = run_command("ip -n " + ns_ + " " + args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.output;
  }

  static bool rises_to(uint64_t at_least) {
    for (int i = 0; i < 1000 && corbel_gui::network_change_count() < at_least; ++i) std::this_thread::sleep_for(2ms);
    return corbel_gui::network_change_count() >= at_least;
  }

  std::string ns_;
  bool made_ = false;
  std::unique_ptr<corbel_gui::NetworkWatch> watch_;
};

TEST_F(NetworkWatchTest, AddressAndRouteChangesAreCountedUntilReleased) {
  watch_inside();
  // The namespace's own loopback: no kernel module needed.
  ip("link set lo up");
  uint64_t before = corbel_gui::network_change_count();
  ip("addr add 10.231.0.1/24 dev lo");
  ASSERT_TRUE(rises_to(before + 1));

  // A burst: every address brings its own notification at least.
  before = corbel_gui::network_change_count();
  std::string batch;
  for (int i = 2; i < 22; ++i) batch += "address add 10.231.0." + std::to_string(i) + "/32 dev lo\n";
  auto r = run_command("printf '" + batch + "' | ip -n " + ns_ + " -batch -");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(rises_to(before + 20));

  // A route alone.
  before = corbel_gui::network_change_count();
  ip("route add 10.232.0.0/16 dev lo");
  EXPECT_TRUE(rises_to(before + 1));

  // Released: further changes are not seen, and the count is kept.
  watch_.reset();
  before = corbel_gui::network_change_count();
  ip("route add 10.233.0.0/16 dev lo");
  ip("addr add 10.231.1.1/24 dev lo");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(corbel_gui::network_change_count(), before);
}

}  // namespace
