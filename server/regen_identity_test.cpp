/*
 * Checks regen_identity against the three service states that decide its answer: not installed,
 * running and stopped. The single test walks through them in that order on one identity folder,
 * and each successful replacement must give a fingerprint that differs from the one before.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "net/transport/identity.hpp"
#include "server/config_commands.hpp"
#include "server/service_test_support.hpp"

namespace corbel_gui {
namespace {

using testing::ServiceRoleTest;
namespace fs = std::filesystem;
namespace sm = linkrill::service_manager;
namespace transport = linkrill::transport;

class RegenIdentityTest : public ServiceRoleTest {
 protected:
  void SetUp() override {
    ServiceRoleTest::SetUp();
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ProgramData"); }
  fs::path identity() const { return dir_ / "VANTREL" / "identity"; }
};

TEST_F(RegenIdentityTest, ReplacesTheNumberOnlyWhileTheServiceIsStoppedOrMissing) {
  // Gives the first replacement something to differ from.
  auto old = transport::load_or_create_identity(identity());
  ASSERT_TRUE(old);

  // Not installed: replaced, protected, and what "fingerprint" reads.
  auto fresh = regen_identity();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(*fresh, old->fingerprint);
  EXPECT_EQ(read_server_fingerprint(), *fresh);
  struct stat st {};
  ASSERT_EQ(::stat(identity().c_str(), &st), 0);
  // The owner has full rights; others may pass through the folder but not list it.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  auto stored = transport::load_identity(identity());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->fingerprint, *fresh);

  // Running: refused before anything is made.
  auto h = install(LINKRILL_SM_TEST_SERVICE, {"clean", kServiceName});
  ASSERT_TRUE(h.start());
  // The refusal depends on the state, so the test goes on only once Running is seen.
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Running));
  auto refused = regen_identity();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请先停止服务，再更换服务器编号");
  EXPECT_EQ(read_server_fingerprint(), *fresh);
  // With the unchanged fingerprint, this shows that the refusal left no half-made replacement
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "VANTREL" / "identity.swap"));

  // Stopped again: allowed.
  ASSERT_TRUE(h.control(sm::control::kStop));
  ASSERT_TRUE(wait_for(h, sm::ServiceState::Stopped));
  auto again = regen_identity();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, *fresh);
}

}  // namespace
}  // namespace corbel_gui
